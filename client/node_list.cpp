/*
 * Turns the operator's comma-separated host text into nodes and picks the node that serves a
 * client. parseNodeList() cuts and trims the entries, hands each to parseEntry(), which leaves the
 * port digits to portOf(), and compares the result with the nodes already accepted. The first bad
 * entry ends the parse with a NodeListError, so a caller gets either the full list or nothing.
 * nodeAddress() writes a node in a form that parseEntry() reads back.
 */
#include "client/node_list.h"

#include <algorithm>
#include <cctype>

namespace qxclient {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// `entry` is there only for the error text; `text` is what follows the colon.
std::uint16_t portOf(std::string_view text, std::string_view entry) {
  long value = 0;
  // At most five digits are converted, so `value` stays at or below 99999 and cannot overflow. An
  // empty text fails here, which makes "db1:" an error rather than a request for the default port.
  bool ok = !text.empty() && text.size() <= 5;
  for (const char c : text) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) value = value * 10 + (c - '0');
  }
  if (!ok || value < 1 || value > 65535) {
    throw NodeListError("node '" + std::string(entry) + "': the port must be a number from 1 to " +
                        "65535, got '" + std::string(text) + "'");
  }
  return static_cast<std::uint16_t>(value);
}

Node parseEntry(std::string_view entry, std::uint16_t defaultPort) {
  Node node;
  // `rest` keeps its leading colon, so that "db1" (empty, default port) differs from "db1:" (a
  // port is announced but absent).
  std::string_view rest;
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos)
      throw NodeListError("node '" + std::string(entry) + "': no ']' after the IPv6 address");
    // For "[::1]:3306" the bracket closes at index 4, so the host is the three characters "::1"
    // and `rest` is ":3306".
    node.host = std::string(entry.substr(1, close - 1));
    rest = entry.substr(close + 1);
    if (!rest.empty() && rest.front() != ':')
      throw NodeListError("node '" + std::string(entry) + "': ':' expected after ']'");
  } else {
    const auto colon = entry.find(':');
    // A second colon: an IPv6 address without brackets, which takes no port.
    const bool bareV6 =
        colon != std::string_view::npos && entry.find(':', colon + 1) != std::string_view::npos;
    node.host =
        std::string(bareV6 || colon == std::string_view::npos ? entry : entry.substr(0, colon));
    if (!bareV6 && colon != std::string_view::npos) rest = entry.substr(colon);
  }
  if (node.host.empty()) throw NodeListError("node '" + std::string(entry) + "': no host");
  node.port = rest.empty() ? defaultPort : portOf(rest.substr(1), entry);
  return node;
}

}  // namespace

std::vector<Node> parseNodeList(std::string_view text, std::uint16_t defaultPort) {
  std::vector<Node> nodes;
  std::size_t position = 1;
  // The loop ends at the entry without a following comma, not at the end of the text, so "a,"
  // yields a second, empty entry and is refused.
  for (std::size_t start = 0;; ++position) {
    const auto comma = text.find(',', start);
    const std::string_view entry =
        trimmed(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (entry.empty()) {
      throw NodeListError(trimmed(text).empty()
                              ? std::string("no host given")
                              : "entry " + std::to_string(position) + " of the node list is empty");
    }
    Node node = parseEntry(entry, defaultPort);
    for (const Node& seen : nodes) {
      // Compared after the default port is filled in: with default 3306, "DB1,db1:3306" names one
      // node twice.
      if (lower(seen.host) == lower(node.host) && seen.port == node.port)
        throw NodeListError("node " + nodeAddress(node) + " is given twice");
    }
    nodes.push_back(std::move(node));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return nodes;
}

std::string nodeAddress(const Node& node) {
  // A colon occurs in a host only as part of an IPv6 address, which needs brackets to keep its
  // last group apart from the port.
  const bool v6 = node.host.find(':') != std::string::npos;
  return (v6 ? "[" + node.host + "]" : node.host) + ":" + std::to_string(node.port);
}

std::string nodeListText(const std::vector<Node>& nodes) {
  std::string out;
  for (const Node& n : nodes) {
    if (!out.empty()) out += ',';
    out += nodeAddress(n);
  }
  return out;
}

std::optional<Route> parseRoute(std::string_view text) {
  const std::string t = lower(text);
  if (t == "first") return Route::kFirst;
  if (t == "round-robin") return Route::kRoundRobin;
  return std::nullopt;
}

const char* routeName(Route route) {
  return route == Route::kFirst ? "first" : "round-robin";
}

std::size_t nodeFor(Route route, std::size_t nodes, int client) {
  if (route == Route::kFirst || nodes <= 1 || client <= 0) return 0;
  // With three nodes, clients 1, 2, 3 and 4 get the indexes 0, 1, 2 and 0.
  return static_cast<std::size_t>(client - 1) % nodes;
}

}  // namespace qxclient

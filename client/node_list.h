// The nodes of a cluster that the tool spreads its workers over, as the operator gives them
// ("host1[:port],host2[:port],...", as libpq and sysbench take a list), and which node serves a
// worker. Plain values and pure functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qxclient {

struct Node {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Node&) const = default;
};

// A node list that cannot be used; the text says what is wrong and where.
class NodeListError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "host[:port]" entries separated by commas, blanks around an entry ignored; an IPv6 address
// with a port in brackets ("[::1]:3306"). An entry without a port gets `defaultPort`. Throws
// NodeListError for an empty list or entry, a port that is not a number from 1 to 65535, and a
// node given twice (same host, in any case, and port).
std::vector<Node> parseNodeList(std::string_view text, std::uint16_t defaultPort);

// "host:port" ("[::1]:3306" for an IPv6 address), and a list of them joined by commas.
std::string nodeAddress(const Node& node);
std::string nodeListText(const std::vector<Node>& nodes);

// How the workers are spread over the nodes: all on the first, or by client number in turn.
enum class Route { kFirst, kRoundRobin };

// "first" or "round-robin", in any case; nullopt for anything else.
std::optional<Route> parseRoute(std::string_view text);
const char* routeName(Route route);

// The node (0-based) that serves client `client` (1-based) of a level out of `nodes`: client 1
// the first node, client 2 the second, ... round-robin; always the first with kFirst, for the
// tool's own session (client 0) and when there is at most one node.
std::size_t nodeFor(Route route, std::size_t nodes, int client);

}  // namespace qxclient

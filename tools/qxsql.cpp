// qxsql: a command-line client for qxdb, with psql's short options and exit codes. Logs in,
// then lists the aliases or runs one script and prints its result set as CSV (header line
// first). A server error goes to stderr as "error CODE: MESSAGE".
//   qxsql [-h HOST] [-p PORT] -U USER [-d ALIAS] (-l | -c SQL | -f FILE)
// The password comes from QX_PASSWORD, else from a prompt without echo when stdin is a terminal.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "cli/options.h"
#include "cli/password.h"
#include "client/connection.h"
#include "client/database_error.h"
#include "client/io_runtime.h"
#include "families/registry.h"
#include "protocol/error_codes.h"

namespace {

// Exit codes, as psql's.
constexpr int kDone = 0;
constexpr int kFatal = 1;  // ours: bad usage, an unreadable file, no password
constexpr int kConnectionFailed = 2;
constexpr int kScriptFailed = 3;

constexpr char kSynopsis[] =
    "usage: qxsql [-h HOST] [-p PORT] -U USER [-d ALIAS] (-l | -c SQL | -f FILE)\n";
constexpr char kDetails[] =
    "Runs one script on a qxdb server and prints its result set as CSV, or lists the aliases.\n"
    "\n"
    "Options:\n"
    "  -h, --host=HOST          server address (default 127.0.0.1)\n"
    "  -p, --port=PORT          server port, 1 to 65535 (default 16000)\n"
    "  -U, --user=USER          user name (required)\n"
    "  -d, --alias=ALIAS        the alias the script runs in (required with -c and -f)\n"
    "  -c, --command=SQL        run this script\n"
    "  -f, --file=FILE          run the script in FILE\n"
    "  -l, --list-aliases       list the server's aliases, one a line\n"
    "  -V, --version            print the version and exit\n"
    "  -?, --help               print this help and exit\n"
    "Long options take their value after a blank or after '='.\n"
    "\n"
    "Environment:\n"
    "  QX_HOST, QX_PORT, QX_USER  defaults of --host, --port and --user (an option wins)\n"
    "  QX_PASSWORD              the password; without it qxsql asks for one on a terminal\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  an error of qxsql's own: bad usage, a file it cannot read, no password\n"
    "  2  the connection failed: no server, a refused login, an unknown alias, a lost connection\n"
    "  3  the script failed: the server refused a statement\n";

// An error of qxsql's own, reported without the usage text.
struct Fatal {
  std::string message;
};

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 16000;
  std::string user;
  std::string alias;
  bool listAliases = false;
  std::optional<std::string> sql;
  std::optional<std::string> file;
};

std::string readPassword() {
  if (auto pw = qxcli::readPassword("QX_PASSWORD")) return *pw;
  throw Fatal{"no password: set QX_PASSWORD or run from a terminal"};
}

std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos &&
      (s.empty() || (s.front() != ' ' && s.back() != ' ')))
    return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string timestampText(std::int64_t micros) {
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string valueText(const qxproto::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "";
        else if constexpr (std::is_same_v<T, std::int64_t>)
          return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>)
          return fmt::format("{}", x);  // shortest exact form
        else if constexpr (std::is_same_v<T, std::string>)
          return csvField(x);
        else if constexpr (std::is_same_v<T, qxproto::Timestamp>)
          return timestampText(x.micros);
        else
          return x ? "true" : "false";
      },
      v.storage());
}

void printCsv(const qxproto::ResultSet& rs) {
  if (rs.columns.empty()) return;
  std::string out;
  for (std::size_t i = 0; i < rs.columns.size(); ++i) {
    if (i > 0) out += ',';
    out += csvField(rs.columns[i].name);
  }
  out += '\n';
  for (const auto& row : rs.rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      out += valueText(row[i]);
    }
    out += '\n';
  }
  std::cout << out << std::flush;
}

// qxsql's own words for the connection's failures, which it printed before it ran on the client
// library: the library names the address in each text, qxsql names it only when the connect
// fails. Any other text (the server's errors among them) is printed as it is.
std::string qxsqlText(const std::string& text, const std::string& where) {
  const auto after = [&](const std::string& prefix) -> std::optional<std::string> {
    if (text.rfind(prefix, 0) != 0) return std::nullopt;
    return text.substr(prefix.size());
  };
  const std::string cannot = "Cannot connect to " + where + ": ";
  if (auto reason = after("Unable to connect to " + where + ": ")) return cannot + *reason;
  if (auto reason = after("Unable to find server " + where + ": ")) return cannot + *reason;
  if (text == "Connection to " + where + " lost: the server closed it.")
    return "The server closed the connection.";
  if (auto reason = after("Connection to " + where + " lost: ")) {
    return "Connection lost: " + *reason;
  }
  if (text == "The server at " + where + " does not speak the qxdb protocol.")
    return "The server did not answer the qxdb handshake.";
  return text;
}

// Opens the connection and logs in. No time-outs and no keep-alive: a script may run as long
// as it needs, as with psql.
std::shared_ptr<qxclient::Connection> logIn(const Options& o, const std::string& password) {
  qxclient::ConnectionSettings settings;
  settings.host = o.host;
  settings.port = o.port;
  std::shared_ptr<qxclient::Connection> conn = qxfamilies::defaultFamily().openConnection(settings);
  conn->login(o.user, password, nullptr);
  return conn;
}

}  // namespace

int main(int argc, char** argv) {
  // Joins the client library's I/O thread as main returns, after every connection owner below.
  qxclient::IoThreadStop ioThreadStop;
  Options o;
  int actions = 0;
  qxcli::Parser cli("qxsql", kSynopsis, kDetails, kFatal);
  cli.text("host", 'h', o.host)
      .count("port", 'p', o.port, 1, 65535)
      .text("user", 'U', o.user)
      .text("alias", 'd', o.alias)
      .option("command", 'c',
              [&](const std::string& v, const std::string&) {
                o.sql = v;
                ++actions;
              })
      .option("file", 'f',
              [&](const std::string& v, const std::string&) {
                o.file = v;
                ++actions;
              })
      .flag("list-aliases", 'l',
            [&] {
              o.listAliases = true;
              ++actions;
            })
      .fromEnvironment("QX_HOST", "host")
      .fromEnvironment("QX_PORT", "port")
      .fromEnvironment("QX_USER", "user");
  if (const auto status = cli.parse(argc, argv)) return *status;
  if (!cli.positional().empty())
    return cli.usageError("unexpected argument '" + cli.positional().front() + "'");
  if (actions != 1) return cli.usageError("give exactly one of -l, -c SQL, -f FILE");
  if (o.user.empty()) return cli.usageError("--user is required (or QX_USER)");
  if (!o.listAliases && o.alias.empty())
    return cli.usageError("--alias is required with -c and -f");

  // Which step failed decides the exit code: everything up to the alias is the connection, and
  // so is any failure that leaves the connection unusable (lost, or a reply that breaks the
  // protocol).
  bool connected = false;
  std::shared_ptr<qxclient::Connection> conn;
  try {
    std::string sql;
    if (o.file) {
      std::ifstream in(*o.file, std::ios::binary);
      if (!in) throw Fatal{"cannot read " + *o.file + ": " + std::strerror(errno)};
      std::ostringstream text;
      text << in.rdbuf();
      sql = text.str();
    } else if (o.sql) {
      sql = *o.sql;
    }
    const std::string password = readPassword();

    conn = logIn(o, password);
    if (o.listAliases) {
      qxproto::ResultSet rs;
      rs.columns = {{"alias", qxproto::ValueType::kText}};
      for (auto& name : conn->aliasNames()) rs.rows.push_back({qxproto::Value(std::move(name))});
      printCsv(rs);
    } else {
      const std::uint32_t db = conn->openDatabase(o.alias);
      connected = true;
      printCsv(conn->execute(db, sql, 0));
    }
    conn->close();
    return kDone;
  } catch (const Fatal& e) {
    std::cerr << "qxsql: " << e.message << "\n";
    return kFatal;
  } catch (const qxclient::DatabaseError& e) {
    const std::string where = o.host + ":" + std::to_string(o.port);
    std::cerr << "error " << e.errorCode() << ": " << qxsqlText(e.what(), where) << "\n";
    const bool usable =
        conn != nullptr && conn->isOpen() && e.errorCode() != qxproto::err::kLostConnection;
    if (conn != nullptr) conn->close();
    return connected && usable ? kScriptFailed : kConnectionFailed;
  } catch (const std::exception& e) {
    std::cerr << "qxsql: " << e.what() << "\n";
    return kFatal;
  }
}

// qxsql: a command-line client for qxdb. Logs in, then lists the aliases or runs one script and
// prints its result set as CSV (header line first). A server error goes to stderr as
// "error CODE: MESSAGE" with exit status 1; a usage or local error exits with status 2.
//   qxsql --host H --port P --user U [--alias A] (--list-aliases | -c SQL | -f FILE)
// The password comes from QX_PASSWORD, else from a prompt without echo when stdin is a terminal.
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "tools/qxsql_connection.h"

namespace {

constexpr char kUsage[] =
    "usage: qxsql --host H --port P --user U [--alias A] (--list-aliases | -c SQL | -f FILE)\n"
    "       password from QX_PASSWORD, else prompted for on a terminal\n";

struct UsageError {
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

Options parse(int argc, char** argv) {
  Options o;
  int actions = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list-aliases") {
      o.listAliases = true;
      ++actions;
      continue;
    }
    if (i + 1 >= argc) throw UsageError{"missing value after " + arg};
    const std::string value = argv[++i];
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port") {
      if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(value) > 65535)
        throw UsageError{"--port wants a number from 0 to 65535"};
      o.port = static_cast<std::uint16_t>(std::stoul(value));
    } else if (arg == "--user") {
      o.user = value;
    } else if (arg == "--alias") {
      o.alias = value;
    } else if (arg == "-c") {
      o.sql = value;
      ++actions;
    } else if (arg == "-f") {
      o.file = value;
      ++actions;
    } else {
      throw UsageError{"unknown option " + arg};
    }
  }
  if (actions != 1) throw UsageError{"give exactly one of --list-aliases, -c SQL, -f FILE"};
  if (o.user.empty()) throw UsageError{"--user is required"};
  if (!o.listAliases && o.alias.empty()) throw UsageError{"--alias is required with -c and -f"};
  return o;
}

std::string readPassword() {
  if (const char* pw = std::getenv("QX_PASSWORD")) return pw;
  if (!::isatty(STDIN_FILENO)) throw UsageError{"no password: set QX_PASSWORD or run from a terminal"};
  std::cerr << "Password: " << std::flush;
  termios old{};
  ::tcgetattr(STDIN_FILENO, &old);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  std::string pw;
  std::getline(std::cin, pw);
  ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::cerr << "\n";
  return pw;
}

std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos && (s.empty() || (s.front() != ' ' && s.back() != ' ')))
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
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string valueText(const qxproto::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "";
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", x);  // shortest exact form
        else if constexpr (std::is_same_v<T, std::string>) return csvField(x);
        else if constexpr (std::is_same_v<T, qxproto::Timestamp>) return timestampText(x.micros);
        else return x ? "true" : "false";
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

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    std::string sql;
    if (o.file) {
      std::ifstream in(*o.file, std::ios::binary);
      if (!in) throw UsageError{"cannot read " + *o.file};
      std::ostringstream text;
      text << in.rdbuf();
      sql = text.str();
    } else if (o.sql) {
      sql = *o.sql;
    }
    const std::string password = readPassword();

    qxsql::Connection conn(o.host, o.port);
    conn.login(o.user, password);
    if (o.listAliases) {
      qxproto::ResultSet rs;
      rs.columns = {{"alias", qxproto::ValueType::kText}};
      for (auto& name : conn.listAliases()) rs.rows.push_back({qxproto::Value(std::move(name))});
      printCsv(rs);
    } else {
      printCsv(conn.execute(conn.openDatabase(o.alias), sql));
    }
    return 0;
  } catch (const UsageError& e) {
    std::cerr << "qxsql: " << e.message << "\n" << kUsage;
    return 2;
  } catch (const qxsql::ServerError& e) {
    std::cerr << "error " << e.code() << ": " << e.what() << "\n";
    return 1;
  } catch (const qxproto::ProtocolError& e) {
    std::cerr << "error " << e.code() << ": " << e.what() << "\n";
    return 1;
  }
}

// qxsql as a user runs it: one table of [arguments, environment, expected stdout, stderr, exit
// status], run against one real qxdb by one loop.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "tests/support/process.h"
#include "tests/support/qxdb_server.h"

namespace {

using qxtestsupport::QxdbServer;

// A row flows one way: args and password go into the qxsql process, and the other fields are
// compared with what comes back. The out and err texts pass through fill() just as the arguments
// do, so an expected message can name the port or file of this run.
struct CliCase {
  const char* name;
  std::vector<std::string> args;  // "{port}", "{deadport}" and "{file}" are filled in
  // Unset and empty are different inputs: the nullopt row expects status 2 before any login, the
  // empty string is sent to the server and expects its error 10036 with status 1.
  std::optional<std::string> password;  // QX_PASSWORD; nullopt: unset
  // In the table, 1 goes with errors from the server or the connection, 2 with bad usage, an
  // unreadable file or no password.
  int exitStatus;
  std::string out;
  std::string err;  // exact, or a prefix when it ends in "..."
};

// All rows share one server, so what a row creates, such as the table cli_t, is still there for
// the rows after it.
class QxsqlCli : public testing::TestWithParam<CliCase> {
 protected:
  static void SetUpTestSuite() {
    qxtestsupport::QxdbOptions opts;
    // Neither the order given here nor byte order, where 'B' sorts before 'a', yields the expected
    // listing "alpha, Bench", so that row proves a case-insensitive sort.
    opts.aliases = {"Bench", "alpha"};
    server_ = std::make_unique<QxdbServer>(opts);
    scriptFile_ = server_->dataDir() / "script.sql";
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before qxsql reads it. The statement spans two CRLF lines on purpose.
    std::ofstream(scriptFile_) << "SELECT 2 AS a,\r\n 'x' AS b;\r\n";
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Needs server_ running, because the port is read on each call, even for text without
  // placeholders.
  static std::string fill(std::string s) {
    const auto replace = [&](const std::string& key, const std::string& value) {
      // The search restarts at the beginning after each replacement, so a value that contained its
      // own key would loop forever.
      for (auto p = s.find(key); p != std::string::npos; p = s.find(key)) s.replace(p, key.size(), value);
    };
    replace("{port}", std::to_string(server_->port()));
    replace("{deadport}", std::to_string(deadPort()));
    replace("{file}", scriptFile_.string());
    return s;
  }
  // Chosen once and kept, so the argument and the expected error message of the NoServer row name
  // the same port.
  static std::uint16_t deadPort() {
    static const std::uint16_t port = qxtestsupport::freeLoopbackPort();  // nothing listens there
    return port;
  }

  // Static because gtest builds a new fixture object for each row.
  static inline std::unique_ptr<QxdbServer> server_;
  static inline std::filesystem::path scriptFile_;
};

// Must equal the server's administrator password, which SetUpTestSuite leaves at the default of
// QxdbOptions.
const std::string kPw = "Test-Admin-Pw-1";
// The closing dots turn any message that ends with this into a prefix match.
const std::string kUsageTail = "usage: qxsql ...";

TEST_P(QxsqlCli, PrintsAndExitsAsExpected) {
  const CliCase& c = GetParam();
  std::vector<std::string> argv{qxtestsupport::qxsqlBinary()};
  for (const auto& a : c.args) argv.push_back(fill(a));
  const auto r = qxtestsupport::runProcess(argv, {{"QX_PASSWORD", c.password}});
  EXPECT_EQ(r.exitStatus, c.exitStatus);
  EXPECT_EQ(r.out, fill(c.out));
  const std::string err = fill(c.err);
  // "error 12001: ..." compares only the first 13 characters. The size check comes first because
  // size() - 3 would wrap around on a shorter text.
  if (err.size() >= 3 && err.compare(err.size() - 3, 3, "...") == 0)
    EXPECT_EQ(r.err.substr(0, err.size() - 3), err.substr(0, err.size() - 3)) << r.err;
  else
    EXPECT_EQ(r.err, err);
  // Whatever happens, the password is never echoed.
  EXPECT_EQ(r.out.find(kPw), std::string::npos);
  EXPECT_EQ(r.err.find(kPw), std::string::npos);
}

const std::vector<std::string> kConn{"--host", "127.0.0.1", "--port", "{port}", "--user", "Administrator"};

// The extra arguments go last, so BadPort passes --port twice and relies on the second value,
// 70000, being rejected.
std::vector<std::string> conn(std::vector<std::string> more) {
  std::vector<std::string> v = kConn;
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// gtest builds the rows before SetUpTestSuite starts the server, hence the placeholders. The
// lambda turns each row's name into a test name, so names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, QxsqlCli,
    testing::Values(
        CliCase{"ListAliasesInServerOrder", conn({"--list-aliases"}), kPw, 0, "alias\nalpha\nBench\n", ""},
        CliCase{"ResultSetAsCsv", conn({"--alias", "Bench", "-c", "SELECT 1 AS result, 0.5 AS half, NULL AS n"}), kPw,
                0, "result,half,n\n1,0.5,\n", ""},
        CliCase{"FieldsThatNeedQuotes",
                conn({"--alias", "Bench", "-c", "SELECT 'a,b' AS \"c,d\", 'say \"hi\"' AS q, ' pad' AS p, 'x' AS y"}),
                kPw, 0, "\"c,d\",q,p,y\n\"a,b\",\"say \"\"hi\"\"\",\" pad\",x\n", ""},
        CliCase{"ScriptFromFile", conn({"--alias", "Bench", "-f", "{file}"}), kPw, 0, "a,b\n2,x\n", ""},
        CliCase{"StatementWithoutRowsPrintsNothing", conn({"--alias", "Bench", "-c", "CREATE TABLE cli_t (x INTEGER)"}),
                kPw, 0, "", ""},
        CliCase{"AliasIsCaseInsensitive", conn({"--alias", "bench", "-c", "SELECT 3 AS v"}), kPw, 0, "v\n3\n", ""},
        CliCase{"UnknownAlias", conn({"--alias", "Nope", "-c", "SELECT 1"}), kPw, 1, "",
                "error 11005: Alias 'Nope' does not exist.\n"},
        CliCase{"SqlErrorKeepsItsCode", conn({"--alias", "Bench", "-c", "SELEC 1"}), kPw, 1, "", "error 12001: ..."},
        CliCase{"WrongPassword", conn({"--list-aliases"}), std::string("wrong"), 1, "",
                "error 10036: Invalid user name or password.\n"},
        CliCase{"EmptyPassword", conn({"--list-aliases"}), std::string(""), 1, "",
                "error 10036: Invalid user name or password.\n"},
        CliCase{"UnknownUserSameAnswer",
                {"--host", "127.0.0.1", "--port", "{port}", "--user", "Nobody", "--list-aliases"}, kPw, 1, "",
                "error 10036: Invalid user name or password.\n"},
        CliCase{"NoPasswordAndNoTerminal", conn({"--list-aliases"}), std::nullopt, 2, "",
                "qxsql: no password: set QX_PASSWORD or run from a terminal\n" + kUsageTail},
        CliCase{"NoServer", {"--host", "127.0.0.1", "--port", "{deadport}", "--user", "Administrator", "--list-aliases"},
                kPw, 1, "", "error 11101: Cannot connect to 127.0.0.1:{deadport}: ..."},
        CliCase{"NoAction", conn({}), kPw, 2, "", "qxsql: give exactly one of --list-aliases, -c SQL, -f FILE\n..."},
        CliCase{"TwoActions", conn({"--list-aliases", "-c", "SELECT 1"}), kPw, 2, "",
                "qxsql: give exactly one of --list-aliases, -c SQL, -f FILE\n..."},
        CliCase{"SqlWithoutAlias", conn({"-c", "SELECT 1"}), kPw, 2, "",
                "qxsql: --alias is required with -c and -f\n..."},
        CliCase{"MissingUser", {"--port", "{port}", "--list-aliases"}, kPw, 2, "", "qxsql: --user is required\n..."},
        CliCase{"BadPort", conn({"--port", "70000", "--list-aliases"}), kPw, 2, "",
                "qxsql: --port wants a number from 0 to 65535\n..."},
        CliCase{"UnreadableFile", conn({"--alias", "Bench", "-f", "/nonexistent/x.sql"}), kPw, 2, "",
                "qxsql: cannot read /nonexistent/x.sql\n..."},
        CliCase{"UnknownOption", conn({"--frobnicate", "1"}), kPw, 2, "", "qxsql: unknown option --frobnicate\n..."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

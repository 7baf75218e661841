// qxsql as a user runs it: one table of [arguments, password, expected exit status, stdout,
// stderr, environment], run against one real qxdb by one loop. Exit codes are psql's: 0 done,
// 1 our own error or bad usage, 2 the connection failed, 3 the script failed.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "tests/support/case_name.h"
#include "tests/support/process.h"
#include "tests/support/qxdb_server.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using qxtestsupport::QxdbServer;

// Each row is one run of qxsql. Rows are built when gtest registers the suite, before
// SetUpTestSuite has started a server, so they cannot hold a real port or path. They carry
// placeholders instead, and the test body passes args, out, err and the env values through fill()
// just before use. The name and the password are taken as written, so a placeholder there would
// reach the program unchanged.
struct CliCase {
  const char* name;
  std::vector<std::string> args;        // "{port}", "{deadport}" and "{file}" are filled in
  // Unset and empty are different cases: with nullopt and no terminal qxsql stops by itself with
  // status 1, while "" is sent as a login and refused with status 2.
  std::optional<std::string> password;  // QX_PASSWORD; nullopt: unset
  int exitStatus;
  // An empty string is an exact expectation too: the stream must then have no output at all.
  std::string out;  // exact, or a prefix when it ends in "..."
  std::string err;  // exact, or a prefix when it ends in "..."
  // QX_HOST, QX_PORT, QX_USER as given here, the others unset; values are filled in too.
  std::vector<std::pair<std::string, std::string>> env = {};
};

// All rows run in one process share the server, so what one row changes is still there for the
// rows after it. The table cli_t, for example, stays in Bench once its row has run, and another
// row that creates a table there needs a different name.
class QxsqlCli : public testing::TestWithParam<CliCase> {
 protected:
  static void SetUpTestSuite() {
    qxtestsupport::QxdbOptions opts;
    // The order matters to the alias rows. They expect alpha before Bench, which is neither the
    // order given here nor byte order, where 'B' (0x42) comes before 'a' (0x61), so only a listing
    // sorted without regard to case passes.
    opts.aliases = {"Bench", "alpha"};
    server_ = std::make_unique<QxdbServer>(opts);
    // Needs the server object from the line above, because the script is kept in that server's
    // data directory.
    scriptFile_ = server_->dataDir() / "script.sql";
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before any row reads it. The statement is split by a CRLF and followed by another,
    // and ScriptFromFile expects plain "a,b\n2,x\n", so the carriage returns must not show up in
    // the result.
    std::ofstream(scriptFile_) << "SELECT 2 AS a,\r\n 'x' AS b;\r\n";
  }
  static void TearDownTestSuite() { server_.reset(); }

  // Works on its own copy and returns text without placeholders unchanged. "{port}" does not occur
  // inside "{deadport}", since the brace comes before "dead", so the order of the replacements
  // does not matter.
  static std::string fill(std::string s) {
    const auto replace = [&](const std::string& key, const std::string& value) {
      // Each search starts again from the beginning until the key is gone, which replaces repeated
      // placeholders as well. A value that contained its own key would keep this loop running
      // forever.
      for (auto p = s.find(key); p != std::string::npos; p = s.find(key))
        s.replace(p, key.size(), value);
    };
    replace("{port}", std::to_string(server_->port()));
    replace("{deadport}", std::to_string(deadPort()));
    replace("{file}", scriptFile_.string());
    return s;
  }
  static std::uint16_t deadPort() {
    static const std::uint16_t port = qxtestsupport::freeLoopbackPort();  // nothing listens there
    return port;
  }

  static inline std::unique_ptr<QxdbServer> server_;
  static inline std::filesystem::path scriptFile_;
};

// Must equal the Administrator password of the server the fixture starts, or the rows that expect
// a successful login end with status 2.
const std::string kPw = "Test-Admin-Pw-1";
// Has to come last in an expected text: its "..." turns the whole string into a prefix. The error
// line before it is still compared in full, but the synopsis only as far as "usage: qxsql ".
const std::string kUsageTail = "usage: qxsql ...";

TEST_P(QxsqlCli, PrintsAndExitsAsExpected) {
  const CliCase& c = GetParam();
  std::vector<std::string> argv{qxtestsupport::qxsqlBinary()};
  for (const auto& a : c.args) argv.push_back(fill(a));
  // The three connection variables are unset first so that the caller's shell cannot decide a
  // result; an inherited QX_USER, for instance, would keep MissingUser from failing as expected.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{{"QX_PASSWORD", c.password},
                                                                      {"QX_HOST", std::nullopt},
                                                                      {"QX_PORT", std::nullopt},
                                                                      {"QX_USER", std::nullopt}};
  // Appended after the unset entries, so a row's value has to win over the earlier entry of the
  // same name. EnvironmentPortIsUsed passes QX_PORT twice this way, first as nullopt and then as
  // the dead port.
  for (const auto& [name, value] : c.env) env.emplace_back(name, fill(value));
  const auto r = qxtestsupport::runProcess(argv, env);
  // EXPECT rather than ASSERT, so a wrong status does not hide what the two streams contained.
  EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
  const auto expectText = [](const std::string& actual, const std::string& expected) {
    // The size check comes first because size() - 3 would wrap around for an empty expectation and
    // compare() would throw. For "error 12001: ..." the first 13 characters are compared; shorter
    // actual output is taken whole by substr() and simply differs.
    if (expected.size() >= 3 && expected.compare(expected.size() - 3, 3, "...") == 0)
      EXPECT_EQ(actual.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3))
          << actual;
    else
      EXPECT_EQ(actual, expected);
  };
  // Filled before the comparison, because the prefix length is counted on the final text and a
  // port number is shorter than its placeholder.
  expectText(r.out, fill(c.out));
  expectText(r.err, fill(c.err));
  // Whatever happens, the password is never echoed.
  EXPECT_EQ(r.out.find(kPw), std::string::npos);
  // Both searches cover the whole stream, including the part after "..." that a prefix row leaves
  // uncompared.
  EXPECT_EQ(r.err.find(kPw), std::string::npos);
}

const std::vector<std::string> kConn{"--host", "127.0.0.1", "--port",
                                     "{port}", "--user",    "Administrator"};

// Extra arguments go after the connection options, and some rows depend on that. BadPort yields
// "--port {port} ... --port 70000", so a valid port comes first and the later one must still be
// checked and reported.
std::vector<std::string> conn(std::vector<std::string> more) {
  std::vector<std::string> v = kConn;
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// Fixes the synopsis line and the blank line after it, and leaves the rest of the help text free
// to change.
const std::string kHelpHead =
    "usage: qxsql [-h HOST] [-p PORT] -U USER [-d ALIAS] (-l | -c SQL | -f FILE)\n\n...";
// QX_PROJECT_VERSION has to be a string literal, since it is joined to its neighbours at compile
// time. There is no "..." here, so the version output must match exactly.
const std::string kVersionLine = "qxsql " QX_PROJECT_VERSION "\n";
// The same host, port and user as kConn, given through the environment, so EnvironmentDefaults can
// reach the server with nothing but -l.
const std::vector<std::pair<std::string, std::string>> kEnvConn{
    {"QX_HOST", "127.0.0.1"}, {"QX_PORT", "{port}"}, {"QX_USER", "Administrator"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, QxsqlCli,
    testing::Values(
        CliCase{"ListAliasesInServerOrder", conn({"--list-aliases"}), kPw, 0,
                "alias\nalpha\nBench\n", ""},
        CliCase{"ResultSetAsCsv",
                conn({"--alias", "Bench", "-c", "SELECT 1 AS result, 0.5 AS half, NULL AS n"}), kPw,
                0, "result,half,n\n1,0.5,\n", ""},
        CliCase{"FieldsThatNeedQuotes",
                conn({"--alias", "Bench", "-c",
                      "SELECT 'a,b' AS \"c,d\", 'say \"hi\"' AS q, ' pad' AS p, 'x' AS y"}),
                kPw, 0, "\"c,d\",q,p,y\n\"a,b\",\"say \"\"hi\"\"\",\" pad\",x\n", ""},
        CliCase{"ScriptFromFile", conn({"--alias", "Bench", "-f", "{file}"}), kPw, 0, "a,b\n2,x\n",
                ""},
        CliCase{"StatementWithoutRowsPrintsNothing",
                conn({"--alias", "Bench", "-c", "CREATE TABLE cli_t (x INTEGER)"}), kPw, 0, "", ""},
        CliCase{"AliasIsCaseInsensitive", conn({"--alias", "bench", "-c", "SELECT 3 AS v"}), kPw, 0,
                "v\n3\n", ""},
        // The forms of an option: psql's short letters, attached or apart, and --name=value.
        CliCase{"ShortForms",
                {"-h", "127.0.0.1", "-p", "{port}", "-U", "Administrator", "-d", "Bench", "-c",
                 "SELECT 4 AS v"},
                kPw,
                0,
                "v\n4\n",
                ""},
        CliCase{"ShortFormsAttached",
                {"-h127.0.0.1", "-p{port}", "-UAdministrator", "-dBench", "-cSELECT 5 AS v"},
                kPw,
                0,
                "v\n5\n",
                ""},
        CliCase{"ShortListAliases",
                {"-p", "{port}", "-U", "Administrator", "-l"},
                kPw,
                0,
                "alias\nalpha\nBench\n",
                ""},
        CliCase{"LongFormsWithEquals",
                {"--host=127.0.0.1", "--port={port}", "--user=Administrator", "--alias=Bench",
                 "--file={file}"},
                kPw,
                0,
                "a,b\n2,x\n",
                ""},
        CliCase{"CommandLongForm", conn({"--alias", "Bench", "--command=SELECT 6 AS v"}), kPw, 0,
                "v\n6\n", ""},
        // Defaults from the environment; an option given wins over them.
        CliCase{"EnvironmentDefaults", {"-l"}, kPw, 0, "alias\nalpha\nBench\n", "", kEnvConn},
        CliCase{"EnvironmentPortIsUsed",
                {"-U", "Administrator", "-l"},
                kPw,
                2,
                "",
                "error 11101: Cannot connect to 127.0.0.1:{deadport}: ...",
                {{"QX_PORT", "{deadport}"}}},
        CliCase{"OptionBeatsEnvironment",
                {"-p", "{port}", "-l"},
                kPw,
                0,
                "alias\nalpha\nBench\n",
                "",
                {{"QX_PORT", "{deadport}"}, {"QX_USER", "Administrator"}}},
        CliCase{"BadEnvironmentPort",
                {"-U", "Administrator", "-l"},
                kPw,
                1,
                "",
                "qxsql: QX_PORT wants a number from 1 to 65535, got '16k'\n...",
                {{"QX_PORT", "16k"}}},
        // --help and --version on stdout, whatever else is wrong.
        CliCase{"Help", {"--help"}, std::nullopt, 0, kHelpHead, ""},
        CliCase{"HelpShort", {"-?"}, std::nullopt, 0, kHelpHead, ""},
        CliCase{"HelpBeforeOtherFaults", {"--port", "x", "--help"}, std::nullopt, 0, kHelpHead, ""},
        CliCase{"Version", {"--version"}, std::nullopt, 0, kVersionLine, ""},
        CliCase{"VersionShort", {"-V"}, std::nullopt, 0, kVersionLine, ""},
        // 2: no connection, a refused login or an unknown alias.
        CliCase{"UnknownAlias", conn({"--alias", "Nope", "-c", "SELECT 1"}), kPw, 2, "",
                "error 11005: Alias 'Nope' does not exist.\n"},
        CliCase{"WrongPassword", conn({"--list-aliases"}), std::string("wrong"), 2, "",
                "error 10036: Invalid user name or password.\n"},
        CliCase{"EmptyPassword", conn({"--list-aliases"}), std::string(""), 2, "",
                "error 10036: Invalid user name or password.\n"},
        CliCase{"UnknownUserSameAnswer",
                {"--host", "127.0.0.1", "--port", "{port}", "--user", "Nobody", "--list-aliases"},
                kPw,
                2,
                "",
                "error 10036: Invalid user name or password.\n"},
        CliCase{"NoServer",
                {"--host", "127.0.0.1", "--port", "{deadport}", "--user", "Administrator",
                 "--list-aliases"},
                kPw,
                2,
                "",
                "error 11101: Cannot connect to 127.0.0.1:{deadport}: ..."},
        // 3: the server refused a statement of the script.
        CliCase{"SqlErrorKeepsItsCode", conn({"--alias", "Bench", "-c", "SELEC 1"}), kPw, 3, "",
                "error 12001: ..."},
        CliCase{"UnknownTableIsAScriptError",
                conn({"-d", "Bench", "-c", "SELECT * FROM no_such_table"}), kPw, 3, "",
                "error ..."},
        // 1: our own errors and bad usage (with the synopsis on stderr).
        CliCase{"NoPasswordAndNoTerminal", conn({"--list-aliases"}), std::nullopt, 1, "",
                "qxsql: no password: set QX_PASSWORD or run from a terminal\n"},
        CliCase{"UnreadableFile", conn({"--alias", "Bench", "-f", "/nonexistent/x.sql"}), kPw, 1,
                "", "qxsql: cannot read /nonexistent/x.sql: No such file or directory\n"},
        CliCase{"NoAction", conn({}), kPw, 1, "",
                "qxsql: give exactly one of -l, -c SQL, -f FILE\n" + kUsageTail},
        CliCase{"TwoActions", conn({"--list-aliases", "-c", "SELECT 1"}), kPw, 1, "",
                "qxsql: give exactly one of -l, -c SQL, -f FILE\n" + kUsageTail},
        CliCase{"SqlWithoutAlias", conn({"-c", "SELECT 1"}), kPw, 1, "",
                "qxsql: --alias is required with -c and -f\n" + kUsageTail},
        CliCase{"MissingUser",
                {"--port", "{port}", "--list-aliases"},
                kPw,
                1,
                "",
                "qxsql: --user is required (or QX_USER)\n" + kUsageTail},
        CliCase{"BadPort", conn({"--port", "70000", "--list-aliases"}), kPw, 1, "",
                "qxsql: --port wants a number from 1 to 65535, got '70000'\n" + kUsageTail},
        CliCase{"BadPortShort", conn({"-p0", "--list-aliases"}), kPw, 1, "",
                "qxsql: -p wants a number from 1 to 65535, got '0'\n" + kUsageTail},
        CliCase{"MissingValue", conn({"-l", "-c"}), kPw, 1, "",
                "qxsql: missing value after -c\n" + kUsageTail},
        CliCase{"FlagWithValue", conn({"--list-aliases=yes"}), kPw, 1, "",
                "qxsql: option --list-aliases takes no value\n" + kUsageTail},
        CliCase{"UnexpectedArgument", conn({"-l", "Bench"}), kPw, 1, "",
                "qxsql: unexpected argument 'Bench'\n" + kUsageTail},
        CliCase{"UnknownOption", conn({"--frobnicate", "1"}), kPw, 1, "",
                "qxsql: unknown option --frobnicate\n" + kUsageTail}),
    qxtestsupport::CaseName());

}  // namespace

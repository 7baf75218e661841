// qxdb's command line: `init` and `serve` as an operator runs them, as one table of
// [arguments, password, expected exit status, stderr and stdout], plus what init leaves on
// disk. Exit status: 0 done, 1 a failure at run time, 2 bad usage.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/case_name.h"
#include "tests/support/process.h"
#include "tests/support/qxdb_server.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

namespace fs = std::filesystem;
using qxtestsupport::runProcess;

// A fresh directory for one case, removed with it.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qxdb-cli.XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CliCase {
  const char* name;
  bool initFirst;                       // run a good `init --data {dir}` before the case
  std::vector<std::string> args;        // "{dir}" and "{busyport}" are filled in
  std::optional<std::string> password;  // QXDB_ADMIN_PASSWORD; nullopt: unset
  int exitStatus;
  std::string errPrefix;
  bool usersFileAfter;
  std::string out = "";  // stdout: how it begins ("": nothing at all)
};

class QxdbCli : public testing::TestWithParam<CliCase> {};

TEST_P(QxdbCli, ExitsAndComplainsAsExpected) {
  const CliCase& c = GetParam();
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  qxtestsupport::BusyLoopbackPort busy{SOCK_STREAM};
  const auto fill = [&](std::string s) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{dir}", dir.string()},
                              {"{busyport}", std::to_string(busy.port())}})
      for (auto p = s.find(key); p != std::string::npos; p = s.find(key))
        s.replace(p, key.size(), value);
    return s;
  };
  if (c.initFirst) {
    const auto r = runProcess({qxtestsupport::qxdbBinary(), "init", "--data", dir.string()},
                              {{"QXDB_ADMIN_PASSWORD", "first-pw"}});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  std::vector<std::string> argv{qxtestsupport::qxdbBinary()};
  for (const auto& a : c.args) argv.push_back(fill(a));
  // A serve that wrongly starts is ended by the bound; none of these cases may start one.
  const auto r = runProcess(argv, {{"QXDB_ADMIN_PASSWORD", c.password}}, 20000);
  EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
  const std::string prefix = fill(c.errPrefix);
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
  if (c.out.empty()) {
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_EQ(r.out.substr(0, fill(c.out).size()), fill(c.out)) << r.out;
  }
  EXPECT_EQ(fs::exists(dir / "users"), c.usersFileAfter);
  if (c.password && !c.password->empty()) {
    EXPECT_EQ(r.err.find(*c.password), std::string::npos) << "the password was printed";
  }
}

const std::string kHelpHead = "usage: qxdb init -D DIR [--alias NAME]...\n";
const std::string kVersionLine = "qxdb " QX_PROJECT_VERSION "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, QxdbCli,
    testing::Values(
        CliCase{"InitWithoutPassword",
                false,
                {"init", "--data", "{dir}"},
                std::nullopt,
                2,
                "qxdb: QXDB_ADMIN_PASSWORD is not set or empty",
                false},
        CliCase{"InitWithEmptyPassword",
                false,
                {"init", "--data", "{dir}", "--alias", "Bench"},
                std::string(""),
                2,
                "qxdb: QXDB_ADMIN_PASSWORD is not set or empty",
                false},
        CliCase{"InitWithBadAliasLeavesNoUsersFile",
                false,
                {"init", "--data", "{dir}", "--alias", "no-dash"},
                std::string("pw-1"),
                1,
                "qxdb: ",
                false},
        CliCase{"InitTwice",
                true,
                {"init", "--data", "{dir}"},
                std::string("pw-2"),
                1,
                "qxdb: {dir} is initialised already",
                true},
        CliCase{"InitWithoutData",
                false,
                {"init", "--alias", "Bench"},
                std::string("pw-3"),
                2,
                "qxdb: --data DIR is required",
                false},
        CliCase{"ServeWithoutInit",
                false,
                {"serve", "--data", "{dir}"},
                std::nullopt,
                1,
                "qxdb: cannot read {dir}/users",
                false},
        CliCase{"ServeOnABusyPort",
                true,
                {"serve", "--data", "{dir}", "--listen", "127.0.0.1:{busyport}"},
                std::nullopt,
                1,
                "qxdb: cannot listen on 127.0.0.1:{busyport}: ",
                true},
        CliCase{"ServeListenWithoutPort",
                true,
                {"serve", "--data", "{dir}", "--listen", "127.0.0.1"},
                std::nullopt,
                2,
                "qxdb: --listen wants HOST:PORT, got '127.0.0.1'",
                true},
        CliCase{"ServeListenBadPort",
                true,
                {"serve", "--data", "{dir}", "--listen", "127.0.0.1:99999"},
                std::nullopt,
                2,
                "qxdb: --listen wants HOST:PORT",
                true},
        CliCase{"ServeZeroSessions",
                true,
                {"serve", "--data", "{dir}", "--max-sessions", "0"},
                std::nullopt,
                2,
                "qxdb: --max-sessions wants a number from 1 to 65535",
                true},
        CliCase{"ServeZeroLoginTimeout",
                true,
                {"serve", "--data", "{dir}", "--login-timeout-ms", "0"},
                std::nullopt,
                2,
                "qxdb: --login-timeout-ms wants a number from 1 to 86400000, got '0'",
                true},
        CliCase{"ServeLoginTimeoutNotANumber",
                true,
                {"serve", "--data", "{dir}", "--login-timeout-ms", "-5"},
                std::nullopt,
                2,
                "qxdb: --login-timeout-ms wants a number from 1 to 86400000, got '-5'",
                true},
        CliCase{"ServeZeroWaitingLogins",
                true,
                {"serve", "--data", "{dir}", "--max-waiting-logins", "0"},
                std::nullopt,
                2,
                "qxdb: --max-waiting-logins wants a number from 1 to 1000000",
                true},
        CliCase{"ServeFailedLoginDelayTooLong",
                true,
                {"serve", "--data", "{dir}", "--failed-login-delay-ms", "60001"},
                std::nullopt,
                2,
                "qxdb: --failed-login-delay-ms wants a number from 0 to 60000, got '60001'",
                true},
        CliCase{"ServeZeroLoginAttempts",
                true,
                {"serve", "--data", "{dir}", "--login-attempts-per-sec", "0"},
                std::nullopt,
                2,
                "qxdb: --login-attempts-per-sec wants a number from 1 to 1000000",
                true},
        CliCase{"AliasIsNoServeOption",
                true,
                {"serve", "--data", "{dir}", "--alias", "X"},
                std::nullopt,
                2,
                "qxdb: unknown option --alias",
                true},
        CliCase{"UnknownCommand",
                false,
                {"start", "--data", "{dir}"},
                std::nullopt,
                2,
                "qxdb: unknown command 'start'",
                false},
        CliCase{"NoCommand", false, {}, std::nullopt, 2, "qxdb: missing command", false},
        CliCase{"OptionBeforeTheCommand",
                false,
                {"--data", "{dir}", "init"},
                std::string("pw-4"),
                2,
                "qxdb: unknown option --data",
                false},
        CliCase{"MissingValue",
                true,
                {"serve", "-D"},
                std::nullopt,
                2,
                "qxdb: missing value after -D",
                true},
        CliCase{"UnexpectedArgument",
                false,
                {"init", "-D", "{dir}", "extra"},
                std::string("pw-5"),
                2,
                "qxdb: unexpected argument 'extra'",
                false},
        // --help and --version on stdout, before or after a command.
        CliCase{"Help", false, {"--help"}, std::nullopt, 0, "", false, kHelpHead},
        CliCase{"HelpShort", false, {"-?"}, std::nullopt, 0, "", false, kHelpHead},
        CliCase{"HelpOfACommand",
                false,
                {"serve", "--data", "{dir}", "--help"},
                std::nullopt,
                0,
                "",
                false,
                kHelpHead},
        CliCase{"Version", false, {"--version"}, std::nullopt, 0, "", false, kVersionLine},
        CliCase{"VersionShort", false, {"-V"}, std::nullopt, 0, "", false, kVersionLine},
        // The forms of an option: -D as postgres has it, and --name=value. A serve that reaches
        // the busy port has taken every option before it.
        CliCase{"InitShortDataAndEquals",
                false,
                {"init", "-D", "{dir}", "--alias=Bench"},
                std::string("pw-6"),
                0,
                "",
                true,
                "Made the data directory {dir}:\n"},
        CliCase{"InitDataEquals",
                false,
                {"init", "--data={dir}"},
                std::string("pw-7"),
                0,
                "",
                true,
                "Made the data directory {dir}:\n"},
        CliCase{"ServeEveryOptionWithEquals",
                true,
                {"serve", "--data={dir}", "--listen=127.0.0.1:{busyport}", "--max-sessions=3",
                 "--max-waiting-logins=5", "--login-timeout-ms=100", "--failed-login-delay-ms=0",
                 "--login-attempts-per-sec=2"},
                std::nullopt,
                1,
                "qxdb: cannot listen on 127.0.0.1:{busyport}: ",
                true},
        CliCase{"ServeShortData",
                true,
                {"serve", "-D{dir}", "--listen", "127.0.0.1:{busyport}"},
                std::nullopt,
                1,
                "qxdb: cannot listen on 127.0.0.1:{busyport}: ",
                true}),
    qxtestsupport::CaseName());

TEST(QxdbInit, UsersFileIsPrivateAndHoldsNoPassword) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  const std::string password = "Correct-Horse-9";
  const auto r = runProcess({qxtestsupport::qxdbBinary(), "init", "--data", dir.string(), "--alias",
                             "Bench", "--alias", "Other"},
                            {{"QXDB_ADMIN_PASSWORD", password}});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // It says what it made and where.
  const std::string d = dir.string();
  EXPECT_EQ(r.out, "Made the data directory " + d + ":\n  " + d +
                       "/users  the users file, with the user Administrator (password from "
                       "QXDB_ADMIN_PASSWORD)\n  " +
                       d + "/db/Bench.sqlite  the alias Bench\n  " + d +
                       "/db/Other.sqlite  the alias Other\nServe it with: qxdb serve -D " + d +
                       "\n");

  struct stat st {};
  ASSERT_EQ(::stat((dir / "users").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(dir / "users").rdbuf();
  EXPECT_NE(text.str().find("Administrator:"), std::string::npos);
  EXPECT_EQ(text.str().find(password), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "db" / "Bench.sqlite"));
  EXPECT_TRUE(fs::exists(dir / "db" / "Other.sqlite"));
}

// The serving address decides the warning: every address of the loopback range is quiet; any
// other is told that its traffic is not encrypted. The non-loopback serve runs in a network
// namespace of its own (unshare --net), whose only device is a loopback that is down: nothing
// outside can reach it, however it binds.
TEST(QxdbServe, WarnsOnAnAddressThatIsNotLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "unshare --net needs root";
  TempDir tmp;
  const fs::path dir = tmp.path() / "data";
  ASSERT_EQ(runProcess({qxtestsupport::qxdbBinary(), "init", "--data", dir.string()},
                       {{"QXDB_ADMIN_PASSWORD", "Pw-1"}})
                .exitStatus,
            0);
  struct Row {
    const char* address;
    bool warned;
  };
  for (const Row& row : {Row{"127.0.0.1", false}, Row{"127.0.0.2", false}, Row{"0.0.0.0", true}}) {
    SCOPED_TRACE(row.address);
    // The shell prints qxdb's process id, then becomes unshare, which becomes qxdb. What qxdb
    // writes at its start (both streams) is read up to its "listening" line and the line
    // after it, if any, within the bound; then it is stopped.
    const std::string command = "echo $$; exec /usr/bin/unshare --net " +
                                qxtestsupport::qxdbBinary() + " serve --data " + dir.string() +
                                " --listen " + row.address + ":16000 2>&1";
    std::FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    pid_t pid = 0;
    std::string text;
    if (std::fgets(line, sizeof line, p)) pid = static_cast<pid_t>(std::atoi(line));
    while (std::fgets(line, sizeof line, p)) {
      text += line;
      if (text.find("listening on") != std::string::npos) break;
    }
    // The warning follows the listening line at once, or not at all: SIGTERM ends qxdb, whose
    // last output is then read to the end of the stream.
    if (pid > 0) ::kill(pid, SIGTERM);
    while (std::fgets(line, sizeof line, p)) text += line;
    ::pclose(p);
    EXPECT_NE(text.find(std::string("qxdb listening on ") + row.address + ":16000"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("is not a loopback address: other machines can reach this server. "
                        "Logins are SCRAM-SHA-256 (the password never crosses the network), but "
                        "the traffic is not encrypted.") != std::string::npos,
              row.warned)
        << text;
  }
}

}  // namespace

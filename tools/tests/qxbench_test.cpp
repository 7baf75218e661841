// qxbench: its command line (option errors, --help, --version, the forms of an option, the
// environment defaults), connection and alias failures, a whole run with its report, a run a
// worker's error stops, and an interrupted run that stops at its next abort check and exits.
// Runs the built program against a real qxdb on loopback. Exit codes are psql's: 0 the plan
// completed, 1 our own error or bad usage, 2 connection, login or alias failed, 3 a worker's
// error stopped the plan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/support/case_name.h"
#include "tests/support/process.h"
#include "tests/support/qxbench_process.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/stepped_wall_clock.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using qxbenchtest::Bench;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

const std::string kConnectLine =
    "! Unable to connect to your Quillon server. Please check settings.\n";
const std::string kAliasLine =
    "! Unable to get exclusive access on locking table. This Stress test should only be run on "
    "one machine at once.\n";

// One run of qxbench with stdout and stderr apart; QX_HOST, QX_PORT and QX_USER are unset
// unless `env` gives them.
qxtestsupport::ProcessResult runQxbench(const std::vector<std::string>& args, const char* password,
                                        const Env& env = {}) {
  std::vector<std::string> argv{qxbenchtest::qxbenchBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  Env all{{"QX_PASSWORD", password ? std::optional<std::string>(password) : std::nullopt},
          {"QX_HOST", std::nullopt},
          {"QX_PORT", std::nullopt},
          {"QX_USER", std::nullopt}};
  all.insert(all.end(), env.begin(), env.end());
  return qxtestsupport::runProcess(argv, all);
}

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  const char* password;
  std::string message;  // the line after "qxbench: ", followed by the synopsis
  Env env = {};
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, AreRejectedWithUsage) {
  const OptionCase& c = GetParam();
  const auto r = runQxbench(c.args, c.password, c.env);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "qxbench: " + c.message) << r.err;
  EXPECT_NE(r.err.find("\nusage: qxbench"), std::string::npos) << r.err;
}

const std::vector<std::string> kBase{"--host", "127.0.0.1", "--port",  "1",
                                     "--user", "U",         "--alias", "Bench"};
std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> v = kBase;
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

const std::string kRequired = "the user (-U), the alias and the clients (-c) are required";

INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(
        OptionCase{"NothingGiven", {}, "pw", kRequired},
        OptionCase{"NoClients", kBase, "pw", kRequired},
        OptionCase{"NoAlias", {"-U", "U", "-c", "1"}, "pw", kRequired},
        OptionCase{"ZeroClients", with({"--clients", "0"}), "pw",
                   "--clients wants a number from 1 to 100, got '0'"},
        OptionCase{"TooManyClients", with({"-c", "101"}), "pw",
                   "-c wants a number from 1 to 100, got '101'"},
        OptionCase{"PortNotANumber",
                   {"--port", "x"},
                   "pw",
                   "--port wants a number from 1 to 65535, got 'x'"},
        OptionCase{"StartDelayTooLong", with({"-c", "1", "--start-delay-ms=600001"}), "pw",
                   "--start-delay-ms wants a number from 0 to 600000, got '600001'"},
        OptionCase{"UnknownOption", {"--verbose", "1"}, "pw", "unknown option --verbose"},
        OptionCase{"DashDIsNotTheAlias", {"-d", "Bench"}, "pw", "unknown option -d"},
        OptionCase{"UnknownServerType", with({"--clients", "1", "--server-type", "oracle"}), "pw",
                   "--server-type must be qxdb, postgresql or mariadb, got 'oracle'"},
        OptionCase{"MissingValue", {"--host"}, "pw", "missing value after --host"},
        OptionCase{"NodeGivenTwice",
                   {"-h", "127.0.0.1:13306,db2,127.0.0.1:13306", "-U", "U", "-c", "3", "bench"},
                   "pw",
                   "--host: node 127.0.0.1:13306 is given twice"},
        OptionCase{"NodeListWithAnEmptyEntry",
                   {"-h", "db1,,db3", "-U", "U", "-c", "3", "bench"},
                   "pw",
                   "--host: entry 2 of the node list is empty"},
        OptionCase{"NodeWithABadPort",
                   {"-h", "db1:3306,db2:99999", "-U", "U", "-c", "3", "bench"},
                   "pw",
                   "--host: node 'db2:99999': the port must be a number from 1 to 65535, got "
                   "'99999'"},
        OptionCase{"NodeListFromTheEnvironment",
                   {"-U", "U", "-c", "3", "bench"},
                   "pw",
                   "--host: entry 2 of the node list is empty",
                   {{"QX_HOST", "db1, ,db3"}}},
        OptionCase{"WorkDivisorZero", with({"-c", "1", "--work-divisor", "0"}), "pw",
                   "--work-divisor wants a number from 1 to 1000000, got '0'"},
        OptionCase{"NodeListForAServerWithoutClusters",
                   {"-h", "127.0.0.1:1,127.0.0.1:2", "-U", "U", "-c", "2", "Bench"},
                   "pw",
                   "--host: qxdb takes one server, not a list of nodes"},
        OptionCase{"UnknownRoute", with({"-c", "1", "--route", "random"}), "pw",
                   "--route must be first or round-robin, got 'random'"},
        OptionCase{"AliasTwice", with({"-c", "1", "Other"}), "pw",
                   "the alias is given twice: --alias and 'Other'"},
        OptionCase{"TwoAliases", {"-U", "U", "-c", "1", "A", "B"}, "pw", "unexpected argument 'B'"},
        OptionCase{"BadEnvironmentPort",
                   {"-U", "U", "-c", "1", "Bench"},
                   "pw",
                   "QX_PORT wants a number from 1 to 65535, got '0'",
                   {{"QX_PORT", "0"}}},
        OptionCase{"UnknownTlsMode", with({"--clients", "1", "--tls-mode", "strict"}), "pw",
                   "--tls-mode must be disable, prefer, require, verify-ca or verify-full, got "
                   "'strict'"},
        OptionCase{"BadEnvironmentTlsMode",
                   {"-U", "U", "-c", "1", "Bench"},
                   "pw",
                   "QX_TLS_MODE must be disable, prefer, require, verify-ca or verify-full, got "
                   "'Require'",
                   {{"QX_TLS_MODE", "Require"}}},
        OptionCase{"NoPasswordAndNoTerminal", with({"--clients", "1"}), nullptr,
                   "no password: set QX_PASSWORD or run from a terminal"}),
    qxtestsupport::CaseName());

TEST(QxbenchHelp, HelpAndVersionOnStdout) {
  const std::string helpHead =
      "usage: qxbench [-h HOST] [-p PORT] -U USER -c CLIENTS [OPTION]... ALIAS\n";
  for (const char* form : {"--help", "-?"}) {
    const auto r = runQxbench({"--port", "x", form}, nullptr);  // help wins over any other fault
    EXPECT_EQ(r.exitStatus, 0) << form;
    EXPECT_EQ(r.out.substr(0, helpHead.size()), helpHead) << form;
    EXPECT_NE(r.out.find("Exit status:"), std::string::npos) << form;
    EXPECT_EQ(r.err, "") << form;
  }
  for (const char* form : {"--version", "-V"}) {
    const auto r = runQxbench({form}, nullptr);
    EXPECT_EQ(r.exitStatus, 0) << form;
    EXPECT_EQ(r.out, "qxbench " QX_PROJECT_VERSION "\n") << form;
    EXPECT_EQ(r.err, "") << form;
  }
}

// Runs that end at the connection or the alias step, against one server: a login that gets as
// far as the alias proves that the host, the port and the user reached the program.
struct ConnectCase {
  const char* name;
  std::vector<std::string> args;  // "{port}" and "{deadport}" are filled in
  const char* password;           // null: the server's
  std::string boxLine;
  Env env = {};
};

class Connecting : public ::testing::TestWithParam<ConnectCase> {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<qxtestsupport::QxdbServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static std::string fill(std::string s) {
    static const std::uint16_t dead = qxtestsupport::freeLoopbackPort();  // nothing listens there
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{port}", std::to_string(server_->port())},
          {"{deadport}", std::to_string(dead)}})
      for (auto p = s.find(key); p != std::string::npos; p = s.find(key))
        s.replace(p, key.size(), value);
    return s;
  }
  static inline std::unique_ptr<qxtestsupport::QxdbServer> server_;
};

TEST_P(Connecting, FailsWithExitStatus2AndTheWindowsLine) {
  const ConnectCase& c = GetParam();
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(fill(a));
  Env env;
  for (const auto& [k, v] : c.env) env.emplace_back(k, fill(*v));
  const auto r = runQxbench(args, c.password ? c.password : server_->adminPassword().c_str(), env);
  EXPECT_EQ(r.exitStatus, 2) << r.out << r.err;
  EXPECT_NE(r.out.find(c.boxLine), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("qxbench: ", 0), 0u) << r.err;  // the cause, on a line of its own
  EXPECT_EQ(r.out.find("Total Clients=1"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Connecting,
    ::testing::Values(
        ConnectCase{"NoServerListening",
                    {"--host", "127.0.0.1", "--port", "{deadport}", "--user", "Administrator",
                     "--alias", "Bench", "--clients", "1"},
                    nullptr,
                    kConnectLine},
        ConnectCase{"WrongPassword",
                    {"-p", "{port}", "-U", "Administrator", "-c", "1", "Bench"},
                    "not-it",
                    kConnectLine},
        ConnectCase{"UnknownAlias",
                    {"--host", "127.0.0.1", "--port", "{port}", "--user", "Administrator",
                     "--alias", "NoSuchAlias", "--clients", "1"},
                    nullptr,
                    kAliasLine},
        ConnectCase{
            "ShortForms",
            {"-h", "127.0.0.1", "-p", "{port}", "-U", "Administrator", "-c", "1", "NoSuchAlias"},
            nullptr,
            kAliasLine},
        ConnectCase{"LongFormsWithEquals",
                    {"--host=127.0.0.1", "--port={port}", "--user=Administrator", "--clients=1",
                     "--alias=NoSuchAlias", "--server-type=qxdb", "--server-name=Other",
                     "--start-delay-ms=0"},
                    nullptr,
                    kAliasLine},
        ConnectCase{
            "EnvironmentDefaults",
            {"-c", "1", "NoSuchAlias"},
            nullptr,
            kAliasLine,
            {{"QX_HOST", "127.0.0.1"}, {"QX_PORT", "{port}"}, {"QX_USER", "Administrator"}}},
        ConnectCase{"EnvironmentPortIsUsed",
                    {"-U", "Administrator", "-c", "1", "Bench"},
                    nullptr,
                    kConnectLine,
                    {{"QX_PORT", "{deadport}"}}},
        ConnectCase{"OptionBeatsEnvironment",
                    {"-p", "{port}", "-c", "1", "NoSuchAlias"},
                    nullptr,
                    kAliasLine,
                    {{"QX_PORT", "{deadport}"}, {"QX_USER", "Administrator"}}},
        // qxdb offers no TLS: a mode that insists on it is refused, never met
        // without it; prefer and disable get as far as the alias.
        ConnectCase{
            "QxdbRefusesRequiredTls",
            {"-p", "{port}", "-U", "Administrator", "-c", "1", "--tls-mode", "require", "Bench"},
            nullptr,
            kConnectLine},
        ConnectCase{"TlsModeFromTheEnvironment",
                    {"-p", "{port}", "-U", "Administrator", "-c", "1", "Bench"},
                    nullptr,
                    kConnectLine,
                    {{"QX_TLS_MODE", "verify-full"}}},
        ConnectCase{
            "TlsOptionBeatsEnvironment",
            {"-p", "{port}", "-U", "Administrator", "-c", "1", "--tls-mode=disable", "NoSuchAlias"},
            nullptr,
            kAliasLine,
            {{"QX_TLS_MODE", "verify-full"}}},
        ConnectCase{"UnreadableCaFile",
                    {"-p", "{port}", "-U", "Administrator", "-c", "1", "Bench"},
                    nullptr,
                    kConnectLine,
                    {{"QX_TLS_CA", "/nonexistent/ca.crt"}}}),
    qxtestsupport::CaseName());

std::vector<std::string> argsFor(const qxtestsupport::QxdbServer& qxdb, const std::string& alias,
                                 int clients) {
  return {"--host",           "127.0.0.1",
          "--port",           std::to_string(qxdb.port()),
          "--user",           "Administrator",
          "--alias",          alias,
          "--clients",        std::to_string(clients),
          "--start-delay-ms", "20"};
}

TEST(Qxbench, WholeRunPrintsThePagesAndWritesTheReport) {
  qxtestsupport::QxdbServer qxdb;
  const auto report = std::filesystem::temp_directory_path() /
                      ("qxbench-report-" + std::to_string(::getpid()) + ".json");
  std::vector<std::string> args = argsFor(qxdb, "Bench", 1);
  args.insert(args.end(), {"--report", report.string()});
  Bench bench(args, qxdb.adminPassword().c_str());
  EXPECT_EQ(bench.finish(), 0) << bench.output();
  for (const char* line :
       {"threads created, starting in 3 seconds\n", "1 Clients - Completed\n",
        "Total Clients: 1, Duration: ", "Clients: 1. Score : ", "Outcome: completed\n"}) {
    EXPECT_NE(bench.output().find(line), std::string::npos) << line;
  }
  std::ifstream in(report);
  std::stringstream json;
  json << in.rdbuf();
  std::filesystem::remove(report);
  const std::string text = json.str();
  EXPECT_TRUE(nlohmann::json::accept(text)) << text;  // strict: UTF-8, escapes, syntax
  for (int t = 1; t <= 4; ++t) {
    EXPECT_NE(text.find("{\"Host\": \"Total Clients=1, Test=" + std::to_string(t) +
                        ", This Client=1\", \"Time\": "),
              std::string::npos)
        << t;
  }
  for (const char* key : {"\"outcome\": \"completed\"", "\"durations\": [",
                          "\"p95\": ", "\"scores\": [", "\"Error\": \"\"", "\"breakdown\": [",
                          "\"name\": \"Disk Write\", \"shares\": {\"CPU\": "}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
  // Where the level's time went, one line per script, measured by qxdb itself.
  const std::regex line(
      "\nL1 (Processor Test|Disk Write|Disk cache|Locking): CPU \\d+% I/O \\d+% Lock \\d+% "
      "Client \\d+% Other \\d+% \\(measured\\)\n");
  const std::string& out = bench.output();
  EXPECT_EQ(
      std::distance(std::sregex_iterator(out.begin(), out.end(), line), std::sregex_iterator()), 4)
      << out;
}

// The server's and qxbench's wall clocks jump an hour ahead every few milliseconds of the run:
// no figure may take the jumps in. Level durations are measured by the monotonic clock, and the
// scripts' elapsed times by a Current_TimeStamp the server advances by its monotonic clock.
TEST(Qxbench, WallClockStepsChangeNoFigure) {
  using namespace std::chrono_literals;
  qxtestsupport::SteppedWallClock clock;
  std::optional<qxtestsupport::QxdbServer> qxdb;
  std::optional<Bench> bench;
  {
    const qxtestsupport::SteppedWallClock::Preloaded preloaded(clock);
    qxdb.emplace();
    bench.emplace(argsFor(*qxdb, "Bench", 1), qxdb->adminPassword().c_str());
  }
  // Every script that times itself runs for longer than a step's interval.
  clock.startStepping(2ms, 1h);
  EXPECT_EQ(bench->finish(), 0) << bench->output();
  clock.stopStepping();
  const std::string& out = bench->output();

  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Total Clients: 1, Duration: (-?\\d+) secs\n")))
      << out;
  const long long duration = std::stoll(m[1]);
  EXPECT_GE(duration, 0) << out;
  EXPECT_LT(duration, 600) << out;  // the ctest time-out bounds the real run far below
  for (int t = 1; t <= 3; ++t) {
    const std::string uid = "Total Clients=1, Test=" + std::to_string(t) + ", This Client=1 : ";
    const auto at = out.find(uid);
    ASSERT_NE(at, std::string::npos) << uid << out;
    // Scripts 2 and 3 report a difference of two timings, which a loaded machine can make zero
    // (a negative difference is stored as 0); a step taken in would give hours.
    const double seconds = std::stod(out.substr(at + uid.size()));
    EXPECT_GE(seconds, 0) << uid;
    EXPECT_LT(seconds, 600) << uid;
  }
}

// A worker's error stops the plan with exit status 3. The table "Disk cache" reads is dropped
// while qxbench stands frozen between planning that script's worker and releasing it; the
// start delay (2 s) bounds how long the freeze may take to arrive after the planning line.
TEST(Qxbench, WorkerErrorStopsThePlanWithExitStatus3) {
  qxtestsupport::QxdbServer qxdb;
  std::vector<std::string> args = argsFor(qxdb, "Bench", 1);
  args.back() = "2000";  // --start-delay-ms
  Bench bench(args, qxdb.adminPassword().c_str());
  ASSERT_TRUE(bench.waitFor("Total Clients=1, Test=3, This Client=1 - Application will be frozen"))
      << bench.output();
  bench.stop();
  const auto drop = qxtestsupport::runProcess(
      {qxtestsupport::qxsqlBinary(), "-p", std::to_string(qxdb.port()), "-U", "Administrator", "-d",
       "Bench", "-c", "DROP TABLE speedtest1_1"},
      {{"QX_PASSWORD", qxdb.adminPassword()},
       {"QX_HOST", std::nullopt},
       {"QX_PORT", std::nullopt},
       {"QX_USER", std::nullopt}});
  bench.resume();
  ASSERT_EQ(drop.exitStatus, 0) << drop.err;
  EXPECT_EQ(bench.finish(), 3) << bench.output();
  EXPECT_NE(bench.output().find("[Errors] Total Clients=1, Test=3, This Client=1"),
            std::string::npos)
      << bench.output();
  EXPECT_NE(bench.output().find("Outcome: stopped_on_errors\n"), std::string::npos)
      << bench.output();
}

TEST(Qxbench, InterruptIsAnAbortConfirmedAtTheNextCheck) {
  qxtestsupport::QxdbServer qxdb;
  Bench bench(argsFor(qxdb, "Bench", 2), qxdb.adminPassword().c_str());
  // Ctrl-C is seen where the window would process its events; the run then stops at the next
  // abort check, in level 2, and the program ends on its own.
  ASSERT_TRUE(bench.waitFor("Total Clients=2, Test=1, This Client=1 - Application will be frozen"))
      << bench.output();
  bench.interrupt();
  EXPECT_EQ(bench.finish(), 1);
  EXPECT_NE(bench.output().find("User Aborted\n"), std::string::npos) << bench.output();
  EXPECT_NE(bench.output().find("Outcome: aborted\n"), std::string::npos);
  EXPECT_EQ(bench.output().find("Total Clients: 1, Duration: "), std::string::npos);
}

}  // namespace

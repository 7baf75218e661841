// qxbench: option errors, connection and alias failures, a whole run with its report, and an
// interrupted run that stops at its next abort check and exits. Runs the built program against
// a real qxdb on loopback.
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
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/support/qxdb_server.h"
#include "tests/support/stepped_wall_clock.h"
#include "tools/qxbench_process.h"

namespace {

using qxbenchtest::Bench;

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  const char* password;
  std::string message;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, AreRejectedWithUsage) {
  const OptionCase& c = GetParam();
  Bench bench(c.args, c.password);
  EXPECT_EQ(bench.finish(), 2);
  EXPECT_NE(bench.output().find(c.message), std::string::npos) << bench.output();
  EXPECT_NE(bench.output().find("usage: qxbench"), std::string::npos);
}

const std::vector<std::string> kBase{"--host", "127.0.0.1", "--port", "1", "--user", "U",
                                     "--alias", "Bench"};
std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> v = kBase;
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(
        OptionCase{"NothingGiven", {}, "pw", "are required"},
        OptionCase{"NoClients", kBase, "pw", "are required"},
        OptionCase{"ZeroClients", with({"--clients", "0"}), "pw", "--clients must be 1..100"},
        OptionCase{"TooManyClients", with({"--clients", "101"}), "pw", "--clients must be 1..100"},
        OptionCase{"PortNotANumber", {"--port", "x"}, "pw", "--port must be 1..65535"},
        OptionCase{"UnknownOption", {"--verbose", "1"}, "pw", "unknown option --verbose"},
        OptionCase{"UnknownServerType", with({"--clients", "1", "--server-type", "oracle"}), "pw",
                   "--server-type must be qxdb or postgresql"},
        OptionCase{"MissingValue", {"--host"}, "pw", "missing value for --host"},
        OptionCase{"NoPassword", with({"--clients", "1"}), nullptr, "QX_PASSWORD is not set"}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::string> argsFor(const qxtestsupport::QxdbServer& qxdb, const std::string& alias,
                                 int clients) {
  return {"--host", "127.0.0.1", "--port", std::to_string(qxdb.port()), "--user", "Administrator",
          "--alias", alias, "--clients", std::to_string(clients), "--start-delay-ms", "20"};
}

TEST(Qxbench, NoServerListeningFailsWithTheConnectMessage) {
  Bench bench(with({"--port", std::to_string(qxtestsupport::freeLoopbackPort()), "--clients", "1"}),
              "pw");
  EXPECT_EQ(bench.finish(), 1);
  EXPECT_NE(bench.output().find("Unable to connect to your Quillon server."), std::string::npos)
      << bench.output();
}

TEST(Qxbench, UnknownAliasFailsWithTheAliasMessage) {
  qxtestsupport::QxdbServer qxdb;
  Bench bench(argsFor(qxdb, "NoSuchAlias", 1), qxdb.adminPassword().c_str());
  EXPECT_EQ(bench.finish(), 1);
  EXPECT_NE(bench.output().find("Unable to get exclusive access on locking table."),
            std::string::npos)
      << bench.output();
}

TEST(Qxbench, WholeRunPrintsThePagesAndWritesTheReport) {
  qxtestsupport::QxdbServer qxdb;
  const auto report = std::filesystem::temp_directory_path() /
                      ("qxbench-report-" + std::to_string(::getpid()) + ".json");
  std::vector<std::string> args = argsFor(qxdb, "Bench", 1);
  args.insert(args.end(), {"--report", report.string()});
  Bench bench(args, qxdb.adminPassword().c_str());
  EXPECT_EQ(bench.finish(), 0) << bench.output();
  for (const char* line : {"threads created, starting in 3 seconds\n", "1 Clients - Completed\n",
                           "Total Clients: 1, Duration: ", "Clients: 1. Score : ",
                           "Outcome: completed\n"}) {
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
  for (const char* key : {"\"outcome\": \"completed\"", "\"durations\": [", "\"p95\": ",
                          "\"scores\": [", "\"Error\": \"\""}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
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
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Total Clients: 1, Duration: (-?\\d+) secs\n"))) << out;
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

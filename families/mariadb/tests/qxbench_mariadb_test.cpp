// qxbench --server-type mariadb against a real private MariaDB server: a whole plan at two clients
// (its long loops shortened) with its report and time breakdown; the server killed while a worker
// runs (the worker ends with an error, the plan stops, nothing hangs), by a user without PROCESS
// (the breakdown says so and the run goes on to its end); and bad input (a closed port, a wrong
// password, an unknown database, a user that may not create tables), each a clear line and a
// non-zero exit that leaves no table behind. Runs the built program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/qxbench_process.h"
#include "tests/support/qxdb_server.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using qxbenchtest::Bench;

constexpr const char* kTester = "tester";
constexpr const char* kTesterPassword = "Tester-Pw-2";
constexpr const char* kPlain = "plain";  // may create tables in bench, has no PROCESS
constexpr const char* kPlainPassword = "Plain-Pw-5";
constexpr const char* kReader = "reader";  // may only read bench
constexpr const char* kReaderPassword = "Reader-Pw-3";

// One private server for the program, with an empty database "bench" and its users.
class QxbenchMariaDb : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    server_ = new qxtestsupport::MariaDbServer();
    server_->createDatabase("bench");
    auto user = [](const char* name, const char* password, const char* grants) {
      server_->sql(std::string("CREATE USER '") + name + "'@'%' IDENTIFIED BY '" + password +
                   "'; GRANT " + grants + " ON bench.* TO '" + name + "'@'%'");
    };
    user(kTester, kTesterPassword, "ALL");
    server_->sql(std::string("GRANT PROCESS ON *.* TO '") + kTester + "'@'%'");
    user(kPlain, kPlainPassword, "ALL");
    user(kReader, kReaderPassword, "SELECT");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    if (!server_->running()) server_->start();
  }

  static std::vector<std::string> args(const std::string& user, const std::string& database,
                                       int clients, std::uint16_t port = 0) {
    return {"--server-type",    "mariadb",   "--host",
            server_->host(),    "--port",    std::to_string(port != 0 ? port : server_->port()),
            "--user",           user,        "--alias",
            database,           "--clients", std::to_string(clients),
            "--start-delay-ms", "20"};
  }

  // The tables of the database "bench", comma-separated in name order.
  static std::string benchTables() {
    return server_->sql(
        "SELECT COALESCE(GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME), '') FROM "
        "information_schema.TABLES WHERE TABLE_SCHEMA = 'bench'");
  }

  static qxtestsupport::MariaDbServer* server_;
};
qxtestsupport::MariaDbServer* QxbenchMariaDb::server_ = nullptr;

TEST_F(QxbenchMariaDb, WholePlanAtTwoClientsPrintsThePagesTheBreakdownAndWritesTheReport) {
  const auto report = std::filesystem::temp_directory_path() /
                      ("qxbench-mariadb-report-" + std::to_string(::getpid()) + ".json");
  std::vector<std::string> a = args(kTester, "bench", 2);
  // The whole plan, every level and script, with its long loops a tenth as long.
  a.insert(a.end(), {"--report", report.string(), "--work-divisor", "10"});
  Bench bench(a, kTesterPassword);
  EXPECT_EQ(bench.finish(), 0) << bench.output();
  for (const char* line :
       {"1 Clients - Completed\n", "2 Clients - Completed\n",
        "Total Clients: 2, Duration: ", "Clients: 2. Score : ", "Outcome: completed\n",
        "--- Time ---\n", "L1 Processor Test: CPU ", "L2 Locking: CPU "}) {
    EXPECT_NE(bench.output().find(line), std::string::npos) << line << "\n" << bench.output();
  }
  EXPECT_EQ(bench.output().find("[Errors]"), std::string::npos) << bench.output();
  EXPECT_EQ(bench.output().find("not available"), std::string::npos) << bench.output();
  EXPECT_NE(bench.output().find("commits "), std::string::npos) << bench.output();

  std::ifstream in(report);
  std::stringstream json;
  json << in.rdbuf();
  std::filesystem::remove(report);
  const std::string text = json.str();
  EXPECT_NE(text.find("\"server_type\": \"MariaDB\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"server_version\": \"MariaDB 10."), std::string::npos) << text;
  EXPECT_NE(text.find("\"outcome\": \"completed\""), std::string::npos);
  for (int q = 1; q <= 2; ++q) {
    for (int t = 1; t <= 4; ++t) {
      for (int p = 1; p <= q; ++p) {
        EXPECT_NE(text.find("{\"Host\": \"Total Clients=" + std::to_string(q) +
                            ", Test=" + std::to_string(t) + ", This Client=" + std::to_string(p) +
                            "\", \"Time\": "),
                  std::string::npos)
            << q << " " << t << " " << p;
      }
    }
  }
  std::size_t clean = 0;
  for (std::size_t at = 0; (at = text.find("\"Error\": \"\"", at)) != std::string::npos; ++at) {
    ++clean;
  }
  EXPECT_EQ(clean, 12u) << text;
  // The levels dropped their workers' tables and the close-down the two fixed tables.
  EXPECT_EQ(benchTables(), "\n");
}

TEST_F(QxbenchMariaDb, ServerKilledWhileAWorkerRunsStopsThePlanWithItsErrorAndNoHang) {
  // A user without PROCESS: the breakdown cannot see the workers; the run goes on until the kill.
  Bench bench(args(kPlain, "bench", 1), kPlainPassword);
  ASSERT_TRUE(bench.waitFor("All Started")) << bench.output();
  const auto killedAt = std::chrono::steady_clock::now();
  server_->kill9();
  const int status = bench.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, std::chrono::seconds(60));
  EXPECT_EQ(status, 3) << bench.output();
  EXPECT_NE(bench.output().find("[Errors]"), std::string::npos) << bench.output();
  EXPECT_NE(bench.output().find("lost"), std::string::npos) << bench.output();
  EXPECT_EQ(bench.output().find("Total Clients: 1, Duration"), std::string::npos) << bench.output();
  // The breakdown says why it has nothing: the missing privilege, or, when the kill came before
  // its first look at the process list, the lost connection.
  EXPECT_TRUE(bench.output().find("PROCESS") != std::string::npos ||
              bench.output().find("sampling stopped") != std::string::npos)
      << bench.output();
}

struct BadInput {
  const char* name;
  std::function<std::vector<std::string>()> args;
  const char* password;
  std::string boxLine;  // what the window's message box would say
  std::string detail;   // the cause, on qxbench's own line
};

class QxbenchMariaDbBadInput : public QxbenchMariaDb,
                               public ::testing::WithParamInterface<BadInput> {};

const std::string kConnectLine =
    "! Unable to connect to your Quillon server. Please check settings.";
const std::string kAliasLine =
    "! Unable to get exclusive access on locking table. This Stress test should only be run on "
    "one machine at once.";

TEST_P(QxbenchMariaDbBadInput, FailsWithAClearLineAndLeavesNothingBehind) {
  const BadInput& c = GetParam();
  Bench bench(c.args(), c.password);
  EXPECT_EQ(bench.finish(), 2) << bench.output();
  EXPECT_NE(bench.output().find(c.boxLine + "\n"), std::string::npos) << bench.output();
  EXPECT_NE(bench.output().find("qxbench: "), std::string::npos) << bench.output();
  EXPECT_NE(bench.output().find(c.detail), std::string::npos) << bench.output();
  EXPECT_EQ(bench.output().find(c.password), std::string::npos) << bench.output();
  EXPECT_EQ(bench.output().find("Total Clients=1"), std::string::npos) << bench.output();
  EXPECT_EQ(benchTables(), "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, QxbenchMariaDbBadInput,
    ::testing::Values(BadInput{"ClosedPort",
                               [] {
                                 return QxbenchMariaDbBadInput::args(
                                     kTester, "bench", 1, qxtestsupport::freeLoopbackPort());
                               },
                               kTesterPassword, kConnectLine, "refused"},
                      BadInput{"WrongPassword",
                               [] { return QxbenchMariaDbBadInput::args(kTester, "bench", 1); },
                               "not-the-password", kConnectLine, "Access denied"},
                      BadInput{"UnknownDatabase",
                               [] { return QxbenchMariaDbBadInput::args(kTester, "nosuchdb", 1); },
                               kTesterPassword, kAliasLine, "nosuchdb"},
                      BadInput{"UserWithoutTheRightToCreateTables",
                               [] { return QxbenchMariaDbBadInput::args(kReader, "bench", 1); },
                               kReaderPassword, kAliasLine, "CREATE command denied"}),
    qxtestsupport::CaseName());

}  // namespace

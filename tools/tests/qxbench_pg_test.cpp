// qxbench --server-type postgresql against a real private PostgreSQL cluster: a whole plan at two
// clients with its report, and bad input (a closed port, a wrong password, an unknown database, a
// role that may not create tables), each a clear line and a non-zero exit that leaves no table
// behind. Runs the built program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/qxbench_process.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using qxbenchtest::Bench;

// A private cluster with an empty database "bench". Commits are not flushed one by one
// (synchronous_commit=off), so a plan at two clients runs in well under a minute.
class QxbenchPg : public ::testing::Test {
 public:
  QxbenchPg() : cluster_(options()) { cluster_.createDatabase("bench"); }

  static qxtestsupport::PgClusterOptions options() {
    qxtestsupport::PgClusterOptions o;
    o.settings = {"synchronous_commit=off"};
    return o;
  }

  std::vector<std::string> args(const std::string& user, const std::string& database, int clients,
                                std::uint16_t port = 0) const {
    return {"--server-type",    "postgresql", "--host",
            cluster_.host(),    "--port",     std::to_string(port != 0 ? port : cluster_.port()),
            "--user",           user,         "--alias",
            database,           "--clients",  std::to_string(clients),
            "--start-delay-ms", "20"};
  }

  // The tables of the database "bench", comma-separated in name order.
  std::string benchTables() const {
    return cluster_.psql(
        "SELECT coalesce(string_agg(tablename, ',' ORDER BY tablename), '') FROM pg_tables "
        "WHERE schemaname NOT IN ('pg_catalog', 'information_schema')",
        "bench");
  }

  qxtestsupport::PgCluster cluster_;
};

TEST_F(QxbenchPg, WholePlanAtTwoClientsPrintsThePagesAndWritesTheReport) {
  const auto report = std::filesystem::temp_directory_path() /
                      ("qxbench-pg-report-" + std::to_string(::getpid()) + ".json");
  std::vector<std::string> a = args(cluster_.user(), "bench", 2);
  a.insert(a.end(), {"--report", report.string()});
  Bench bench(a, cluster_.password().c_str());
  EXPECT_EQ(bench.finish(), 0) << bench.output();
  for (const char* line :
       {"1 Clients - Completed\n", "2 Clients - Completed\n",
        "Total Clients: 2, Duration: ", "Clients: 2. Score : ", "Outcome: completed\n"}) {
    EXPECT_NE(bench.output().find(line), std::string::npos) << line << "\n" << bench.output();
  }
  EXPECT_EQ(bench.output().find("[Errors]"), std::string::npos) << bench.output();

  std::ifstream in(report);
  std::stringstream json;
  json << in.rdbuf();
  std::filesystem::remove(report);
  const std::string text = json.str();
  EXPECT_NE(text.find("\"server_type\": \"PostgreSQL\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"server_version\": \"PostgreSQL 1"), std::string::npos) << text;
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
  // Twelve workers, none failed.
  std::size_t clean = 0;
  for (std::size_t at = 0; (at = text.find("\"Error\": \"\"", at)) != std::string::npos; ++at) {
    ++clean;
  }
  EXPECT_EQ(clean, 12u) << text;
  // The levels dropped their workers' tables and the close-down the two fixed tables.
  EXPECT_EQ(benchTables(), "\n");
}

// A whole plan at one client under verify-full against a server that takes TCP connections only
// over TLS, with certificates made for the test: the workers, the tool's own session and the
// sampler all connect (the breakdown has its samples), and the kept run, its report and `show`
// record the encryption. The same plan with TLS disabled is refused at Connect.
TEST(QxbenchPgTls, WholePlanUnderVerifyFullRecordsItsTls) {
  qxtestsupport::TempDir dir("qxbench-tls");
  const qxtestsupport::TestCertificates certs(dir.path());
  qxtestsupport::PgClusterOptions o;
  o.settings = {"synchronous_commit=off"};
  o.tlsCert = certs.serverCert;
  o.tlsKey = certs.serverKey;
  o.tlsOnly = true;
  qxtestsupport::PgCluster cluster(o);
  cluster.createDatabase("bench");
  const auto report = dir / "report.json";
  const auto store = dir / "runs.sqlite";
  const std::vector<std::string> base{"--server-type",
                                      "postgresql",
                                      "-h",
                                      cluster.host(),
                                      "-p",
                                      std::to_string(cluster.port()),
                                      "-U",
                                      cluster.user(),
                                      "-c",
                                      "1",
                                      "--start-delay-ms",
                                      "20",
                                      "--runs",
                                      store.string(),
                                      "bench"};

  std::vector<std::string> plain = base;
  plain.insert(plain.begin(), {"--tls-mode", "disable"});
  Bench refused(plain, cluster.password().c_str());
  EXPECT_EQ(refused.finish(), 2) << refused.output();

  std::vector<std::string> a = base;
  a.insert(a.begin(), {"--tls-mode", "verify-full", "--tls-ca", certs.caCert.string(), "--report",
                       report.string()});
  Bench bench(a, cluster.password().c_str());
  ASSERT_EQ(bench.finish(), 0) << bench.output();
  EXPECT_EQ(bench.output().find("could not connect"), std::string::npos) << bench.output();

  std::stringstream json;
  json << std::ifstream(report).rdbuf();
  const std::string text = json.str();
  EXPECT_NE(text.find("\"tls\": {\"mode\": \"verify-full\", \"encrypted\": true, \"protocol\": "
                      "\"TLSv1.3\", \"cipher\": \"TLS_"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"samples\": "), std::string::npos) << text;
  EXPECT_EQ(text.find("\"samples\": 0,"), std::string::npos) << text;

  Bench show({"show", "--runs", store.string(), "1"}, nullptr);
  EXPECT_EQ(show.finish(), 0) << show.output();
  EXPECT_NE(show.output().find("TLS: TLSv1.3 TLS_"), std::string::npos) << show.output();
  EXPECT_NE(show.output().find(" (mode verify-full)\n"), std::string::npos) << show.output();
}

struct BadInput {
  const char* name;
  // Prepares the cluster; returns the arguments of the run.
  std::function<std::vector<std::string>(QxbenchPg&)> setUp;
  const char* password;  // null: the cluster's
  std::string boxLine;   // what the window's message box would say
  std::string detail;    // the cause, on qxbench's own line
};

class QxbenchPgBadInput : public QxbenchPg, public ::testing::WithParamInterface<BadInput> {};

const std::string kConnectLine =
    "! Unable to connect to your Quillon server. Please check settings.";
const std::string kAliasLine =
    "! Unable to get exclusive access on locking table. This Stress test should only be run on "
    "one machine at once.";

TEST_P(QxbenchPgBadInput, FailsWithAClearLineAndLeavesNothingBehind) {
  const BadInput& c = GetParam();
  const std::vector<std::string> a = c.setUp(*this);
  Bench bench(a, c.password != nullptr ? c.password : cluster_.password().c_str());
  EXPECT_EQ(bench.finish(), 2) << bench.output();
  EXPECT_NE(bench.output().find(c.boxLine + "\n"), std::string::npos) << bench.output();
  EXPECT_NE(bench.output().find("qxbench: "), std::string::npos) << bench.output();
  EXPECT_NE(bench.output().find(c.detail), std::string::npos) << bench.output();
  EXPECT_EQ(bench.output().find("Total Clients=1"), std::string::npos) << bench.output();
  EXPECT_EQ(benchTables(), "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, QxbenchPgBadInput,
    ::testing::Values(BadInput{"ClosedPort",
                               [](QxbenchPg& t) {
                                 return t.args(t.cluster_.user(), "bench", 1,
                                               qxtestsupport::freeLoopbackPort());
                               },
                               nullptr, kConnectLine, "refused"},
                      BadInput{"WrongPassword",
                               [](QxbenchPg& t) { return t.args(t.cluster_.user(), "bench", 1); },
                               "not-the-password", kConnectLine, "password"},
                      BadInput{
                          "UnknownDatabase",
                          [](QxbenchPg& t) { return t.args(t.cluster_.user(), "nosuchdb", 1); },
                          nullptr, kAliasLine, "nosuchdb"},
                      BadInput{"RoleWithoutTheRightToCreateTables",
                               [](QxbenchPg& t) {
                                 t.cluster_.psql("CREATE ROLE reader LOGIN PASSWORD 'Reader-Pw-1'");
                                 return t.args("reader", "bench", 1);
                               },
                               "Reader-Pw-1", kAliasLine, "permission denied"}),
    qxtestsupport::CaseName());

}  // namespace

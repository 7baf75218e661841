// The sampler on a private PostgreSQL cluster: what it counts while a labelled session works,
// and each fault as a row — the sampler refused, no labelled session, another role's sessions,
// the server gone while it samples. None may throw; each says what happened, once.
#include "families/postgresql/pg_sampler.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/pg_cluster.h"

namespace qxbreakdown {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

constexpr const char* kTester = "tester";
constexpr const char* kTesterPassword = "Tester-Pw-2";
constexpr const char* kOther = "other";
constexpr const char* kOtherPassword = "Other-Pw-5";

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// A worker's connection: its label as application_name, as the client library sets it.
Conn worker(const qxtestsupport::PgCluster& c, const char* user, const char* password,
            const char* label) {
  const std::string port = std::to_string(c.port());
  const char* keys[] = {"host", "port", "user", "password", "dbname", "application_name", nullptr};
  const char* values[] = {"127.0.0.1", port.c_str(), user, password, "bench", label, nullptr};
  Conn conn(PQconnectdbParams(keys, values, 0));
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  return conn;
}

// Runs sql on conn in the background while the sampler samples; returns once it ended.
void whileRunning(PGconn* conn, const char* sql, const std::function<void()>& during) {
  std::thread t([&] { PQclear(PQexec(conn, sql)); });
  during();
  t.join();
}

// One cluster for the suite: initdb is the slow part.
qxtestsupport::PgCluster* gCluster = nullptr;

class Sampler : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    gCluster = new qxtestsupport::PgCluster();
    gCluster->createDatabase("bench");
    for (auto [role, pw] : {std::pair{kTester, kTesterPassword}, std::pair{kOther, kOtherPassword}})
      gCluster->psql(std::string("CREATE ROLE ") + role + " LOGIN PASSWORD '" + pw + "'");
    gCluster->psql(std::string("GRANT CREATE ON SCHEMA public TO ") + kTester, "bench");
  }
  static void TearDownTestSuite() {
    delete gCluster;
    gCluster = nullptr;
  }
  static PgTarget target(const char* password = kTesterPassword) {
    return PgTarget{"127.0.0.1", gCluster->port(), kTester, password, "bench", {}};
  }
};

TEST_F(Sampler, CountsALabelledSessionsWaitAndKeepsTheCounterDifferences) {
  PgSampler sampler(target(), std::chrono::milliseconds(10));
  auto w = worker(*gCluster, kTester, kTesterPassword, "qxtest L1 S2 C1");
  auto other = worker(*gCluster, kTester, kTesterPassword, "qxtest L1 S3 C1");  // not this script
  ScriptBreakdown b;
  sampler.begin(1, 2);
  whileRunning(w.get(), "SELECT pg_sleep(0.6)",
               [&] { PQclear(PQexec(other.get(), "SELECT pg_sleep(0.6)")); });
  PQclear(PQexec(w.get(), "CREATE TABLE t AS SELECT g FROM generate_series(1, 1000) g"));
  sampler.end(b);
  // An idle backend may hold its statistics back for seconds; one that ends reports them. The
  // workers' sessions end before the next script (a new label needs a new connection).
  w.reset();
  other.reset();
  std::this_thread::sleep_for(kStatsSettle);
  sampler.settle(b);
  EXPECT_GE(b.samples, 20);
  // pg_sleep waits on Timeout; the only other state of the worker is idle (Client).
  const auto at = [&](TimeClass c) { return b.amount[static_cast<std::size_t>(c)]; };
  EXPECT_GT(at(TimeClass::kIpcTimeout), 0.5 * b.samples);
  EXPECT_EQ(at(TimeClass::kIpcTimeout) + at(TimeClass::kClient) + at(TimeClass::kCpu) +
                at(TimeClass::kIo) + at(TimeClass::kLwLock),
            b.samples);
  EXPECT_GE(b.counters["commits"], 1);
  EXPECT_GE(b.counters["rows inserted"], 1000);
  EXPECT_GT(b.counters["WAL bytes"], 0);
  EXPECT_TRUE(b.notes.empty()) << b.notes.front();
}

struct FaultCase {
  const char* name;
  std::function<void(PgSampler&)> script;  // begin .. end of one script, with the fault
  const char* note;                        // the start of the one note it must leave
  const char* password = kTesterPassword;
};

class SamplerFault : public Sampler, public testing::WithParamInterface<FaultCase> {};

TEST_P(SamplerFault, LeavesANoteOnceAndNeverThrows) {
  PgSampler sampler(target(GetParam().password), std::chrono::milliseconds(10));
  for (int round = 0; round < 2; ++round) {
    ScriptBreakdown b;
    ASSERT_NO_THROW(GetParam().script(sampler));
    ASSERT_NO_THROW(sampler.end(b));
    if (round == 0) {
      ASSERT_FALSE(b.notes.empty());
      EXPECT_EQ(b.notes.front().rfind(GetParam().note, 0), 0u) << b.notes.front();
    } else {
      EXPECT_TRUE(b.notes.empty()) << "said twice: " << b.notes.front();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SamplerFault,
    testing::Values(FaultCase{"SamplerRefused", [](PgSampler& s) { s.begin(1, 1); },
                              "not available: the sampler could not connect", "wrong-password"},
                    FaultCase{"NoLabelledSession",
                              [](PgSampler& s) {
                                s.begin(1, 1);
                                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                              },
                              "not available: pg_stat_activity showed none"},
                    FaultCase{"AnotherRolesSessions",
                              [](PgSampler& s) {
                                auto w =
                                    worker(*gCluster, kOther, kOtherPassword, "qxtest L2 S1 C1");
                                s.begin(2, 1);
                                whileRunning(w.get(), "SELECT pg_sleep(0.2)", [] {});
                              },
                              "not available: the role may not see"}),
    qxtestsupport::CaseName());

// Last: the server goes away while the sampler samples, and comes back for the next script.
TEST_F(Sampler, ServerGoneWhileSamplingIsANoteAndTheNextScriptSamplesAgain) {
  PgSampler sampler(target(), std::chrono::milliseconds(10));
  ScriptBreakdown gone;
  sampler.begin(1, 1);
  gCluster->kill9();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NO_THROW(sampler.end(gone));
  ASSERT_FALSE(gone.notes.empty());
  EXPECT_EQ(gone.notes.front().rfind("sampling stopped", 0), 0u) << gone.notes.front();

  gCluster->start();
  auto w = worker(*gCluster, kTester, kTesterPassword, "qxtest L1 S2 C1");
  ScriptBreakdown back;
  sampler.begin(1, 2);
  whileRunning(w.get(), "SELECT pg_sleep(0.2)", [] {});
  sampler.end(back);
  EXPECT_GT(back.samples, 0);
}

}  // namespace
}  // namespace qxbreakdown

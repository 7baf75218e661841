// The four scripts on a real private PostgreSQL cluster through the load test's workers, as the
// driver plans them: each single-pass script's result and work, the Locking script's real lock
// conflicts at four clients, and the server killed while workers run.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "families/postgresql/family.h"
#include "loadtest/plan.h"
#include "loadtest/registry.h"
#include "loadtest/worker_batch.h"
#include "scripts/catalogue.h"
#include "scripts/prepare.h"
#include "serverlink/components.h"
#include "tests/support/pg_cluster.h"

namespace qxloadtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bound of waiting for a state the run must reach (workers running on the server, workers ended
// after the server went): far above what a loaded two-core machine needs.
constexpr milliseconds kStateBound{60000};
// Bound of one script's workers, from their release to their end (script 2 at two clients takes
// seconds; a hang is what this catches).
constexpr std::chrono::seconds kScriptBound{300};

bool waitUntil(const std::function<bool()>& ready, milliseconds bound = kStateBound) {
  const Clock::time_point end = Clock::now() + bound;
  while (!ready()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// A private cluster with the tool's components connected as its superuser and the database
// "bench" prepared, as the window leaves them after Connect and the alias choice. Commits are
// not flushed one by one (synchronous_commit=off), so script 2 runs in seconds.
class PgLoadTest : public ::testing::Test {
 protected:
  PgLoadTest() : cluster_(options()) {
    cluster_.createDatabase("bench");
    qxserverlink::ConnectSettings settings;
    settings.family = &qxfamilies::postgresql::family();
    settings.serverIp = cluster_.host();
    settings.port = cluster_.port();
    settings.userName = cluster_.user();
    settings.password = cluster_.password();
    server_.connect(settings);
    server_.prepareAlias("bench");
  }
  ~PgLoadTest() override { server_.closeDown(); }

  static qxtestsupport::PgClusterOptions options() {
    qxtestsupport::PgClusterOptions o;
    o.settings = {"synchronous_commit=off"};
    return o;
  }

  // Plans the clients 1..`clients` of script `script` at load level `level` as the driver does
  // (records first, then paused workers) and releases them together.
  void start(int script, int level, int clients) {
    for (int p = 1; p <= clients; ++p) {
      const PlannedWorker w = planWorker(server_.scripts(), level, script, p);
      registry_.Add(TClient(w.uid, script, level, p));
      batch_.create(w, server_.workerSessions(), server_.alias(), registry_);
    }
    batch_.releaseAll();
  }

  // Waits until every released worker has ended; a worker that hangs ends the test program.
  bool allEnded() {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done.wait_for(lock, kScriptBound, [&] { return ended; })) {
        std::fprintf(stderr, "pg_loadtest_test: workers still running after %lld s\n",
                     static_cast<long long>(kScriptBound.count()));
        std::abort();
      }
    });
    const bool waited = batch_.waitAll();
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
    }
    done.notify_all();
    watchdog.join();
    batch_.take();
    return waited;
  }

  std::string sql(const std::string& text) { return cluster_.psql(text, "bench"); }

  qxtestsupport::PgCluster cluster_;
  qxserverlink::Components server_;
  ClientRegistry registry_;
  WorkerBatch batch_;
};

// Scripts 1 to 3 at one client, in catalogue order (script 3 reads what script 2 wrote). A
// difference of two timings (scripts 2 and 3) can come out below zero on PostgreSQL, where the
// worker stores 0; each stays far below its server time limit.
TEST_F(PgLoadTest, SingleScriptsReportTheirResultAndDoTheirWork) {
  const double limits[] = {800, 3000, 300};
  for (int k = 1; k <= 3; ++k) {
    start(k, 1, 1);
    ASSERT_TRUE(allEnded()) << "script " << k;
    const TClient record = registry_.snapshot().back();
    EXPECT_EQ(record.Error, "") << "script " << k;
    EXPECT_GE(record.Time, 0.0L) << "script " << k;
    EXPECT_LT(record.Time, limits[k - 1]) << "script " << k;
    if (k == 1) {
      EXPECT_GT(record.Time, 0.0L);
    }
  }
  // Script 2 left the worker's table behind for script 3, every row naming it.
  EXPECT_EQ(sql("SELECT count(*), count(DISTINCT companyName), min(companyName) FROM speedtest1_1"),
            "165000|1|speedtest1_1\n");
  // The temporary tables and procedures went with the workers' sessions.
  EXPECT_EQ(sql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                "WHERE schemaname = 'public'"),
            "speedtest,speedtest1_1,speedtestlocking\n");
}

// Four workers write the shared table at once, 100 passes each, while another session holds the
// table's lock for longer than a pass may wait: the pass each worker is in queues behind it, fails
// on the lock time-out and is counted, as on qxdb; every other pass committed its 500 rows.
TEST_F(PgLoadTest, LockingAtFourClientsCountsRealConflicts) {
  std::thread holder([this] {
    sql("BEGIN; LOCK TABLE speedtest IN ACCESS EXCLUSIVE MODE; "
        "SELECT pg_advisory_lock(4711); SELECT pg_sleep(12); COMMIT;");
  });
  // The holder has the table's lock once its advisory lock shows.
  ASSERT_TRUE(waitUntil([this] {
    return sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4711 AND "
               "granted") == "1\n";
  }));
  start(4, 4, 4);
  const bool ended = allEnded();
  holder.join();
  ASSERT_TRUE(ended);
  long double conflicts = 0;
  for (const TClient& record : registry_.snapshot()) {
    EXPECT_EQ(record.Error, "") << record.Host;
    // The first pass met the held lock for the whole time-out; the next one waited for the lock
    // (a pass that gave up at once would fail again and again while the lock is held).
    EXPECT_GE(record.Time, 1.0L) << record.Host;
    EXPECT_LE(record.Time, 2.0L) << record.Host;
    conflicts += record.Time;
  }
  const long committed = 400 - static_cast<long>(conflicts);
  EXPECT_EQ(sql("SELECT count(*) FROM speedtest"), std::to_string(committed * 500) + "\n");
}

// The server goes (SIGKILL to every server process) while two workers run script 2: both end
// with an error, promptly.
TEST_F(PgLoadTest, ServerKilledMidRunEndsEveryWorkerWithAnError) {
  start(2, 2, 2);
  ASSERT_TRUE(waitUntil([&] {
    return sql("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
               "AND pid <> pg_backend_pid() AND query LIKE '%CALL pg_temp.qx_disk_write%'") ==
           "2\n";
  }));
  cluster_.kill9();
  ASSERT_TRUE(allEnded());
  const std::vector<TClient> records = registry_.snapshot();
  ASSERT_EQ(records.size(), 2u);
  for (const TClient& record : records) {
    EXPECT_NE(record.Error, "") << record.Host;
    EXPECT_EQ(record.Time, 0.0L) << record.Host;
  }
}

// Choosing the alias again (as the next run of the tool does) drops the worker tables a killed
// run left, listed from the server's catalogue, and no table that only resembles them: a quoted
// mixed-case name is out of reach of the tool's unquoted ones.
TEST_F(PgLoadTest, TheAliasStepDropsOnlyTheWorkerTablesAKilledRunLeft) {
  sql("CREATE TABLE speedtest2_1 (id int); CREATE TABLE speedtest2_2 (id int); "
      "CREATE TABLE \"SpeedTest3_1\" (id int); CREATE TABLE speedtest02_1 (id int); "
      "CREATE TABLE speedtest2_3 (id int); CREATE SCHEMA other; "
      "CREATE TABLE other.speedtest1_1 (id int);");
  qxserverlink::Components next;
  qxserverlink::ConnectSettings settings;
  settings.family = &qxfamilies::postgresql::family();
  settings.serverIp = cluster_.host();
  settings.port = cluster_.port();
  settings.userName = cluster_.user();
  settings.password = cluster_.password();
  next.connect(settings);
  next.prepareAlias("bench");
  EXPECT_EQ(sql("SELECT schemaname || '.' || tablename FROM pg_tables WHERE tablename ILIKE "
                "'speedtest%' ORDER BY 1"),
            "other.speedtest1_1\npublic.SpeedTest3_1\npublic.speedtest\npublic.speedtest02_1\n"
            "public.speedtest2_3\npublic.speedtestlocking\n");
  next.closeDown();
}

}  // namespace
}  // namespace qxloadtest

// The breakdown against what is known to be true, on real servers: a qxdb on loopback and a
// private PostgreSQL 15 cluster with fsync and synchronous_commit on. Each row runs one script of
// the catalogue the way the driver runs it (planned, created paused, released together, waited
// for, each worker's own span handed to the Recorder) with its loops made shorter, and checks
// what its work must show: a processor-bound script is CPU, a worker behind another session's
// table lock is Lock, commits that must reach the disk show WAL writes and syncs and a wait for
// them. On qxdb every row also checks each worker's classes against its own span.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "breakdown/recorder.h"
#include "client/database.h"
#include "client/query.h"
#include "families/postgresql/family.h"
#include "loadtest/passes.h"
#include "loadtest/plan.h"
#include "loadtest/registry.h"
#include "loadtest/worker_batch.h"
#include "scripts/catalogue.h"
#include "serverlink/components.h"
#include "tests/support/case_name.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/qxdb_server.h"

namespace qxbreakdown {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name
using std::chrono::milliseconds;

enum class Server { kQxdb, kPostgres };

// How far past its passes' time-outs the other session holds the lock: the passes that time out
// wait for a time-out each, the next waits for the rest, then the passes run.
constexpr milliseconds kHoldPastTimeouts{1500};

// A server with the tool's components connected and the alias prepared.
struct Connected {
  std::unique_ptr<qxtestsupport::QxdbServer> qxdb;
  std::unique_ptr<qxtestsupport::PgCluster> pg;
  qxserverlink::Components server;
  qxfamilies::BreakdownTarget target;  // where the breakdown's source reads
};

Connected* gServers[2] = {nullptr, nullptr};

Connected& connected(Server which) {
  Connected*& c = gServers[static_cast<int>(which)];
  if (c) return *c;
  c = new Connected;
  qxserverlink::ConnectSettings settings;
  if (which == Server::kQxdb) {
    c->qxdb = std::make_unique<qxtestsupport::QxdbServer>();
    settings.port = c->qxdb->port();
    settings.password = c->qxdb->adminPassword();
    c->server.connect(settings);
    c->server.prepareAlias("Bench");
    c->target.alias = "Bench";
  } else {
    qxtestsupport::PgClusterOptions options;
    options.settings = {"fsync=on", "synchronous_commit=on"};
    c->pg = std::make_unique<qxtestsupport::PgCluster>(options);
    c->pg->createDatabase("bench");
    settings.family = &qxfamilies::postgresql::family();
    settings.serverIp = c->pg->host();
    settings.port = c->pg->port();
    settings.userName = c->pg->user();
    settings.password = c->pg->password();
    c->server.connect(settings);
    c->server.prepareAlias("bench");
    c->target.host = c->pg->host();
    c->target.port = c->pg->port();
    c->target.user = c->pg->user();
    c->target.password = c->pg->password();
    c->target.alias = "bench";
  }
  c->target.pool = &c->server.workerSessions();
  c->target.period = milliseconds(10);
  return *c;
}

// Another session takes SpeedTest's write lock (on PostgreSQL the lock the Locking script's
// passes take) in a transaction and holds it for `hold`; returns once it is held.
std::future<void> holdSharedTableLock(Connected& c, milliseconds hold) {
  std::promise<void> held;
  std::future<void> taken = held.get_future();
  auto done = std::async(std::launch::async, [&c, hold, held = std::move(held)]() mutable {
    qxclient::Database& db = c.server.nxDatabase1();
    qxclient::Query q;
    q.setDatabase(&db);
    q.setSql(c.qxdb ? "INSERT INTO speedtest (companyName) VALUES ('HELD');"
                    : "LOCK TABLE speedtest IN SHARE ROW EXCLUSIVE MODE;");
    db.startTransaction();
    q.execSql();
    held.set_value();
    std::this_thread::sleep_for(hold);
    db.rollback();
  });
  taken.get();
  return done;
}

struct TruthCase {
  const char* name;
  Server server;
  int test;  // the script's number in the catalogue
  int clients;
  long divisor;      // the script's loops divided by it
  int timeoutsHeld;  // another session holds the shared table's lock past this many time-outs
  std::function<void(const ScriptBreakdown&)> check;
};

// Runs the row's script at level `clients` as the driver does, with the Recorder told.
ScriptBreakdown runScript(const TruthCase& row) {
  Connected& c = connected(row.server);
  auto recorder = std::make_unique<Recorder>(c.server.family().breakdownSource(c.target));
  const int level = row.clients;
  const auto& scripts = c.server.scripts();
  qxloadtest::ClientRegistry registry;
  qxloadtest::WorkerBatch batch;
  std::vector<std::string> tables;
  for (int p = 1; p <= row.clients; ++p) {
    qxloadtest::PlannedWorker w = qxloadtest::planWorker(scripts, level, row.test, p);
    w.sql = qxloadtest::scaleLoops(std::move(w.sql), row.divisor);
    qxloadtest::noteTable(tables, w);
    registry.Add(qxloadtest::TClient(w.uid, row.test, level, p));
    batch.create(w, c.server.workerSessions(), c.server.alias(), registry);
  }
  std::this_thread::sleep_for(milliseconds(300));  // the workers open their databases
  std::future<void> holder;
  if (row.timeoutsHeld > 0)
    holder = holdSharedTableLock(
        c, row.timeoutsHeld * milliseconds(qxloadtest::kPassTimeoutMs) + kHoldPastTimeouts);
  recorder->scriptReleasing(level, row.test);
  batch.releaseAll();
  EXPECT_TRUE(batch.waitAll());
  recorder->scriptEnded(level, row.test, scripts.at(static_cast<std::size_t>(row.test - 1)).name,
                        batch.spans());
  if (holder.valid()) holder.get();
  recorder->finish();
  for (const auto& rec : registry.snapshot()) EXPECT_EQ(rec.Error, "") << rec.Host;
  for (const std::string& t : tables) c.server.dropTable(t);
  EXPECT_EQ(recorder->results().size(), 1u);
  return recorder->results().empty() ? ScriptBreakdown{} : recorder->results().front();
}

double share(const ScriptBreakdown& b, TimeClass c) {
  return b.total() > 0 ? 100 * b.amount[static_cast<std::size_t>(c)] / b.total() : 0;
}

void mostlyCpu(const ScriptBreakdown& b) {
  EXPECT_GE(share(b, TimeClass::kCpu), 80) << formatLine(b);
}

void mostlyLock(const ScriptBreakdown& b) {
  EXPECT_GE(share(b, TimeClass::kLock), 80) << formatLine(b);
}

void syncedCommits(const ScriptBreakdown& b) {
  EXPECT_GT(b.counters.count("WAL writes") ? b.counters.at("WAL writes") : 0, 0)
      << formatCounters(b);
  EXPECT_GT(b.counters.count("WAL syncs") ? b.counters.at("WAL syncs") : 0, 0) << formatCounters(b);
  EXPECT_GT(share(b, TimeClass::kIo) + share(b, TimeClass::kIpcTimeout), 0) << formatLine(b);
}

class Truth : public testing::TestWithParam<TruthCase> {
 protected:
  static void TearDownTestSuite() {
    for (Connected*& c : gServers) {
      if (c) c->server.closeDown();
      delete c;
      c = nullptr;
    }
  }
};

TEST_P(Truth, TheBreakdownShowsWhatTheScriptDoes) {
  const TruthCase& row = GetParam();
  const ScriptBreakdown b = runScript(row);
  EXPECT_TRUE(b.notes.empty()) << b.notes.front();
  ASSERT_GT(b.total(), 0) << formatLine(b);
  row.check(b);
  if (row.server == Server::kPostgres) return;
  // qxdb measures: each worker's classes add up to its own span, read on the client.
  EXPECT_EQ(b.workers.size(), static_cast<std::size_t>(row.clients));
  for (const WorkerBreakdown& w : b.workers) {
    EXPECT_GT(w.spanNs, 0) << "C" << w.client;
    EXPECT_NEAR(w.total(), w.spanNs, 0.05 * w.spanNs) << "C" << w.client << " " << formatLine(b);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Truth,
    testing::Values(
        TruthCase{"QxdbProcessorTest", Server::kQxdb, 1, 1, 1, 0, mostlyCpu},
        TruthCase{"PgProcessorTest", Server::kPostgres, 1, 1, 1, 0, mostlyCpu},
        TruthCase{"QxdbLockingBehindAHeldLock", Server::kQxdb, 4, 1, 1, 1, mostlyLock},
        // PostgreSQL's passes are slower (each commit waits for its WAL sync, on a loaded
        // machine for a processor too): the lock is held past two time-outs, so that the wait
        // stays the larger part of the worker's time however fast the other 97 passes run.
        TruthCase{"PgLockingBehindAHeldLock", Server::kPostgres, 4, 1, 1, 2, mostlyLock},
        TruthCase{"PgDiskWriteSyncsItsCommits", Server::kPostgres, 2, 1, 500, 0, syncedCommits},
        // Two workers: one ends before the other, and its classes still add up to its span.
        TruthCase{"QxdbDiskWriteTwoWorkers", Server::kQxdb, 2, 2, 10, 0,
                  [](const ScriptBreakdown&) {}}),
    qxtestsupport::CaseName());

}  // namespace
}  // namespace qxbreakdown

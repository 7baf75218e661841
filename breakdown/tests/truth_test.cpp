// The breakdown against what is known to be true, on real servers: a qxdb on loopback, a private
// PostgreSQL 15 cluster with fsync and synchronous_commit on, and a private MariaDB server that
// flushes its log at every commit. Each row runs one script of the catalogue the way the driver
// runs it (planned, created paused, released together, waited for, each worker's own span
// handed to the Recorder) with its loops made shorter, and checks
// what its work must show: a processor-bound script is CPU, a worker behind another session's
// table lock (on MariaDB the Locking passes' gate row) is Lock, commits that must reach the disk
// show log writes and syncs and a wait for them. On qxdb every row also checks each worker's
// classes against its own span.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "breakdown/recorder.h"
#include "client/database.h"
#include "client/query.h"
#include "families/mariadb/family.h"
#include "families/postgresql/family.h"
#include "loadtest/passes.h"
#include "loadtest/plan.h"
#include "loadtest/registry.h"
#include "loadtest/worker_batch.h"
#include "scripts/catalogue.h"
#include "serverlink/components.h"
#include "tests/support/case_name.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/qxdb_server.h"

namespace qxbreakdown {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name
using std::chrono::milliseconds;

enum class Server { kQxdb, kPostgres, kMariaDb };

// How far past its passes' time-outs the other session holds the lock: the passes that time out
// wait for a time-out each, the next waits for the rest, then the passes run.
constexpr milliseconds kHoldPastTimeouts{1500};

// A server with the tool's components connected and the alias prepared.
struct Connected {
  std::unique_ptr<qxtestsupport::QxdbServer> qxdb;
  std::unique_ptr<qxtestsupport::PgCluster> pg;
  std::unique_ptr<qxtestsupport::MariaDbServer> mariadb;
  qxserverlink::Components server;
  qxfamilies::BreakdownTarget target;  // where the breakdown's source reads
};

Connected* gServers[3] = {nullptr, nullptr, nullptr};

// Connects the components to a server that takes a login, and points the source at it.
template <typename PrivateServer>
void connectAs(Connected& c, const qxfamilies::ServerFamily& family, const PrivateServer& s) {
  s.createDatabase("bench");
  qxserverlink::ConnectSettings settings;
  settings.family = &family;
  settings.serverIp = s.host();
  settings.port = s.port();
  settings.userName = s.user();
  settings.password = s.password();
  c.server.connect(settings);
  c.server.prepareAlias("bench");
  c.target.host = s.host();
  c.target.port = s.port();
  c.target.user = s.user();
  c.target.password = s.password();
  c.target.alias = "bench";
}

Connected& connected(Server which) {
  Connected*& c = gServers[static_cast<int>(which)];
  if (c) return *c;
  c = new Connected;
  if (which == Server::kQxdb) {
    c->qxdb = std::make_unique<qxtestsupport::QxdbServer>();
    qxserverlink::ConnectSettings settings;
    settings.port = c->qxdb->port();
    settings.password = c->qxdb->adminPassword();
    c->server.connect(settings);
    c->server.prepareAlias("Bench");
    c->target.alias = "Bench";
  } else if (which == Server::kPostgres) {
    qxtestsupport::PgClusterOptions options;
    options.settings = {"fsync=on", "synchronous_commit=on"};
    c->pg = std::make_unique<qxtestsupport::PgCluster>(options);
    connectAs(*c, qxfamilies::postgresql::family(), *c->pg);
  } else {
    // MariaDB's default durability: every commit writes and flushes the redo log.
    qxtestsupport::MariaDbServerOptions options;
    options.settings = {"--innodb-flush-log-at-trx-commit=1"};
    c->mariadb = std::make_unique<qxtestsupport::MariaDbServer>(options);
    connectAs(*c, qxfamilies::mariadb::family(), *c->mariadb);
  }
  c->target.pool = &c->server.workerSessions();
  c->target.period = milliseconds(10);
  return *c;
}

// Another session takes the lock the Locking script's passes take (qxdb: SpeedTest's write lock;
// PostgreSQL: its table lock; MariaDB: the gate row of SpeedTestLocking) in a transaction and
// holds it for `hold`; returns once it is held.
std::future<void> holdSharedTableLock(Connected& c, milliseconds hold) {
  std::promise<void> held;
  std::future<void> taken = held.get_future();
  auto done = std::async(std::launch::async, [&c, hold, held = std::move(held)]() mutable {
    qxclient::Database& db = c.server.nxDatabase1();
    qxclient::Query q;
    q.setDatabase(&db);
    q.setSql(c.qxdb ? "INSERT INTO speedtest (companyName) VALUES ('HELD');"
             : c.pg ? "LOCK TABLE speedtest IN SHARE ROW EXCLUSIVE MODE;"
                    : "SELECT customerID FROM SpeedTestLocking WHERE customerID = 1 FOR UPDATE;");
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

// Commits that must reach the disk: the server counted log writes and syncs (under its own
// counters' names), and some of the worker's time waited for them (PostgreSQL: a WAL write or
// sync is I/O, or IPC/Timeout; MariaDB: a statement in its "Commit" state is I/O).
std::function<void(const ScriptBreakdown&)> syncedCommits(std::string writes, std::string syncs) {
  return [writes, syncs](const ScriptBreakdown& b) {
    for (const std::string& name : {writes, syncs})
      EXPECT_GT(b.counters.count(name) ? b.counters.at(name) : 0, 0)
          << name << ": " << formatCounters(b);
    EXPECT_GT(share(b, TimeClass::kIo) + share(b, TimeClass::kIpcTimeout), 0) << formatLine(b);
  };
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
  if (row.server != Server::kQxdb) return;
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
        TruthCase{"PgDiskWriteSyncsItsCommits", Server::kPostgres, 2, 1, 500, 0,
                  syncedCommits("WAL writes", "WAL syncs")},
        // MariaDB's stored-program loop is some ten times slower than PL/pgSQL's: a tenth of
        // Processor Test's passes still takes half a second.
        TruthCase{"MariaDbProcessorTest", Server::kMariaDb, 1, 1, 10, 0, mostlyCpu},
        // Each Locking pass computes for some 60 ms, six seconds for the hundred and twice that
        // under other work: its loops a fifth as long, so that the wait stays the larger part.
        TruthCase{"MariaDbLockingBehindAHeldLock", Server::kMariaDb, 4, 1, 5, 2, mostlyLock},
        TruthCase{"MariaDbDiskWriteFlushesItsCommits", Server::kMariaDb, 2, 1, 200, 0,
                  syncedCommits("log bytes written", "fsyncs")},
        // Two workers: one ends before the other, and its classes still add up to its span.
        // A third of the work: at a tenth, spans of about 120 ms left the few milliseconds the
        // server's accounts and the client's clock may differ by above the 5 % allowed.
        TruthCase{"QxdbDiskWriteTwoWorkers", Server::kQxdb, 2, 2, 3, 0,
                  [](const ScriptBreakdown&) {}}),
    qxtestsupport::CaseName());

}  // namespace
}  // namespace qxbreakdown

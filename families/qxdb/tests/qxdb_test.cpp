// The client library against a real qxdb on loopback, what is particular to qxdb (what every
// family does alike is the contract, families/tests/): login, alias list, statements (prepared
// ones too), the session's own times, the pool under a hundred concurrent acquisitions, a
// hundred workers and the server's session limit.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "client/client_errors.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/table.h"
#include "client/tests/error_code_of.h"
#include "client/thread_with_database.h"
#include "client/transport.h"
#include "families/qxdb/family.h"
#include "protocol/error_codes.h"
#include "tests/support/qxdb_server.h"

namespace qxclient {
namespace {

namespace err = qxproto::err;
// Applies to each future in turn, not to the hundred of them together.
constexpr auto kBound = std::chrono::seconds(60);

using testing::errorCodeOf;

// One qxdb for the whole suite: starting it is the slow part.
class ClientQxdb : public ::testing::Test {
 protected:
  // The tests share this server, so what one leaves on it is there for the next; the client
  // objects are built anew for each test.
  static void SetUpTestSuite() {
    qxtestsupport::QxdbOptions options;
    options.aliases = {"Bench", "Archive"};
    server_ = new qxtestsupport::QxdbServer(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Only wires the objects together. Each test activates the session or pool itself, which leaves
  // it room to change a setting first, as the wrong password test does.
  ClientQxdb() {
    transport.setConnectionFactory(qxfamilies::qxdb::openConnection);
    transport.setServerName("TellmarkQX@127.0.0.1");
    transport.setPort(server_->port());
    engine.setTransport(&transport);
    session.setServerEngine(&engine);
    session.setUserName("Administrator");
    session.setPassword(server_->adminPassword());
    database.setSession(&session);
    // The spaces are test input: the first test expects aliasName() to give back "Bench" without
    // them.
    database.setAliasName(" Bench ");
    pool.setServerEngine(&engine);
    pool.setUserName("Administrator");
    pool.setPassword(server_->adminPassword());
  }

  static qxtestsupport::QxdbServer* server_;
  // Members are destroyed in reverse order, so the pool, database and session go before the engine
  // and transport whose addresses they were given. Keep this order.
  Transport transport;
  RemoteServerEngine engine;
  Session session;
  Database database;
  SessionPool pool;
};
qxtestsupport::QxdbServer* ClientQxdb::server_ = nullptr;

TEST_F(ClientQxdb, ConnectListsAliasesAndRunsStatements) {
  session.setActive(true);
  // The entry already in the vector must be gone afterwards: the list replaces the contents and
  // does not append. It is also expected sorted, though the server was given Bench first.
  std::vector<std::string> aliases{"old"};
  session.getAliasNames(aliases);
  EXPECT_EQ(aliases, (std::vector<std::string>{"Archive", "Bench"}));
  // Login settings are fixed while the session is active.
  EXPECT_EQ(errorCodeOf([&] { session.setPassword("another"); }), qxclient::err::kInvalidState);

  Query q;
  q.setDatabase(&database);
  q.setSql("SELECT 12.25 AS result FROM #Dummy");
  // Nothing has activated the database yet; opening the query does it.
  q.open();
  EXPECT_DOUBLE_EQ(q.fieldByName("result").asFloat(), 12.25);
  EXPECT_EQ(database.aliasName(), "Bench");
  q.close();
  EXPECT_FALSE(q.active());
  session.closeInactiveFolders();
  session.closeInactiveTables();
}

TEST_F(ClientQxdb, ReadTimesShowsTheLabelledSessionAndItsWork) {
  session.setActive(true);
  session.connection().setLabel("qxtest L1 S1 C1");
  Query q;
  q.setDatabase(&database);
  q.setSql("SELECT 1 AS result FROM #Dummy");
  q.open();
  // With false the answer holds just this connection's session; with true it lists the server's
  // sessions, and this one must be among them with the same number and label.
  const auto own = session.connection().readTimes(false);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].label, "qxtest L1 S1 C1");
  EXPECT_GE(own[0].requests, 3u);  // the label, the open, the query
  bool listed = false;
  for (const auto& t : session.connection().readTimes(true))
    listed = listed || (t.session == own[0].session && t.label == own[0].label);
  EXPECT_TRUE(listed);
}

// The library sends the alias as given, and the server refuses a name shaped like a path to
// one of its databases with 11005, as it refuses an empty or unknown one (the contract).
TEST_F(ClientQxdb, AnAliasShapedLikeAPathCannotBeOpened) {
  session.setActive(true);
  // Stands outside errorCodeOf, so setting the name must not throw; the refusal comes when the
  // database is opened.
  database.setAliasName("../Bench");
  EXPECT_EQ(errorCodeOf([&] { database.setActive(true); }), err::kUnknownAlias);
  EXPECT_FALSE(database.active());
}

TEST_F(ClientQxdb, QueryTimeoutTravelsWithEachExecution) {
  session.setActive(true);
  Query q;
  q.setDatabase(&database);
  // Two billion loop steps are meant to outlast the timeout set below, so that the execution is
  // cut off rather than finished.
  q.setSql(
      "DECLARE i INTEGER; SET i = 0; WHILE i < 2000000000 do SET i = i + 1; END WHILE; "
      "SELECT i AS result FROM #Dummy;");
  q.setTimeout(100);
  EXPECT_EQ(errorCodeOf([&] { q.open(); }), err::kTimeout);
  EXPECT_FALSE(q.active());
  q.setSql("SELECT 3 AS result FROM #Dummy");  // the session is still usable
  q.open();
  EXPECT_DOUBLE_EQ(q.fieldByName("result").asFloat(), 3.0);
}

TEST_F(ClientQxdb, APreparedQueryRunsWhatItHoldsWhenItRuns) {
  session.setActive(true);
  Query q;
  q.setDatabase(&database);
  q.setSql("SELECT 1.5 AS result FROM #Dummy");
  // Unlike open(), prepare() does not activate the database, so that has to be done first.
  EXPECT_EQ(errorCodeOf([&] { q.prepare(); }), qxclient::err::kInvalidState) << "not open";
  database.setActive(true);
  for (int run = 0; run < 2; ++run) {  // prepared, then again as the connection remembers it
    // On the second pass the query has not been closed since the last open(), and preparing it
    // again must still work.
    q.prepare();
    q.open();
    EXPECT_DOUBLE_EQ(q.fieldByName("result").asFloat(), 1.5);
  }
  q.prepare();
  q.setSql("SELECT 2.5 AS result FROM #Dummy");  // changed after preparing: the new text runs
  q.open();
  EXPECT_DOUBLE_EQ(q.fieldByName("result").asFloat(), 2.5);
  q.setSql(
      "DECLARE i INTEGER; SET i = 0; WHILE i < 2000000000 do SET i = i + 1; END WHILE; "
      "SELECT i AS result FROM #Dummy;");
  q.prepare();
  q.setTimeout(100);  // set after preparing: still sent
  EXPECT_EQ(errorCodeOf([&] { q.open(); }), err::kTimeout);
}

TEST_F(ClientQxdb, TableOpensSharedAndCloses) {
  session.setActive(true);
  Query create;
  create.setDatabase(&database);
  // The table is dropped first if it exists, so the result does not depend on what the shared
  // server already holds.
  create.setSql(
      "DROP TABLE IF EXISTS SpeedTestLocking; CREATE TABLE SpeedTestLocking (customerID AUTOINC "
      "NOT NULL PRIMARY KEY, companyName VARCHAR(5));");
  create.execSql();
  Table t;
  t.setDatabase(&database);
  t.setTableName("SpeedTestLocking");
  t.open();
  EXPECT_TRUE(t.active());
  // The sharing mode cannot be changed while the table is open.
  EXPECT_EQ(errorCodeOf([&] { t.setExclusive(true); }), qxclient::err::kInvalidState);
  t.close();
  EXPECT_FALSE(t.active());
  database.deleteTable("SpeedTestLocking");
}

// Each thread borrows a session, runs a query on it and holds it until all hundred have one. The
// pool must then have lent a hundred different sessions, taken them all back, and lend one of them
// again on the next request.
TEST_F(ClientQxdb, PoolLendsAHundredSessionsAtOnce) {
  constexpr int kThreads = 100;
  session.setActive(true);  // the window's own session: 101 at once
  pool.setActive(true);
  std::barrier allHold(kThreads);
  std::vector<PooledSession*> lent(kThreads);
  std::vector<std::future<int>> done;
  for (int i = 0; i < kThreads; ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      int code = 0;
      try {
        PooledSession* p = pool.acquireSession();
        // Each thread writes only its own slot, so the vector needs no lock; the main thread reads
        // it after get() on every future.
        lent[i] = p;
        Database db;
        db.setSession(&p->session());
        db.setAliasName("Bench");
        Query q;
        q.setDatabase(&db);
        q.setSql("SELECT 1 AS result FROM #Dummy");
        q.open();
        if (q.fieldByName("result").asFloat() != 1.0) code = -1;
        // Without this wait an early thread could give its session back and a later one borrow the
        // same, leaving fewer than a hundred distinct pointers.
        allHold.arrive_and_wait();  // every session is lent at the same time
        // Query and database are closed before the release because the session may go to another
        // borrower at once, while db and q themselves live on to the end of the block.
        q.close();
        db.setActive(false);
        p->release();
      } catch (const DatabaseError& e) {
        code = e.errorCode();
        // A thread that failed to get this far leaves the barrier, or the others would wait for it
        // for ever.
        allHold.arrive_and_drop();
      }
      return code;
    }));
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
  }
  EXPECT_EQ(std::set<PooledSession*>(lent.begin(), lent.end()).size(),
            static_cast<std::size_t>(kThreads));
  EXPECT_EQ(pool.lentCount(), 0u);
  EXPECT_EQ(pool.idleCount(), static_cast<std::size_t>(kThreads));
  PooledSession* again = pool.acquireSession();  // an idle one, already logged in
  EXPECT_TRUE(std::set<PooledSession*>(lent.begin(), lent.end()).count(again));
  again->release();
}

// A worker as the load test builds it: database activated before the release, one script.
class ScriptWorker : public ThreadWithDatabase {
 public:
  ScriptWorker(SessionPool& pool, std::string alias, std::shared_future<void> go,
               std::atomic<int>& results, std::atomic<int>& errors)
      : ThreadWithDatabase(ThreadPriority::kNormal, pool, std::move(alias)),
        go_(std::move(go)),
        results_(results),
        errors_(errors) {}

 protected:
  // The alias is opened before the wait, so a worker with an unknown alias counts its error and
  // ends without needing the release; the others query only after it.
  void innerExecute() override {
    try {
      database().setActive(true);
      go_.wait();
      Query q;
      q.setDatabase(&database());
      q.setSql("SELECT 2 AS result FROM #Dummy");
      q.open();
      if (q.fieldByName("result").asFloat() == 2.0) ++results_;
      q.close();
      session().closeInactiveFolders();
      session().closeInactiveTables();
    } catch (const DatabaseError&) {
      ++errors_;
      terminate();
    }
  }

 private:
  std::shared_future<void> go_;
  // Both counters belong to the test and are shared by its workers, so the test must wait for the
  // workers before the counters go out of scope.
  std::atomic<int>& results_;
  std::atomic<int>& errors_;
};

TEST_F(ClientQxdb, HundredWorkersRunAndAreWaitedFor) {
  constexpr int kWorkers = 100;
  pool.setActive(true);
  std::promise<void> go;
  // A shared future lets each worker keep its own copy and wait on the one promise.
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> results{0};
  std::atomic<int> errors{0};
  std::vector<ThreadHandle> handles;
  std::vector<ThreadHandle> failing;
  for (int i = 0; i < kWorkers; ++i) {
    // True for i = 9, 19, up to 99: ten of the hundred workers, which leaves ninety results
    // expected.
    const bool bad = i % 10 == 9;  // no such alias: ends before the release
    ThreadWithDatabase::createAndPrepare<ScriptWorker>(
        [&](ScriptWorker& w) {
          handles.push_back(w.handle());
          if (bad) failing.push_back(w.handle());
        },
        pool, bad ? "Missing" : "Bench", released, results, errors);
  }
  // Waited for before set_value(), which shows that the failing workers end without the release.
  ASSERT_TRUE(ThreadHandle::waitForAll(failing));
  go.set_value();
  ASSERT_TRUE(ThreadHandle::waitForAll(handles));
  EXPECT_EQ(results.load(), kWorkers - static_cast<int>(failing.size()));
  EXPECT_EQ(errors.load(), static_cast<int>(failing.size()));
  EXPECT_EQ(pool.lentCount(), 0u);
}

TEST_F(ClientQxdb, PreparationFailsWhenNoSessionCanBeLent) {
  pool.setPassword("not the password");
  // Activating the pool with a wrong password does not throw; the login is tried when a session is
  // borrowed, and its error reaches the caller of create().
  pool.setActive(true);
  std::promise<void> go;
  std::atomic<int> results{0};
  std::atomic<int> errors{0};
  EXPECT_EQ(errorCodeOf([&] {
              ThreadWithDatabase::create<ScriptWorker>(pool, "Bench", go.get_future().share(),
                                                       results, errors);
            }),
            err::kInvalidUserPassword);
  // The counter stays at zero because innerExecute, which would count the error, never ran.
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(pool.lentCount(), 0u);
}

TEST(ClientQxdbLimits, SessionBeyondTheServerLimitIsRefusedWithItsCode) {
  qxtestsupport::QxdbOptions options;
  // Needs a server of its own, as the suite's must accept over a hundred sessions.
  options.maxSessions = 1;
  qxtestsupport::QxdbServer server(options);
  Transport transport;
  transport.setConnectionFactory(qxfamilies::qxdb::openConnection);
  transport.setServerName("@127.0.0.1");
  transport.setPort(server.port());
  RemoteServerEngine engine;
  engine.setTransport(&transport);
  Session first, second;
  for (Session* s : {&first, &second}) {
    s->setServerEngine(&engine);
    s->setUserName("Administrator");
    s->setPassword(server.adminPassword());
  }
  first.setActive(true);
  // The first session stays active here and holds the only place.
  EXPECT_EQ(errorCodeOf([&] { second.setActive(true); }), err::kTooManySessions);
  EXPECT_FALSE(second.active());
}

// Refused logins, unknown aliases, the drop of a missing table, a server killed, hung or stopped:
// the contract of every family (families/tests/connection_contract_test.cpp).

}  // namespace
}  // namespace qxclient

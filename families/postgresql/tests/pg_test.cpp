// The client library against a private PostgreSQL cluster: what is particular to PostgreSQL
// (what every family does alike is the contract, families/tests/): the alias list, statements
// and their typed results, syntax errors' positions, the conflict codes, transactions, a role
// without CREATE, the label as application_name, pooled sessions (a hundred at once) and a wake
// of the waiting thread.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "client/client_errors.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/net_idle.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/tests/error_code_of.h"
#include "client/transport.h"
#include "families/postgresql/pg_connection.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"
#include "tests/support/pg_cluster.h"

namespace qxclient {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

namespace err = qxproto::err;
using testing::errorCodeOf;

// Bound of every wait on another thread: far above what a healthy run needs on a loaded machine.
constexpr auto kBound = std::chrono::seconds(60);

constexpr const char* kTester = "tester";
constexpr const char* kTesterPassword = "Tester-Pw-2";
constexpr const char* kReader = "reader";
constexpr const char* kReaderPassword = "Reader-Pw-3";
constexpr const char* kCrowd = "crowd";  // the hundred pooled sessions' role, used by no other test
constexpr const char* kCrowdPassword = "Crowd-Pw-4";

void prepareCluster(qxtestsupport::PgCluster& c) {
  for (const char* db : {"bench", "archive", "closed"}) c.createDatabase(db);
  c.psql(std::string("CREATE ROLE ") + kTester + " LOGIN PASSWORD '" + kTesterPassword + "'");
  c.psql(std::string("CREATE ROLE ") + kReader + " LOGIN PASSWORD '" + kReaderPassword + "'");
  c.psql(std::string("CREATE ROLE ") + kCrowd + " LOGIN PASSWORD '" + kCrowdPassword + "'");
  c.psql("REVOKE CONNECT ON DATABASE closed FROM PUBLIC");
  c.psql(std::string("GRANT CREATE ON SCHEMA public TO ") + kTester, "bench");
}

// A client stack as the tool builds it, pointed at a PostgreSQL server.
struct Client {
  Client(const std::string& address, std::uint16_t port, const std::string& user,
         const std::string& password) {
    transport.setConnectionFactory(openPgConnection);
    transport.setServerName("TellmarkQX@" + address);
    transport.setPort(port);
    transport.setTimeout(20000);
    transport.setHeartbeatInterval(2000);
    transport.setLostConnectionTimeout(10000);
    engine.setTransport(&transport);
    session.setServerEngine(&engine);
    session.setUserName(user);
    session.setPassword(password);
    database.setSession(&session);
    database.setAliasName("bench");
  }

  // Runs `sql` with `timeoutMs` on the database; returns its result set.
  qxproto::ResultSet run(const std::string& sql, std::int32_t timeoutMs = 0) {
    Query q;
    q.setDatabase(&database);
    q.setSql(sql);
    q.setTimeout(timeoutMs);
    q.open();
    return q.resultSet();
  }

  Transport transport;
  RemoteServerEngine engine;
  Session session;
  Database database;
};

// One cluster for the suite: initdb is the slow part.
class ClientPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qxtestsupport::PgClusterOptions options;
    options.settings = {"max_connections=150"};  // a hundred workers and then some
    cluster_ = new qxtestsupport::PgCluster(options);
    prepareCluster(*cluster_);
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  static std::unique_ptr<Client> client(const std::string& user = kTester,
                                        const std::string& password = kTesterPassword) {
    return std::make_unique<Client>(cluster_->host(), cluster_->port(), user, password);
  }

  static qxtestsupport::PgCluster* cluster_;
};
qxtestsupport::PgCluster* ClientPg::cluster_ = nullptr;

TEST_F(ClientPg, LoginListsTheDatabasesTheRoleMayConnectTo) {
  auto c = client();
  c->session.setActive(true);
  std::vector<std::string> aliases{"old"};
  c->session.getAliasNames(aliases);
  // Not the templates, not `closed` (no CONNECT for the role), in name order.
  EXPECT_EQ(aliases, (std::vector<std::string>{"archive", "bench", "postgres"}));
  auto admin = client(cluster_->user(), cluster_->password());
  admin->session.setActive(true);
  admin->session.getAliasNames(aliases);
  EXPECT_EQ(aliases, (std::vector<std::string>{"archive", "bench", "closed", "postgres"}));
}

TEST_F(ClientPg, ExecuteReturnsTheLastRowsWithTheirTypes) {
  auto c = client();
  c->session.setActive(true);
  const auto rs = c->run(
      "SELECT 1 AS first;\r\n"
      "SELECT 1.5::float8 AS f, 2::int8 AS i, 'x'::varchar AS t, true AS b,\r\n"
      "       timestamptz '1970-01-02 00:00:01.25+00' AS ts, NULL::int AS n, 1.25::numeric AS "
      "num;\r\n"
      "CREATE TEMP TABLE after_the_rows (x int);");
  ASSERT_EQ(rs.columns.size(), 7u);
  EXPECT_EQ(rs.columns[0], (qxproto::Column{"f", qxproto::ValueType::kDouble}));
  EXPECT_EQ(rs.columns[4], (qxproto::Column{"ts", qxproto::ValueType::kTimestamp}));
  ASSERT_EQ(rs.rows.size(), 1u);
  const std::vector<qxproto::Value> expected{
      1.5, std::int64_t{2}, "x", true, qxproto::Timestamp{86401250000}, qxproto::Value{}, 1.25};
  EXPECT_EQ(rs.rows[0], expected);

  Query q;  // through the field the worker reads
  q.setDatabase(&c->database);
  q.setSql("SELECT -0.5::float8 AS result");
  q.open();
  EXPECT_DOUBLE_EQ(q.fieldByName("RESULT").asFloat(), -0.5);
}

TEST_F(ClientPg, EachStatementCommitsOnItsOwnAndADoBlockMayCommit) {
  auto c = client();
  c->session.setActive(true);
  c->run(
      "DROP TABLE IF EXISTS per_statement;\n"
      "CREATE TABLE per_statement (x int);\n"
      "INSERT INTO per_statement VALUES (1);\n"
      "DO $$ BEGIN INSERT INTO per_statement VALUES (2); COMMIT; INSERT INTO per_statement VALUES "
      "(3); END $$;");
  std::string message;
  try {
    c->run(
        "INSERT INTO per_statement VALUES (4);\nSELECT 1 / (SELECT count(*) - 4 FROM "
        "per_statement) AS result");
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.errorCode(), err::kSqlDivisionByZero);
    message = e.what();
  }
  EXPECT_NE(message.find("SQLSTATE 22012"), std::string::npos) << message;
  // The statement before the failing one stays committed, as on qxdb.
  EXPECT_EQ(cluster_->psql("SELECT count(*) FROM per_statement", "bench"), "4\n");
  c->database.deleteTable("per_statement");
}

TEST_F(ClientPg, SyntaxErrorNamesTheLineAndColumnOfTheScript) {
  auto c = client();
  c->session.setActive(true);
  std::string message;
  EXPECT_EQ(errorCodeOf([&] {
              try {
                c->run("SELECT 1;\nSELECT 2;\n  SELEC 3;");
              } catch (const DatabaseError& e) {
                message = e.what();
                throw;
              }
            }),
            err::kSqlSyntax);
  EXPECT_NE(message.find("line 3, column 3"), std::string::npos) << message;
  EXPECT_NE(message.find("SQLSTATE 42601"), std::string::npos) << message;
}

TEST_F(ClientPg, TransactionsCommitRollBackAndReportAFailedOne) {
  auto c = client();
  c->session.setActive(true);
  c->run("DROP TABLE IF EXISTS txn; CREATE TABLE txn (x int)");
  c->database.startTransaction();
  c->run("INSERT INTO txn VALUES (1)");
  c->database.rollback();
  c->database.startTransaction();
  c->run("INSERT INTO txn VALUES (2)", 10000);
  c->database.commit();
  EXPECT_EQ(cluster_->psql("SELECT string_agg(x::text, ',') FROM txn", "bench"), "2\n");

  c->database.startTransaction();
  EXPECT_EQ(errorCodeOf([&] { c->run("INSERT INTO txn VALUES ('not a number')"); }), err::kSqlType);
  EXPECT_EQ(errorCodeOf([&] { c->database.commit(); }), err::kSqlTransaction);
  EXPECT_EQ(c->run("SELECT count(*) AS n FROM txn").rows[0][0], qxproto::Value(std::int64_t{1}));
  c->database.deleteTable("txn");
}

// A conflict the load test counts, provoked by a second session holding something.
struct Conflict {
  const char* name;
  const char* holder;  // run by the second session inside its open transaction
  const char* victim;  // run by the first session with the time-out below
  std::int32_t timeoutMs;
  int code;
};

class ClientPgConflict : public ClientPg, public ::testing::WithParamInterface<Conflict> {};

TEST_P(ClientPgConflict, MapsToTheCodeTheLoadTestCounts) {
  auto setup = client();
  setup->session.setActive(true);
  setup->run(
      "DROP TABLE IF EXISTS contested; CREATE TABLE contested (id int PRIMARY KEY, v int);"
      "INSERT INTO contested VALUES (1, 0), (2, 0)");
  auto holder = client();
  holder->session.setActive(true);
  holder->database.startTransaction();
  if (*GetParam().holder) holder->run(GetParam().holder);

  auto victim = client();
  victim->session.setActive(true);
  std::string message;
  try {
    victim->run(GetParam().victim, GetParam().timeoutMs);
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.errorCode(), GetParam().code) << e.what();
    message = e.what();
  }
  EXPECT_NE(message.find("SQLSTATE"), std::string::npos) << message;
  holder->database.rollback();
  // The victim's session goes on, and its time-out no longer applies.
  EXPECT_EQ(victim->run("SELECT pg_sleep(0.4), 7 AS result", 0).rows[0][1], qxproto::Value(7));
  setup->database.deleteTable("contested");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientPgConflict,
    ::testing::Values(Conflict{"StatementTimeout", "", "SELECT pg_sleep(30)", 300, err::kTimeout},
                      Conflict{"LockTimeoutOnATable", "LOCK TABLE contested",
                               "UPDATE contested SET v = 1", 300, err::kLockTimeout},
                      Conflict{"LockTimeoutLaterInAScript",
                               "UPDATE contested SET v = 2 WHERE id = 2",
                               "UPDATE contested SET v = 1 WHERE id = 1; SELECT pg_sleep(0.2); "
                               "UPDATE contested SET v = 1 WHERE id = 2",
                               300, err::kLockTimeout},
                      Conflict{"NoWait", "SELECT * FROM contested WHERE id = 1 FOR UPDATE",
                               "SELECT * FROM contested WHERE id = 1 FOR UPDATE NOWAIT", 0,
                               err::kLockTimeout}),
    qxtestsupport::CaseName());

TEST_F(ClientPg, DeadlockIsReportedToOneOfTheTwo) {
  auto setup = client();
  setup->session.setActive(true);
  setup->run(
      "DROP TABLE IF EXISTS crossed; CREATE TABLE crossed (id int PRIMARY KEY, v int);"
      "INSERT INTO crossed VALUES (1, 0), (2, 0)");
  auto a = client();
  auto b = client();
  for (Client* c : {a.get(), b.get()}) {
    c->session.setActive(true);
    c->database.startTransaction();
  }
  a->run("UPDATE crossed SET v = 1 WHERE id = 1");
  b->run("UPDATE crossed SET v = 2 WHERE id = 2");
  auto first = std::async(std::launch::async, [&] {
    return errorCodeOf([&] { a->run("UPDATE crossed SET v = 1 WHERE id = 2", 20000); });
  });
  // b closes the cycle; the server's deadlock check picks one victim, the other then proceeds.
  const int second = errorCodeOf([&] { b->run("UPDATE crossed SET v = 2 WHERE id = 1", 20000); });
  if (second == err::kDeadlock) b->database.rollback();
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  const int firstCode = first.get();
  EXPECT_EQ((firstCode == err::kDeadlock) + (second == err::kDeadlock), 1)
      << "codes " << firstCode << " and " << second;
  EXPECT_EQ(firstCode + second, err::kDeadlock);
  a->database.rollback();
  b->database.rollback();
  setup->database.deleteTable("crossed");
}

TEST_F(ClientPg, SerializationFailureCountsAsARecordLocked) {
  auto setup = client();
  setup->session.setActive(true);
  setup->run(
      "DROP TABLE IF EXISTS snap; CREATE TABLE snap (id int PRIMARY KEY, v int); INSERT INTO snap "
      "VALUES (1, 0)");
  auto a = client();
  a->session.setActive(true);
  a->database.startTransaction();
  a->run("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ; SELECT * FROM snap");
  setup->run("UPDATE snap SET v = 5 WHERE id = 1");  // commits after a's snapshot
  EXPECT_EQ(errorCodeOf([&] { a->run("UPDATE snap SET v = 6 WHERE id = 1"); }), err::kRecordLocked);
  a->database.rollback();
  setup->database.deleteTable("snap");
}

TEST_F(ClientPg, UnknownOrClosedDatabaseFailsCleanlyAndTheSessionGoesOn) {
  auto c = client();
  c->session.setActive(true);
  // A database closed to the role, and a template (an unknown one: the contract).
  for (const char* alias : {"closed", "template0"}) {
    c->database.setAliasName(alias);
    EXPECT_NE(errorCodeOf([&] { c->database.setActive(true); }), 0) << '"' << alias << '"';
    EXPECT_FALSE(c->database.active());
  }
  std::vector<std::string> aliases;
  c->session.getAliasNames(aliases);  // the failed opens gave up the login's server connection
  EXPECT_EQ(aliases.size(), 3u);
  c->database.setAliasName("archive");
  EXPECT_EQ(c->run("SELECT current_database() AS db").rows[0][0], qxproto::Value("archive"));
}

TEST_F(ClientPg, RoleWithoutCreateRightsGetsTheServersReason) {
  auto c = client(kReader, kReaderPassword);
  c->session.setActive(true);
  std::string message;
  try {
    c->run("CREATE TABLE SpeedTest (customerID serial NOT NULL PRIMARY KEY)");
    ADD_FAILURE() << "created";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.errorCode(), qxclient::err::kServerError);
    message = e.what();
  }
  EXPECT_NE(message.find("SQLSTATE 42501"), std::string::npos) << message;
  EXPECT_NE(message.find("permission denied"), std::string::npos) << message;
  EXPECT_EQ(c->run("SELECT 1 AS result").rows.size(), 1u);
}

// The label is the application_name of the database connections opened after it, so a sampler
// of pg_stat_activity finds each worker by it; PostgreSQL keeps no time accounts of ours.
TEST_F(ClientPg, LabelIsTheApplicationNameOfTheNextDatabaseConnection) {
  auto c = client();
  c->session.setActive(true);
  auto name = [&] { return c->run("SELECT current_setting('application_name') AS n").rows; };
  EXPECT_EQ(name().at(0).at(0), qxproto::Value(std::string("qxtest")));
  c->database.setActive(false);
  c->session.connection().setLabel("qxtest L3 S2 C1");
  EXPECT_EQ(name().at(0).at(0), qxproto::Value(std::string("qxtest L3 S2 C1")));
  EXPECT_EQ(errorCodeOf([&] { c->session.connection().readTimes(true); }),
            qxclient::err::kInvalidState);
}

TEST_F(ClientPg, PooledSessionsKeepTheirDatabaseConnection) {
  Client c(cluster_->host(), cluster_->port(), kTester, kTesterPassword);
  SessionPool pool;
  pool.setServerEngine(&c.engine);
  pool.setUserName(kTester);
  pool.setPassword(kTesterPassword);
  pool.setActive(true);
  std::vector<qxproto::Value> backends;
  for (int round = 0; round < 3; ++round) {
    PooledSession* p = pool.acquireSession();
    {
      Database db;
      db.setSession(&p->session());
      db.setAliasName("bench");
      Query q;
      q.setDatabase(&db);
      q.setSql("SELECT pg_backend_pid() AS pid");
      q.open();
      backends.push_back(q.resultSet().rows.at(0).at(0));
      p->session().closeInactiveFolders();
      p->session().closeInactiveTables();
    }
    p->release();
  }
  // However often the session is lent, the same server connection serves its database.
  EXPECT_EQ(backends[1], backends[0]);
  EXPECT_EQ(backends[2], backends[0]);
}

TEST_F(ClientPg, AHundredPooledSessionsAtOnceHoldAServerConnectionEach) {
  constexpr int kThreads = 100;
  Client c(cluster_->host(), cluster_->port(), kCrowd, kCrowdPassword);
  SessionPool pool;
  pool.setServerEngine(&c.engine);
  pool.setUserName(kCrowd);
  pool.setPassword(kCrowdPassword);
  pool.setActive(true);
  std::barrier holding(kThreads + 1);  // the workers and this thread, which counts
  std::vector<std::future<int>> done;
  for (int i = 0; i < kThreads; ++i) {
    done.push_back(std::async(std::launch::async, [&] {
      int code = 0;
      try {
        PooledSession* p = pool.acquireSession();
        {
          Database db;
          db.setSession(&p->session());
          db.setAliasName("bench");
          Query q;
          q.setDatabase(&db);
          q.setSql("SELECT 1 AS result");
          q.open();
          holding.arrive_and_wait();  // every session holds its database now
          holding.arrive_and_wait();  // counted
        }
        p->release();
      } catch (const DatabaseError& e) {
        code = e.errorCode();
        holding.arrive_and_drop();  // failed before the first meeting: out of both
      }
      return code;
    }));
  }
  holding.arrive_and_wait();
  const std::string connections = cluster_->psql(
      std::string("SELECT count(*) FROM pg_stat_activity WHERE usename = '") + kCrowd + "'");
  holding.arrive_and_wait();
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
  }
  EXPECT_EQ(connections, std::to_string(kThreads) + "\n");
  EXPECT_EQ(pool.lentCount(), 0u);
}

TEST_F(ClientPg, WakingTheWaitingThreadEndsItsSliceEarly) {
  auto c = client();
  c->transport.setOverlappedClient(true);
  c->session.setActive(true);
  std::atomic<int> calls{0};
  std::atomic<bool> done{false};
  setNetIdle([&](void*, std::uint32_t) { ++calls; }, 600000, kWakeOnSentMessage);
  // The slice outlasts the statement: only a wake can make the hook run.
  const auto waiter = std::this_thread::get_id();
  std::thread waker([&] {
    while (calls.load() == 0 && !done.load()) {
      wakeNetWait(waiter);  // a no-op until the waiter is inside its network wait
      std::this_thread::yield();
    }
  });
  c->run("SELECT pg_sleep(0.5)");
  done = true;
  waker.join();
  setNetIdle({}, 4294967295u, kWakeOnSentMessage);
  EXPECT_GE(calls.load(), 1);
}

}  // namespace
}  // namespace qxclient

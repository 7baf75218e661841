// The client library over the MariaDB connection, against a private MariaDB server: what is
// particular to MariaDB (what every family does alike is the contract, families/tests/): the
// alias list and the version, statements and their typed results (every result set drained),
// the error and conflict codes, transactions, a user without CREATE, pooled sessions and the TLS
// modes against a server without TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "client/client_errors.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/tests/error_code_of.h"
#include "client/transport.h"
#include "families/mariadb/mariadb_connection.h"
#include "families/mariadb/mariadb_errors.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"
#include "tests/support/mariadb_server.h"

namespace qxmariadb {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

namespace err = qxproto::err;
using qxclient::Database;
using qxclient::DatabaseError;
using qxclient::Query;
using qxclient::testing::errorCodeOf;

// Bound of every wait on another thread: far above what a healthy run needs on a loaded machine.
constexpr auto kBound = std::chrono::seconds(60);

// tester may do everything in two of the databases; reader may only SELECT, in one of them.
constexpr const char* kTester = "tester";
constexpr const char* kTesterPassword = "Tester-Pw-2";
constexpr const char* kReader = "reader";
constexpr const char* kReaderPassword = "Reader-Pw-3";

// `closed` is granted to neither user, so that tests have a database that exists but that only the
// server's own administrator can list.
void prepareServer(qxtestsupport::MariaDbServer& s) {
  for (const char* db : {"bench", "archive", "closed"}) s.createDatabase(db);
  s.sql(std::string("CREATE USER '") + kTester + "'@'%' IDENTIFIED BY '" + kTesterPassword +
        "'; GRANT ALL ON bench.* TO '" + kTester + "'@'%'; GRANT ALL ON archive.* TO '" + kTester +
        "'@'%'; CREATE USER '" + kReader + "'@'%' IDENTIFIED BY '" + kReaderPassword +
        "'; GRANT SELECT ON bench.* TO '" + kReader + "'@'%'");
}

// A client stack as the tool builds it, its transport opening MariaDB connections.
struct Client {
  // Wires the stack from the bottom up: transport into engine, engine into session, session into
  // database. The tests activate the session themselves.
  Client(const std::string& address, std::uint16_t port, const std::string& user,
         const std::string& password) {
    transport.setConnectionFactory(openMariaDbConnection);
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

  // Uses a new Query for each call, so no time-out set for one call is left in the object for the
  // next. A server error leaves open() as a DatabaseError, which the tests catch.
  qxproto::ResultSet run(const std::string& sql, std::int32_t timeoutMs = 0) {
    Query q;
    q.setDatabase(&database);
    q.setSql(sql);
    q.setTimeout(timeoutMs);
    q.open();
    return q.resultSet();
  }

  // Each object is given a pointer to the one declared above it. Members are destroyed in reverse
  // order, so the user of a pointer goes before what it points to; keep this order.
  qxclient::Transport transport;
  qxclient::RemoteServerEngine engine;
  qxclient::Session session;
  Database database;
};

// One server for the suite: the install is the slow part.
class MariaDb : public ::testing::Test {
 protected:
  // MariaDbConflict inherits this, and gtest runs it once for each suite, so the conflict cases
  // get a server of their own. Tests within a suite share tables, hence their DROP TABLE IF
  // EXISTS.
  static void SetUpTestSuite() {
    server_ = new qxtestsupport::MariaDbServer();
    prepareServer(*server_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::unique_ptr<Client> client(const std::string& user = kTester,
                                        const std::string& password = kTesterPassword) {
    return std::make_unique<Client>(server_->host(), server_->port(), user, password);
  }
  static qxtestsupport::MariaDbServer* server_;
};
qxtestsupport::MariaDbServer* MariaDb::server_ = nullptr;

TEST_F(MariaDb, LoginListsTheDatabasesTheUserMayUseAndTheVersion) {
  auto c = client();
  c->session.setActive(true);
  // Starts with a stale entry to show that getAliasNames replaces the list instead of adding to
  // it.
  std::vector<std::string> aliases{"old"};
  c->session.getAliasNames(aliases);
  // Not `closed` (no privilege there), not the server's own schemas, in name order.
  EXPECT_EQ(aliases, (std::vector<std::string>{"archive", "bench"}));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(c->session.connection().serverVersion().rfind("MariaDB 10.", 0), 0u)
      << c->session.connection().serverVersion();
  // The administrator sees `closed` too, which shows that it is missing from the first list for
  // want of a privilege and not because it does not exist.
  auto admin = client(server_->user(), server_->password());
  admin->session.setActive(true);
  admin->session.getAliasNames(aliases);
  EXPECT_EQ(aliases, (std::vector<std::string>{"archive", "bench", "closed"}));
}

TEST_F(MariaDb, ExecuteReturnsTheLastRowsWithTheirTypesAndDrainsEveryResult) {
  auto c = client();
  c->session.setActive(true);
  // Three statements: the rows of the second must replace those of the first, and the third, which
  // yields no rows, must not wipe them out.
  const auto rs = c->run(
      "SELECT 1 AS first;\r\n"
      "SELECT CAST(1.5 AS DOUBLE) AS f, 2 AS i, 'x' AS t, TIMESTAMP'1970-01-02 00:00:01.25' AS "
      "ts,\r\n"
      "       NULL AS n, CAST(1.25 AS DECIMAL(5,2)) AS num;\r\n"
      "CREATE TEMPORARY TABLE after_the_rows (x int);");
  ASSERT_EQ(rs.columns.size(), 6u);
  EXPECT_EQ(rs.columns[0], (qxproto::Column{"f", qxproto::ValueType::kDouble}));
  EXPECT_EQ(rs.columns[3], (qxproto::Column{"ts", qxproto::ValueType::kTimestamp}));
  ASSERT_EQ(rs.rows.size(), 1u);
  // The timestamp is one day and 1.25 s after 1970 began: 86400 s + 1.25 s = 86401250000
  // microseconds. 1.5 and 1.25 are exact in binary, so comparing doubles for equality is sound
  // here.
  const std::vector<qxproto::Value> expected{
      1.5, std::int64_t{2}, "x", qxproto::Timestamp{86401250000}, qxproto::Value{}, 1.25};
  EXPECT_EQ(rs.rows[0], expected);

  // A block whose last statement is a SELECT leaves a status after its rows: drained, the next
  // request runs.
  const auto block =
      c->run("BEGIN NOT ATOMIC DECLARE v INT DEFAULT 6; SET v = v + 1; SELECT v AS result; END");
  EXPECT_EQ(block.rows.at(0).at(0), qxproto::Value(7));
  Query q;  // through the field the worker reads
  q.setDatabase(&c->database);
  q.setSql("SELECT -0.5e0 AS result");
  q.open();
  // The column is named "result" and asked for as "RESULT": the lookup must ignore case.
  EXPECT_DOUBLE_EQ(q.fieldByName("RESULT").asFloat(), -0.5);
}

TEST_F(MariaDb, EachStatementCommitsOnItsOwnAndAFailureKeepsWhatCameBefore) {
  auto c = client();
  c->session.setActive(true);
  // Leaves three rows: one from the single INSERT and two from the block.
  c->run(
      "DROP TABLE IF EXISTS per_statement;\n"
      "CREATE TABLE per_statement (x int);\n"
      "INSERT INTO per_statement VALUES (1);\n"
      "BEGIN NOT ATOMIC INSERT INTO per_statement VALUES (2); INSERT INTO per_statement VALUES "
      "(3); END;");
  std::string message;
  try {
    // The 4 is stored before 'x' fails as an int, which makes the expected count 3 + 1 = 4.
    c->run("INSERT INTO per_statement VALUES (4);\nINSERT INTO per_statement VALUES ('x');");
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.errorCode(), err::kSqlType);
    message = e.what();
  }
  EXPECT_NE(message.find("1366"), std::string::npos) << message;
  // Counted outside the client's own session, so that only committed rows show.
  EXPECT_EQ(server_->sql("SELECT count(*) FROM per_statement", "bench"), "4\n");
  c->database.deleteTable("per_statement");
}

TEST_F(MariaDb, ErrorsCarryTheirCodeAndTheServersNumber) {
  auto c = client();
  c->session.setActive(true);
  // `code` is what callers branch on, `number` the server's own number, which must stay in the
  // text even where a code is mapped. The first and third rows fail in their second statement, so
  // an error after a success has to surface too. 1644 has no mapped code and gets the general one.
  struct Case {
    const char* sql;
    int code;
    const char* number;
  } cases[] = {
      {"SELECT 1;\nSELEC 2", err::kSqlSyntax, "1064"},
      {"SELECT * FROM no_such_table", err::kSqlUnknownName, "1146"},
      {"CREATE TABLE twice (x int); CREATE TABLE twice (x int)", err::kSqlTableExists, "1050"},
      {"SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'raised', MYSQL_ERRNO = 1644",
       kMariaDbServerError, "1644"},
  };
  for (const Case& k : cases) {
    std::string message;
    try {
      c->run(k.sql);
      ADD_FAILURE() << k.sql;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.errorCode(), k.code) << e.what();
      message = e.what();
    }
    EXPECT_NE(message.find(k.number), std::string::npos) << message;
    // After each failure the same session must answer again, which it could not if results of the
    // failed script were still unread.
    EXPECT_EQ(c->run("SELECT 1 AS ok").rows.size(), 1u) << "after " << k.sql;
  }
  // The first CREATE of the failing script took effect, so the table is there to delete.
  c->database.deleteTable("twice");
}

TEST_F(MariaDb, TransactionsCommitRollBackAndReportAFailedOne) {
  auto c = client();
  c->session.setActive(true);
  c->run("DROP TABLE IF EXISTS txn; CREATE TABLE txn (x int)");
  // Row 1 is rolled back and row 2 committed, so group_concat gives just "2". The second insert
  // runs with a time-out, which must not disturb the open transaction.
  c->database.startTransaction();
  c->run("INSERT INTO txn VALUES (1)");
  c->database.rollback();
  c->database.startTransaction();
  c->run("INSERT INTO txn VALUES (2)", 10000);
  c->database.commit();
  EXPECT_EQ(server_->sql("SELECT group_concat(x) FROM txn", "bench"), "2\n");

  c->database.startTransaction();
  c->run("INSERT INTO txn VALUES (3)");
  // The failed statement spoils the whole transaction: commit() must then raise an error instead
  // of keeping row 3, and the count stays at 1, the row committed earlier.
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

class MariaDbConflict : public MariaDb, public ::testing::WithParamInterface<Conflict> {};

// The setup runs outside a transaction and is committed before the holder starts, so the only
// locks the victim can meet are the holder's.
TEST_P(MariaDbConflict, MapsToTheCodeTheLoadTestCounts) {
  auto setup = client();
  setup->session.setActive(true);
  setup->run(
      "DROP TABLE IF EXISTS contested; CREATE TABLE contested (id int PRIMARY KEY, v int);"
      "INSERT INTO contested VALUES (1, 0), (2, 0)");
  auto holder = client();
  holder->session.setActive(true);
  holder->database.startTransaction();
  // A case without holder SQL still opens the second session's transaction, but it locks nothing:
  // the victim then fails by its own running time.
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
  EXPECT_NE(message.find("MariaDB"), std::string::npos) << message;
  // Must come before deleteTable below, which would otherwise wait for the holder's open
  // transaction to let go of the table.
  holder->database.rollback();
  // The victim's session goes on, and its time-out no longer applies.
  EXPECT_EQ(victim->run("SELECT SLEEP(0.4), 7 AS result", 0).rows[0][1], qxproto::Value(7));
  setup->database.deleteTable("contested");
}

// The first two cases run far past 300 ms, one asleep and one busy in a loop. In
// LockTimeoutLaterInAScript the victim updates row 1, sleeps 0.2 s of its 1 s and only then meets
// the lock on row 2; that must still count as a lock time-out, not a plain one. NOWAIT fails at
// once, with no time-out set.
INSTANTIATE_TEST_SUITE_P(
    Cases, MariaDbConflict,
    ::testing::Values(
        Conflict{"StatementTimeout", "", "SELECT 1; SELECT SLEEP(30)", 300, err::kTimeout},
        Conflict{"StatementTimeoutInABlock", "",
                 "BEGIN NOT ATOMIC DECLARE c INT DEFAULT 0; WHILE c < 100000000 DO SET c = c + 1; "
                 "END WHILE; END",
                 300, err::kTimeout},
        Conflict{"LockTimeout", "SELECT * FROM contested WHERE id = 1 FOR UPDATE",
                 "UPDATE contested SET v = 1 WHERE id = 1", 1000, err::kLockTimeout},
        Conflict{"LockTimeoutLaterInAScript", "UPDATE contested SET v = 2 WHERE id = 2",
                 "UPDATE contested SET v = 1 WHERE id = 1; DO SLEEP(0.2); "
                 "UPDATE contested SET v = 1 WHERE id = 2",
                 1000, err::kLockTimeout},
        Conflict{"NoWait", "SELECT * FROM contested WHERE id = 1 FOR UPDATE",
                 "SELECT * FROM contested WHERE id = 1 FOR UPDATE NOWAIT", 0, err::kLockTimeout}),
    qxtestsupport::CaseName());

TEST_F(MariaDb, DeadlockIsReportedToOneOfTheTwo) {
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
  // Each session locks a different row, so neither waits yet; the cycle needs each to ask for the
  // other's row next.
  a->run("UPDATE crossed SET v = 1 WHERE id = 1");
  b->run("UPDATE crossed SET v = 2 WHERE id = 2");
  // Runs on another thread because it blocks on b's row until the deadlock is resolved.
  auto first = std::async(std::launch::async, [&] {
    return errorCodeOf([&] { a->run("UPDATE crossed SET v = 1 WHERE id = 2", 20000); });
  });
  // Wait (bounded) until a waits for b's row, so that b closes the cycle.
  for (auto until = std::chrono::steady_clock::now() + kBound;
       server_->sql("SELECT count(*) FROM information_schema.INNODB_LOCK_WAITS") != "1\n" &&
       std::chrono::steady_clock::now() < until;) {
  }
  // Closes the cycle: b holds row 2 and asks for row 1, which a holds. The server may pick either
  // one as the loser, so both outcomes are accepted.
  const int second = errorCodeOf([&] { b->run("UPDATE crossed SET v = 2 WHERE id = 1", 20000); });
  if (second == err::kDeadlock) b->database.rollback();
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  const int firstCode = first.get();
  // errorCodeOf gives 0 for success, so the sum equals kDeadlock only if one session lost and the
  // other went through; two losers would give twice the code.
  EXPECT_EQ(firstCode + second, err::kDeadlock) << "codes " << firstCode << " and " << second;
  a->database.rollback();
  b->database.rollback();
  setup->database.deleteTable("crossed");
}

TEST_F(MariaDb, UnknownOrClosedDatabaseFailsCleanlyAndTheSessionGoesOn) {
  auto c = client();
  c->session.setActive(true);
  // A database the user has no privilege in, and the server's own (an unknown one: the contract).
  for (const char* alias : {"closed", "mysql"}) {
    c->database.setAliasName(alias);
    // Any error will do here, as 0 means none was raised.
    EXPECT_NE(errorCodeOf([&] { c->database.setActive(true); }), 0) << '"' << alias << '"';
    EXPECT_FALSE(c->database.active());
  }
  std::vector<std::string> aliases;
  c->session.getAliasNames(aliases);
  // The list is still archive and bench, so the refused openings did not harm the session.
  EXPECT_EQ(aliases.size(), 2u);
  c->database.setAliasName("archive");
  // Asks the server itself which database is current, to show that the new alias really took
  // effect.
  EXPECT_EQ(c->run("SELECT DATABASE() AS db").rows[0][0], qxproto::Value("archive"));
}

TEST_F(MariaDb, UserWithoutCreateRightsGetsTheServersReason) {
  auto c = client(kReader, kReaderPassword);
  c->session.setActive(true);
  std::string message;
  try {
    c->run("CREATE TABLE SpeedTest (customerID int AUTO_INCREMENT NOT NULL PRIMARY KEY)");
    ADD_FAILURE() << "created";
  } catch (const DatabaseError& e) {
    // 1142, a command denied to the user, has no mapped code, so it comes as the general server
    // error with its number in the text.
    EXPECT_EQ(e.errorCode(), kMariaDbServerError);
    message = e.what();
  }
  EXPECT_NE(message.find("1142"), std::string::npos) << message;
  EXPECT_EQ(c->run("SELECT 1 AS result").rows.size(), 1u);
}

TEST_F(MariaDb, PooledSessionsKeepTheirServerConnection) {
  // Supplies only the engine and its transport; its own session stays unused. Declared before the
  // pool, so it outlives the pool that points to its engine.
  Client c(server_->host(), server_->port(), kTester, kTesterPassword);
  qxclient::SessionPool pool;
  pool.setServerEngine(&c.engine);
  pool.setUserName(kTester);
  pool.setPassword(kTesterPassword);
  pool.setActive(true);
  std::vector<qxproto::Value> ids;
  for (int round = 0; round < 3; ++round) {
    qxclient::PooledSession* p = pool.acquireSession();
    {
      // The database and query point to the lent session, so this block ends them before release()
      // gives the session back.
      Database db;
      db.setSession(&p->session());
      // Rounds 0 and 2 use bench and round 1 archive, so the session changes database and back
      // between loans.
      db.setAliasName(round == 1 ? "archive" : "bench");
      Query q;
      q.setDatabase(&db);
      q.setSql("SELECT CONNECTION_ID() AS id");
      q.open();
      ids.push_back(q.resultSet().rows.at(0).at(0));
      p->session().closeInactiveFolders();
      p->session().closeInactiveTables();
    }
    p->release();
  }
  // However often the session is lent, and to whichever database, one server connection.
  EXPECT_EQ(ids[1], ids[0]);
  EXPECT_EQ(ids[2], ids[0]);
}

// The server here has no certificate: prefer goes on without TLS (and the tally says so),
// require and the verifying modes refuse to go on without it.
TEST_F(MariaDb, TlsModesAgainstAServerWithoutTls) {
  for (const auto mode : {qxclient::TlsMode::kDisable, qxclient::TlsMode::kPrefer,
                          qxclient::TlsMode::kRequire, qxclient::TlsMode::kVerifyFull}) {
    SCOPED_TRACE(qxclient::tlsModeName(mode));
    qxclient::ConnectionSettings s;
    s.host = server_->host();
    s.port = server_->port();
    s.timeoutMs = 20000;
    s.tls.mode = mode;
    // The settings share this tally with the connection, so the test can read through `s` what the
    // login recorded.
    s.tlsTally = std::make_shared<qxclient::TlsTally>();
    auto c = openMariaDbConnection(s);
    const int code = errorCodeOf([&] { c->login(kTester, kTesterPassword, nullptr); });
    // Relies on the order of the enumerators: kDisable and kPrefer come before the modes that
    // insist on TLS.
    if (mode <= qxclient::TlsMode::kPrefer) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(s.tlsTally->summary().connections, 1);
      EXPECT_EQ(s.tlsTally->summary().encrypted, 0);
    } else {
      // Written in full because `err` in this file stands for qxproto::err, while the TLS code is
      // one of the client's own.
      EXPECT_EQ(code, qxclient::err::kTls);
    }
  }
}

}  // namespace
}  // namespace qxmariadb

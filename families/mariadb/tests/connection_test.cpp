// The client library over the MariaDB connection, against a private MariaDB server: login right
// and wrong, the alias list, statements and their typed results (every result set drained), the
// conflict codes, dropping and opening tables, bad connection settings, a close from another
// thread (the server's work KILLed), and a server killed or hung during a request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "client/table.h"
#include "client/tests/error_code_of.h"
#include "client/transport.h"
#include "families/mariadb/mariadb_connection.h"
#include "families/mariadb/mariadb_errors.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/qxdb_server.h"

namespace qxmariadb {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

namespace err = qxproto::err;
using qxclient::Database;
using qxclient::DatabaseError;
using qxclient::Query;
using qxclient::testing::errorCodeOf;
using Ms = std::chrono::milliseconds;

// Bound of every wait on another thread: far above what a healthy run needs on a loaded machine.
constexpr auto kBound = std::chrono::seconds(60);
// How soon a failure that needs no time-out must surface (a killed server, a close).
constexpr auto kPrompt = std::chrono::seconds(10);

constexpr const char* kTester = "tester";
constexpr const char* kTesterPassword = "Tester-Pw-2";
constexpr const char* kReader = "reader";
constexpr const char* kReaderPassword = "Reader-Pw-3";

void prepareServer(qxtestsupport::MariaDbServer& s) {
  for (const char* db : {"bench", "archive", "closed"}) s.createDatabase(db);
  s.sql(std::string("CREATE USER '") + kTester + "'@'%' IDENTIFIED BY '" + kTesterPassword +
        "'; GRANT ALL ON bench.* TO '" + kTester + "'@'%'; GRANT ALL ON archive.* TO '" + kTester +
        "'@'%'; CREATE USER '" + kReader + "'@'%' IDENTIFIED BY '" + kReaderPassword +
        "'; GRANT SELECT ON bench.* TO '" + kReader + "'@'%'");
}

// A client stack as the tool builds it, its transport opening MariaDB connections.
struct Client {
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

  qxproto::ResultSet run(const std::string& sql, std::int32_t timeoutMs = 0) {
    Query q;
    q.setDatabase(&database);
    q.setSql(sql);
    q.setTimeout(timeoutMs);
    q.open();
    return q.resultSet();
  }

  qxclient::Transport transport;
  qxclient::RemoteServerEngine engine;
  qxclient::Session session;
  Database database;
};

// One server for the suite: the install is the slow part.
class MariaDb : public ::testing::Test {
 protected:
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
  std::vector<std::string> aliases{"old"};
  c->session.getAliasNames(aliases);
  // Not `closed` (no privilege there), not the server's own schemas, in name order.
  EXPECT_EQ(aliases, (std::vector<std::string>{"archive", "bench"}));
  EXPECT_EQ(c->session.connection().serverVersion().rfind("MariaDB 10.", 0), 0u)
      << c->session.connection().serverVersion();
  auto admin = client(server_->user(), server_->password());
  admin->session.setActive(true);
  admin->session.getAliasNames(aliases);
  EXPECT_EQ(aliases, (std::vector<std::string>{"archive", "bench", "closed"}));
}

struct RefusedLogin {
  const char* name;
  const char* user;
  const char* password;
};

class MariaDbRefusedLogin : public MariaDb, public ::testing::WithParamInterface<RefusedLogin> {};

TEST_P(MariaDbRefusedLogin, FailsOnceWithOneBeepAndTheNextLoginStartsAfresh) {
  auto c = client(GetParam().user, GetParam().password);
  std::atomic<int> beeps{0};
  qxclient::setBeepHook([&] { ++beeps; });
  std::string message;
  try {
    c->session.setActive(true);
    ADD_FAILURE() << "login accepted";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.errorCode(), err::kInvalidUserPassword) << e.what();
    message = e.what();
  }
  qxclient::setBeepHook({});
  EXPECT_EQ(beeps.load(), 1);
  EXPECT_FALSE(c->session.active());
  if (*GetParam().password) {
    EXPECT_EQ(message.find(GetParam().password), std::string::npos) << message;
  }
  EXPECT_NE(message.find("1045"), std::string::npos) << message;
  c->session.setUserName(kTester);
  c->session.setPassword(kTesterPassword);
  c->session.setActive(true);
  EXPECT_TRUE(c->session.active());
}

INSTANTIATE_TEST_SUITE_P(Cases, MariaDbRefusedLogin,
                         ::testing::Values(RefusedLogin{"WrongPassword", kTester, "Not-The-Pw-9"},
                                           RefusedLogin{"UnknownUser", "nobody", "Not-The-Pw-9"},
                                           RefusedLogin{"EmptyPassword", kTester, ""}),
                         qxtestsupport::CaseName());

TEST_F(MariaDb, ExecuteReturnsTheLastRowsWithTheirTypesAndDrainsEveryResult) {
  auto c = client();
  c->session.setActive(true);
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
  EXPECT_DOUBLE_EQ(q.fieldByName("RESULT").asFloat(), -0.5);
}

TEST_F(MariaDb, EachStatementCommitsOnItsOwnAndAFailureKeepsWhatCameBefore) {
  auto c = client();
  c->session.setActive(true);
  c->run(
      "DROP TABLE IF EXISTS per_statement;\n"
      "CREATE TABLE per_statement (x int);\n"
      "INSERT INTO per_statement VALUES (1);\n"
      "BEGIN NOT ATOMIC INSERT INTO per_statement VALUES (2); INSERT INTO per_statement VALUES "
      "(3); END;");
  std::string message;
  try {
    c->run("INSERT INTO per_statement VALUES (4);\nINSERT INTO per_statement VALUES ('x');");
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.errorCode(), err::kSqlType);
    message = e.what();
  }
  EXPECT_NE(message.find("1366"), std::string::npos) << message;
  EXPECT_EQ(server_->sql("SELECT count(*) FROM per_statement", "bench"), "4\n");
  c->database.deleteTable("per_statement");
}

TEST_F(MariaDb, ErrorsCarryTheirCodeAndTheServersNumber) {
  auto c = client();
  c->session.setActive(true);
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
    EXPECT_EQ(c->run("SELECT 1 AS ok").rows.size(), 1u) << "after " << k.sql;
  }
  c->database.deleteTable("twice");
}

TEST_F(MariaDb, TransactionsCommitRollBackAndReportAFailedOne) {
  auto c = client();
  c->session.setActive(true);
  c->run("DROP TABLE IF EXISTS txn; CREATE TABLE txn (x int)");
  c->database.startTransaction();
  c->run("INSERT INTO txn VALUES (1)");
  c->database.rollback();
  c->database.startTransaction();
  c->run("INSERT INTO txn VALUES (2)", 10000);
  c->database.commit();
  EXPECT_EQ(server_->sql("SELECT group_concat(x) FROM txn", "bench"), "2\n");

  c->database.startTransaction();
  c->run("INSERT INTO txn VALUES (3)");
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

TEST_P(MariaDbConflict, MapsToTheCodeTheLoadTestCounts) {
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
  EXPECT_NE(message.find("MariaDB"), std::string::npos) << message;
  holder->database.rollback();
  // The victim's session goes on, and its time-out no longer applies.
  EXPECT_EQ(victim->run("SELECT SLEEP(0.4), 7 AS result", 0).rows[0][1], qxproto::Value(7));
  setup->database.deleteTable("contested");
}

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
  a->run("UPDATE crossed SET v = 1 WHERE id = 1");
  b->run("UPDATE crossed SET v = 2 WHERE id = 2");
  auto first = std::async(std::launch::async, [&] {
    return errorCodeOf([&] { a->run("UPDATE crossed SET v = 1 WHERE id = 2", 20000); });
  });
  // Wait (bounded) until a waits for b's row, so that b closes the cycle.
  for (auto until = std::chrono::steady_clock::now() + kBound;
       server_->sql("SELECT count(*) FROM information_schema.INNODB_LOCK_WAITS") != "1\n" &&
       std::chrono::steady_clock::now() < until;) {
  }
  const int second = errorCodeOf([&] { b->run("UPDATE crossed SET v = 2 WHERE id = 1", 20000); });
  if (second == err::kDeadlock) b->database.rollback();
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  const int firstCode = first.get();
  EXPECT_EQ(firstCode + second, err::kDeadlock) << "codes " << firstCode << " and " << second;
  a->database.rollback();
  b->database.rollback();
  setup->database.deleteTable("crossed");
}

TEST_F(MariaDb, DeleteTableDropsARealTableAndIgnoresAnUnknownOne) {
  auto c = client();
  c->session.setActive(true);
  c->run("CREATE TABLE SpeedTestDrop (customerID int AUTO_INCREMENT NOT NULL PRIMARY KEY)");
  EXPECT_EQ(errorCodeOf([&] { c->database.deleteTable("SpeedTestDrop"); }), 0);
  EXPECT_EQ(server_->sql("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_NAME = "
                         "'SpeedTestDrop'"),
            "0\n");
  EXPECT_EQ(errorCodeOf([&] { c->database.deleteTable("SpeedTestDrop"); }), 0);
  EXPECT_EQ(errorCodeOf([&] { c->database.deleteTable("never created`; DROP TABLE x"); }), 0);
  EXPECT_EQ(errorCodeOf([&] {
              c->session.connection().dropTable(c->database.ensureOpen(), "NeverCreated");
            }),
            err::kNoSuchTable);
}

TEST_F(MariaDb, TableOpensSharedAndAnExclusiveOpenWaitsForNoOne) {
  auto a = client();
  a->session.setActive(true);
  a->run(
      "DROP TABLE IF EXISTS SpeedTestLocking; CREATE TABLE SpeedTestLocking (customerID int "
      "AUTO_INCREMENT NOT NULL PRIMARY KEY, companyName varchar(5))");
  qxclient::Table shared;
  shared.setDatabase(&a->database);
  shared.setTableName("SpeedTestLocking");
  shared.open();
  EXPECT_TRUE(shared.active());

  auto b = client();
  b->session.setActive(true);
  qxclient::Table another;  // a second shared open of the table
  another.setDatabase(&b->database);
  another.setTableName("SpeedTestLocking");
  another.open();
  another.close();
  qxclient::Table exclusive;
  exclusive.setDatabase(&b->database);
  exclusive.setTableName("SpeedTestLocking");
  exclusive.setExclusive(true);
  EXPECT_EQ(errorCodeOf([&] { exclusive.open(); }), err::kRecordLocked);
  shared.close();
  exclusive.open();
  EXPECT_TRUE(exclusive.active());
  EXPECT_EQ(errorCodeOf([&] { shared.open(); }), err::kRecordLocked);
  exclusive.close();

  qxclient::Table missing;
  missing.setDatabase(&a->database);
  missing.setTableName("NoSuchTable");
  EXPECT_EQ(errorCodeOf([&] { missing.open(); }), err::kNoSuchTable);
  a->database.deleteTable("SpeedTestLocking");
}

TEST_F(MariaDb, UnknownOrClosedDatabaseFailsCleanlyAndTheSessionGoesOn) {
  auto c = client();
  c->session.setActive(true);
  for (const char* alias : {"", "  ", "missing", "closed", "mysql"}) {
    c->database.setAliasName(alias);
    EXPECT_NE(errorCodeOf([&] { c->database.setActive(true); }), 0) << '"' << alias << '"';
    EXPECT_FALSE(c->database.active());
  }
  c->database.setAliasName("missing");
  EXPECT_EQ(errorCodeOf([&] { c->database.setActive(true); }), err::kUnknownAlias);
  std::vector<std::string> aliases;
  c->session.getAliasNames(aliases);
  EXPECT_EQ(aliases.size(), 2u);
  c->database.setAliasName("archive");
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
    EXPECT_EQ(e.errorCode(), kMariaDbServerError);
    message = e.what();
  }
  EXPECT_NE(message.find("1142"), std::string::npos) << message;
  EXPECT_EQ(c->run("SELECT 1 AS result").rows.size(), 1u);
}

TEST_F(MariaDb, PooledSessionsKeepTheirServerConnection) {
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
      Database db;
      db.setSession(&p->session());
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

TEST_F(MariaDb, NetIdleHookRunsDuringALongStatementOfAnOverlappedTransport) {
  auto c = client();
  c->transport.setOverlappedClient(true);
  c->session.setActive(true);
  std::atomic<int> calls{0};
  qxclient::setNetIdle([&](void*, std::uint32_t) { ++calls; }, 20, qxclient::kWakeOnSentMessage);
  c->run("DO SLEEP(0.3)");
  qxclient::setNetIdle({}, 4294967295u, qxclient::kWakeOnSentMessage);
  EXPECT_GE(calls.load(), 1);
}

TEST_F(MariaDb, CloseFromAnotherThreadEndsAPendingRequestAndTheServersWork) {
  auto c = client();
  c->session.setActive(true);
  c->database.setActive(true);
  auto pending = std::async(std::launch::async, [&] {
    return errorCodeOf([&] { c->run("SELECT SLEEP(120) AS cut_short"); });
  });
  const std::string running =
      "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%AS cut_short' AND "
      "ID <> CONNECTION_ID()";
  for (auto until = std::chrono::steady_clock::now() + kBound;
       server_->sql(running) != "1\n" && std::chrono::steady_clock::now() < until;) {
  }
  const auto closedAt = std::chrono::steady_clock::now();
  c->transport.setActive(false);
  ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, kPrompt);
  EXPECT_EQ(pending.get(), err::kLostConnection);
  EXPECT_FALSE(c->session.connected());
  // The statement does not run on: a second connection KILLed it.
  for (auto until = std::chrono::steady_clock::now() + kBound;
       server_->sql(running) != "0\n" && std::chrono::steady_clock::now() < until;) {
  }
  EXPECT_EQ(server_->sql(running), "0\n");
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
    s.tlsTally = std::make_shared<qxclient::TlsTally>();
    auto c = openMariaDbConnection(s);
    const int code = errorCodeOf([&] { c->login(kTester, kTesterPassword, nullptr); });
    if (mode <= qxclient::TlsMode::kPrefer) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(s.tlsTally->summary().connections, 1);
      EXPECT_EQ(s.tlsTally->summary().encrypted, 0);
    } else {
      EXPECT_EQ(code, qxclient::err::kTls);
    }
  }
}

// ---- connection settings that lead nowhere ----

// A loopback port that accepts connections and never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("SilentListener: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct BadServer {
  const char* name;
  const char* address;
  enum Port { kClosed, kQxdb, kSilent } port;
  std::vector<int> codes;  // any of these
};

class MariaDbBadServer : public ::testing::TestWithParam<BadServer> {};

TEST_P(MariaDbBadServer, FailsTheLoginWithAConnectErrorAndNoBeep) {
  std::unique_ptr<qxtestsupport::QxdbServer> qxdb;
  std::unique_ptr<SilentListener> silent;
  std::uint16_t port = qxtestsupport::freeLoopbackPort();
  if (GetParam().port == BadServer::kQxdb) {
    qxtestsupport::QxdbOptions options;
    options.extraServeArgs = {"--login-timeout-ms", "300"};
    qxdb = std::make_unique<qxtestsupport::QxdbServer>(options);
    port = qxdb->port();
  } else if (GetParam().port == BadServer::kSilent) {
    silent = std::make_unique<SilentListener>();
    port = silent->port();
  }
  Client c(GetParam().address, port, kTester, kTesterPassword);
  c.transport.setTimeout(GetParam().port == BadServer::kSilent ? 1000 : 20000);
  std::atomic<int> beeps{0};
  qxclient::setBeepHook([&] { ++beeps; });
  auto login = std::async(std::launch::async, [&] {
    try {
      c.session.setActive(true);
    } catch (const DatabaseError& e) {
      return std::make_pair(e.errorCode(), std::string(e.what()));
    }
    return std::make_pair(0, std::string());
  });
  ASSERT_EQ(login.wait_for(kBound), std::future_status::ready);
  const auto [code, message] = login.get();
  qxclient::setBeepHook({});
  EXPECT_TRUE(std::find(GetParam().codes.begin(), GetParam().codes.end(), code) !=
              GetParam().codes.end())
      << code << ": " << message;
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(beeps.load(), 0);
  EXPECT_FALSE(c.session.active());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MariaDbBadServer,
    ::testing::Values(
        BadServer{"ClosedPort", "127.0.0.1", BadServer::kClosed, {err::kLostConnection}},
        BadServer{
            "UnknownHost", "no-such-host.invalid", BadServer::kClosed, {err::kLostConnection}},
        BadServer{"NoAddress", "", BadServer::kClosed, {err::kLostConnection}},
        BadServer{"QxdbListensThere",
                  "127.0.0.1",
                  BadServer::kQxdb,
                  {err::kProtocol, err::kLostConnection}},
        BadServer{"NothingAnswers", "127.0.0.1", BadServer::kSilent, {err::kConnectTimeout}}),
    qxtestsupport::CaseName());

// ---- a server that goes away (a server of its own: these kill it) ----

class MariaDbFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new qxtestsupport::MariaDbServer();
    prepareServer(*server_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    server_->resume();
    if (!server_->running()) server_->start();
  }
  static qxtestsupport::MariaDbServer* server_;
};
qxtestsupport::MariaDbServer* MariaDbFault::server_ = nullptr;

TEST_F(MariaDbFault, ServerKilledDuringARequestFailsItPromptly) {
  Client c(server_->host(), server_->port(), kTester, kTesterPassword);
  c.session.setActive(true);
  c.database.setActive(true);
  auto pending = std::async(std::launch::async, [&] {
    return errorCodeOf([&] { c.run("SELECT SLEEP(120) AS result"); });
  });
  ASSERT_EQ(pending.wait_for(Ms(200)), std::future_status::timeout);
  const auto killedAt = std::chrono::steady_clock::now();
  server_->kill9();
  ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, kPrompt);
  EXPECT_EQ(pending.get(), err::kLostConnection);
  EXPECT_FALSE(c.session.connected());
  EXPECT_EQ(errorCodeOf([&] { c.run("SELECT 1"); }), err::kLostConnection);

  server_->start();
  c.session.setActive(false);
  c.session.setActive(true);  // a new connection to the restarted server
  EXPECT_EQ(c.run("SELECT 2 AS result").rows[0][0], qxproto::Value(2));
}

TEST_F(MariaDbFault, AHungServerFailsAStatementWithATimeOutAfterTheLostConnectionTimeout) {
  Client c(server_->host(), server_->port(), kTester, kTesterPassword);
  c.transport.setLostConnectionTimeout(1000);
  c.session.setActive(true);
  c.run("SELECT 1", 300);  // the time-out is on the connection before the server hangs
  server_->pause();
  auto pending =
      std::async(std::launch::async, [&] { return errorCodeOf([&] { c.run("SELECT 2", 300); }); });
  // The server never answers; about a second of lock bound and 1000 ms later the client gives up.
  ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(pending.get(), err::kLostConnection);
  EXPECT_FALSE(c.session.connected());
}

TEST_F(MariaDbFault, AnIdleSessionOfAStoppedServerCountsAsDisconnected) {
  Client c(server_->host(), server_->port(), kTester, kTesterPassword);
  c.session.setActive(true);
  c.database.setActive(true);
  EXPECT_TRUE(c.session.connected());
  server_->stop();
  EXPECT_FALSE(c.session.connected());
  EXPECT_EQ(errorCodeOf([&] { c.run("SELECT 1"); }), err::kLostConnection);
  EXPECT_EQ(errorCodeOf([&] {
              Client late(server_->host(), server_->port(), kTester, kTesterPassword);
              late.session.setActive(true);
            }),
            err::kLostConnection);
}

}  // namespace
}  // namespace qxmariadb

// The state rules of the client components (settings refused while active, the login failure,
// alias lists, trimming, dropping, transactions, fields), over a scripted fake connection.
#include <gtest/gtest.h>

#include <atomic>

#include "client/client_errors.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/tests/error_code_of.h"
#include "client/tests/fake_connection.h"
#include "client/transport.h"

namespace qxclient {
namespace {

using testing::FakeBackend;
namespace err = qxproto::err;
using qxclient::err::kBadValue;
using qxclient::err::kInvalidState;
using qxclient::err::kNoSuchField;

using testing::errorCodeOf;

// The chain of the tool's window: transport -> engine -> session, plus a database on it.
class ClientComponents : public ::testing::Test {
 protected:
  // Only wires the chain and sets the credentials the fake accepts. Nothing is switched on, so
  // each test chooses when the login happens.
  ClientComponents() {
    testing::useFakeBackend(transport, backend);
    engine.setTransport(&transport);
    session.setServerEngine(&engine);
    session.setUserName("Administrator");
    session.setPassword("secret");
    database.setSession(&session);
    database.setAliasName("Bench");
  }
  // Declared from the bottom of the chain up. Members are destroyed in reverse, so the database
  // goes before the session it points to, and the session before its engine and transport.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  Transport transport;
  RemoteServerEngine engine;
  Session session;
  Database database;
};

TEST(ClientTransportSettings, ConnectsToWhatFollowsTheFirstAt) {
  struct Case {
    const char* serverName;
    const char* host;
  } cases[] = {
      {"TellmarkQX@127.0.0.1", "127.0.0.1"},
      {"@127.0.0.1", "127.0.0.1"},
      {"a@b@c", "b@c"},
      {"localhost", "localhost"},
      {"Name@", ""},
  };
  // Only the first @ splits, so a@b@c gives b@c. A name without @ is the host as a whole, and one
  // that ends in its only @ gives an empty host.
  for (const auto& c : cases) {
    Transport t;
    t.setServerName(c.serverName);
    EXPECT_EQ(t.hostName(), c.host) << c.serverName;
  }
}

TEST(ClientTransportSettings, OverlappedClientIsRefusedOnlyWhileActive) {
  Transport t;
  t.setOverlappedClient(true);
  t.setActive(true);
  EXPECT_EQ(errorCodeOf([&] { t.setOverlappedClient(false); }), kInvalidState);
  EXPECT_NO_THROW(t.setOverlappedClient(true));  // no change
  t.setActive(false);
  t.setOverlappedClient(false);
  EXPECT_FALSE(t.overlappedClient());
}

// The transport makes connections only through the factory its server family gave it, and that
// factory stays as it is while the transport is active.
TEST(ClientTransportSettings, ConnectsOnlyThroughItsFactoryWhichIsFixedWhileActive) {
  Transport t;
  // Switching on works without a factory; only opening a connection fails.
  t.setActive(true);
  EXPECT_EQ(errorCodeOf([&] { t.openConnection(); }), kInvalidState);  // no family given
  t.setActive(false);
  int made = 0;
  // Returns a null connection, which openConnection() must turn into kLostConnection instead of
  // handing it to the caller. The count of 1 below shows that it does not try again.
  t.setConnectionFactory([&](const ConnectionSettings&) {
    ++made;
    return std::shared_ptr<Connection>();
  });
  t.setActive(true);
  EXPECT_EQ(errorCodeOf([&] { t.openConnection(); }), qxproto::err::kLostConnection);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(errorCodeOf([&] { t.setConnectionFactory({}); }), kInvalidState);
  t.setActive(false);
  EXPECT_NO_THROW(t.setConnectionFactory({}));
}

// The test touches only the session: the engine and transport must be switched on by it.
// openSessions rises at login and falls at close, so 0 at the end shows the connection was really
// closed.
TEST_F(ClientComponents, SessionActiveStartsEngineAndTransportAndLogsIn) {
  session.setActive(true);
  EXPECT_TRUE(engine.active());
  EXPECT_TRUE(transport.active());
  EXPECT_EQ(backend->openSessions, 1);
  session.setActive(false);
  EXPECT_EQ(backend->openSessions, 0);
}

TEST_F(ClientComponents, SessionRefusesADifferentUserOrPasswordWhileActive) {
  struct Case {
    const char* what;
    std::function<void(Session&)> set;
    // 0 is what errorCodeOf() returns when nothing is thrown, so it stands for an accepted call.
    int code;
  } cases[] = {
      {"same user name", [](Session& s) { s.setUserName("Administrator"); }, 0},
      {"same password", [](Session& s) { s.setPassword("secret"); }, 0},
      {"other user name", [](Session& s) { s.setUserName("Guest"); }, kInvalidState},
      {"other password", [](Session& s) { s.setPassword("other"); }, kInvalidState},
  };
  session.setActive(true);
  for (const auto& c : cases) {
    EXPECT_EQ(errorCodeOf([&] { c.set(session); }), c.code) << c.what;
  }
  // A refused setter must leave the old value in place.
  EXPECT_EQ(session.userName(), "Administrator");
  session.setActive(false);
  session.setUserName("Guest");  // accepted again once inactive
  EXPECT_EQ(session.userName(), "Guest");
}

TEST_F(ClientComponents, PoolRefusesCredentialsWhileActive) {
  SessionPool pool;
  pool.setServerEngine(&engine);
  pool.setUserName("Administrator");
  pool.setPassword("secret");
  pool.setActive(true);
  // The pool is stricter than a session: its setters test for active before they compare, so even
  // the values already held are refused.
  EXPECT_EQ(errorCodeOf([&] { pool.setUserName("Administrator"); }), kInvalidState);
  EXPECT_EQ(errorCodeOf([&] { pool.setPassword("secret"); }), kInvalidState);
  EXPECT_EQ(backend->connectionsOpened, 0) << "activating a pool opens no session";
  pool.setActive(false);
  EXPECT_NO_THROW(pool.setPassword("other"));
}

TEST_F(ClientComponents, PoolReusesReleasedSessionsAndClosesLateReturns) {
  auto pool = std::make_unique<SessionPool>();
  pool->setServerEngine(&engine);
  pool->setUserName("Administrator");
  pool->setPassword("secret");
  EXPECT_EQ(errorCodeOf([&] { pool->acquireSession(); }), kInvalidState) << "inactive pool";
  pool->setActive(true);
  PooledSession* first = pool->acquireSession();
  first->release();
  PooledSession* again = pool->acquireSession();
  // The same pointer and a login count still at 1 show that the idle session was lent again
  // without a second login.
  EXPECT_EQ(again, first);
  EXPECT_EQ(backend->loginAttempts, 1);
  // The first session is still out and the idle list is empty, so this call has to log in a new
  // one.
  PooledSession* second = pool->acquireSession();
  EXPECT_EQ(backend->openSessions, 2);
  pool->setActive(false);  // a session still lent closes when it comes back
  // The pool is inactive, so release() deletes the session instead of keeping it, and the open
  // count falls from 2 to 1.
  again->release();
  EXPECT_EQ(backend->openSessions, 1);
  // The lent session holds its own reference to the pool's state, so it stays connected and can
  // still be released after the pool object is gone.
  pool.reset();  // the pool goes away before its last session returns
  EXPECT_TRUE(second->session().connected());
  second->release();
  EXPECT_EQ(backend->openSessions, 0);
}

TEST_F(ClientComponents, WrongPasswordFailsOnceWithOneBeepAndNoRetry) {
  // The second round can set the password again only because the failed login of the first left
  // the session inactive.
  for (bool beepOn : {true, false}) {
    SCOPED_TRACE(beepOn ? "beep on" : "beep off");
    std::atomic<int> beeps{0};
    setBeepHook([&] { ++beeps; });
    // Reset in each round, so that the 1 expected below means one attempt per activation, with the
    // beep on or off.
    backend->loginAttempts = 0;
    session.setPassword("wrong");
    session.setBeepOnLoginError(beepOn);
    EXPECT_EQ(errorCodeOf([&] { session.setActive(true); }), err::kInvalidUserPassword);
    EXPECT_EQ(backend->loginAttempts, 1);
    EXPECT_EQ(beeps.load(), beepOn ? 1 : 0);
    EXPECT_FALSE(session.active());
    EXPECT_EQ(backend->openSessions, 0);
  }
  // The hook refers to a counter that ended with the loop body, so it must be removed before
  // anything can call it again.
  setBeepHook({});
  // Connect again with the right password: every step runs afresh.
  session.setPassword("secret");
  session.setActive(true);
  EXPECT_TRUE(session.active());
}

TEST_F(ClientComponents, FailurePathSwitchesOffAndAcceptsNewSettings) {
  session.setActive(true);
  transport.setActive(false);  // the failure path's order: transport, session, engine
  // With the transport off, the session's connection no longer serves requests, so opening the
  // database reports kLostConnection.
  EXPECT_EQ(errorCodeOf([&] { database.setActive(true); }), err::kLostConnection);
  session.setActive(false);
  engine.setActive(false);
  EXPECT_FALSE(session.active());
  transport.setPort(16001);
  session.setPassword("secret2");
  // The server now accepts only the new password, so the login below succeeds only if the session
  // sends the changed one.
  backend->password = "secret2";
  session.setActive(true);
  EXPECT_TRUE(session.active());
}

TEST_F(ClientComponents, RefusedConnectionLeavesTheSessionInactive) {
  // The fake factory throws before a connection exists, so this covers a failure ahead of the
  // login step.
  backend->refuseConnections = true;
  EXPECT_EQ(errorCodeOf([&] { session.setActive(true); }), err::kLostConnection);
  EXPECT_FALSE(session.active());
}

TEST_F(ClientComponents, AliasNamesReplaceTheListOnceEachInServerOrder) {
  // The fake returns its list unchanged, so the client has to remove the second Bench. The first
  // one keeps its place, giving Zeta, Bench, Alpha.
  backend->aliases = {"Zeta", "Bench", "Alpha", "Bench"};
  session.setActive(true);
  std::vector<std::string> names{"stale entry"};
  session.getAliasNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "Bench", "Alpha"}));
  // An empty answer must still clear the names left by the call before.
  backend->aliases.clear();
  session.getAliasNames(names);
  EXPECT_TRUE(names.empty());
}

TEST_F(ClientComponents, AliasNameIsTrimmed) {
  struct Case {
    const char* given;
    // White space is cut at both ends only: the blank inside "Be nch" stays, and a name of blanks
    // alone becomes empty.
    const char* held;
  } cases[] = {{"  Bench  ", "Bench"},
               {"\tBench\r\n", "Bench"},
               {"Be nch", "Be nch"},
               {"   ", ""},
               {"", ""}};
  for (const auto& c : cases) {
    database.setAliasName(c.given);
    EXPECT_EQ(database.aliasName(), c.held) << '"' << c.given << '"';
  }
}

TEST_F(ClientComponents, FirstStatementOpensTheDatabase) {
  session.setActive(true);
  // The fake compares aliases exactly, so the statement below can open the database only if the
  // trimmed name is sent.
  database.setAliasName(" Bench ");
  Query q;
  q.setDatabase(&database);
  q.setSql("SELECT 1");
  EXPECT_FALSE(database.active());
  q.execSql();
  EXPECT_TRUE(database.active());
  EXPECT_FALSE(q.active());
  // The statement left the database open, and an open one refuses a different alias.
  EXPECT_EQ(errorCodeOf([&] { database.setAliasName("Archive"); }), kInvalidState);
}

TEST_F(ClientComponents, UnknownOrEmptyAliasFailsToOpen) {
  session.setActive(true);
  for (const char* alias : {"Nowhere", ""}) {
    // Accepted in the second round because the failed open before it left the database inactive.
    database.setAliasName(alias);
    EXPECT_EQ(errorCodeOf([&] { database.setActive(true); }), err::kUnknownAlias) << alias;
    EXPECT_FALSE(database.active());
  }
}

TEST_F(ClientComponents, DeleteTableIgnoresOnlyAMissingTable) {
  struct Case {
    const char* table;
    // The repeated speedtest1_1 row drops a table that the row before it removed, and must count
    // as success too. Code 10228 is a different failure and has to reach the caller.
    int code;
  } cases[] = {{"speedtest1_1", 0}, {"speedtest1_1", 0}, {"NeverMade", 0}, {"InUse", 10228}};
  backend->tables = {"speedtest1_1"};
  session.setActive(true);
  for (const auto& c : cases) {
    EXPECT_EQ(errorCodeOf([&] { database.deleteTable(c.table); }), c.code) << c.table;
  }
  EXPECT_TRUE(backend->tables.empty());
}

TEST_F(ClientComponents, RollbackAfterTheServerEndedTheTransactionIsNoError) {
  backend->failures["UPDATE"] = {err::kDeadlock,
                                 "A deadlock was detected. You need to rollback this transaction."};
  session.setActive(true);
  Query q;
  q.setDatabase(&database);
  q.setSql("UPDATE");
  // In the first round the fake still has the transaction and the rollback ends it. In the second
  // the failed statement has already ended it, so a rollback request would raise kSqlTransaction,
  // which must not reach the caller.
  for (bool serverEnds : {false, true}) {
    backend->endTransactionOnFailure = serverEnds;
    database.startTransaction();
    EXPECT_EQ(errorCodeOf([&] { q.execSql(); }), err::kDeadlock);
    EXPECT_NO_THROW(database.rollback()) << serverEnds;
    EXPECT_FALSE(database.inTransaction());
  }
  // Commit is not forgiving like rollback: without a transaction it raises an error, as the work
  // was not saved.
  EXPECT_EQ(errorCodeOf([&] { database.commit(); }), err::kSqlTransaction);
  database.startTransaction();
  EXPECT_EQ(errorCodeOf([&] { database.startTransaction(); }), err::kSqlTransaction);
}

TEST_F(ClientComponents, FieldByNameReadsTheFirstRowCaseInsensitively) {
  qxproto::ResultSet rs;
  rs.columns = {{"result", qxproto::ValueType::kDouble}, {"name", qxproto::ValueType::kText}};
  rs.rows = {{qxproto::Value(12.25), qxproto::Value("first")},
             {qxproto::Value(1.0), qxproto::Value("second")}};
  backend->results["SELECT"] = rs;
  // Has the same columns but no rows, to tell an empty result from an unknown field.
  backend->results["EMPTY"] = qxproto::ResultSet{rs.columns, {}};
  session.setActive(true);
  Query q;
  q.setDatabase(&database);
  // Nothing has been opened yet, so this is a state error and not kNoSuchField.
  EXPECT_EQ(errorCodeOf([&] { q.fieldByName("result"); }), kInvalidState);
  q.setSql("SELECT");
  q.open();
  // The column is named "result", so the upper-case name tests the case-blind lookup; 12.25 comes
  // from the first row, not the 1.0 of the second.
  EXPECT_DOUBLE_EQ(q.fieldByName("RESULT").asFloat(), 12.25);
  EXPECT_EQ(q.fieldByName("name").asString(), "first");
  EXPECT_EQ(errorCodeOf([&] { q.fieldByName("missing"); }), kNoSuchField);
  q.setSql("EMPTY");  // closes the query
  EXPECT_FALSE(q.active());
  q.open();
  // The column exists but there is no row to read, so the field is null and no error is raised.
  EXPECT_TRUE(q.fieldByName("result").isNull());
}

// Timestamps count microseconds and come out as days. Time 0 gives 25569; 86,400,000,000 * 3 / 2
// microseconds are 1.5 days, which gives 25570.5.
TEST(ClientField, AsFloatConvertsEveryValueType) {
  struct Case {
    const char* what;
    qxproto::Value value;
    double expected;
  } cases[] = {
      {"negative double", qxproto::Value(-0.5), -0.5},
      {"integer", qxproto::Value(std::int64_t{42}), 42.0},
      {"numeric text", qxproto::Value(" 3.5 "), 3.5},
      {"null", qxproto::Value(), 0.0},
      {"true", qxproto::Value(true), 1.0},
      {"unix epoch", qxproto::Value(qxproto::Timestamp{0}), 25569.0},
      {"noon a day later", qxproto::Value(qxproto::Timestamp{86'400'000'000LL * 3 / 2}), 25570.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(Field("f", c.value).asFloat(), c.expected) << c.what;
  }
  // Text must be a number as a whole: blanks around it are accepted above, but a trailing letter
  // is not. Empty text is an error, whereas a null value gives 0.
  for (const char* bad : {"", "abc", "1.5x"}) {
    EXPECT_EQ(errorCodeOf([&] { Field("f", qxproto::Value(bad)).asFloat(); }), kBadValue) << bad;
  }
}

}  // namespace
}  // namespace qxclient

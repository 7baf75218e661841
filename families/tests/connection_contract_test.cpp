// The connection contract every server family keeps, as one table over the families: each row
// starts the family's own private server on loopback once for the suite, and every case runs
// through the client library's components as the tool's do: refused logins, unknown aliases,
// dropping and opening tables (shared and exclusive), the net-idle hook, a close from another
// thread, connection settings that lead nowhere, and a server killed, hung or stopped. A new family
// adds its row here; the cases particular to one family stay in its folder's tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
#include "families/registry.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"
#include "tests/support/hang_bound.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/process.h"
#include "tests/support/qxdb_server.h"

namespace qxfamilies {
namespace {

using qxclient::testing::errorCodeOf;
using qxtestsupport::PrintTo;  // gtest prints each case row as its name
namespace err = qxproto::err;

// Bound of every wait on another thread: far above what a healthy run needs on a loaded machine.
constexpr auto kBound = std::chrono::seconds(60);
// How soon a failure that needs no time-out must surface (a killed server, a close). Generous
// for a loaded 2-core machine; a hang would be caught only by kBound.
constexpr auto kPrompt = std::chrono::seconds(10);

// A family's private server as the contract needs it: a login that may create tables in
// `alias`, a statement that runs for minutes (its result column named slow_one), how to count
// the sessions running it, and a kill, a stop, a hang and a restart.
class ContractServer {
 public:
  virtual ~ContractServer() = default;
  virtual std::uint16_t port() const = 0;
  virtual std::string user() const = 0;
  virtual std::string password() const = 0;
  virtual std::string alias() const = 0;
  virtual std::string slowStatement() const = 0;
  // SQL, run by another session of the family, that counts the other sessions running
  // slowStatement(); empty where the server shows no other session's statement.
  virtual std::string countSlowSql() const = 0;
  virtual void kill9() = 0;
  virtual void stop() = 0;  // the server ends as its operator stops it
  virtual void start() = 0;
  virtual void pause() = 0;  // SIGSTOP: the kernel still answers TCP for it
  virtual void resume() = 0;
};

class QxdbContractServer final : public ContractServer {
 public:
  std::uint16_t port() const override { return server_.port(); }
  std::string user() const override { return "Administrator"; }
  std::string password() const override { return server_.adminPassword(); }
  std::string alias() const override { return "Bench"; }
  std::string slowStatement() const override {
    return "DECLARE i INTEGER; SET i = 0; WHILE i < 2000000000 do SET i = i + 1; END WHILE; "
           "SELECT i AS slow_one FROM #Dummy;";
  }
  std::string countSlowSql() const override { return ""; }
  void kill9() override { server_.kill9(); }
  void stop() override { server_.terminate(); }
  void start() override { server_.start(); }
  void pause() override { qxtestsupport::stopProcesses({server_.pid()}); }
  void resume() override { qxtestsupport::continueProcesses({server_.pid()}); }

 private:
  qxtestsupport::QxdbServer server_;
};

class PgContractServer final : public ContractServer {
 public:
  PgContractServer() { cluster_.createDatabase("bench"); }
  std::uint16_t port() const override { return cluster_.port(); }
  std::string user() const override { return cluster_.user(); }
  std::string password() const override { return cluster_.password(); }
  std::string alias() const override { return "bench"; }
  std::string slowStatement() const override { return "SELECT pg_sleep(120) AS slow_one"; }
  std::string countSlowSql() const override {
    return "SELECT count(*) AS n FROM pg_stat_activity WHERE query LIKE '%AS slow_one' AND "
           "state = 'active' AND pid <> pg_backend_pid()";
  }
  void kill9() override { cluster_.kill9(); }
  void stop() override { cluster_.stop(); }  // fast shutdown: a goodbye on every connection
  void start() override { cluster_.start(); }
  void pause() override { cluster_.pause(); }
  void resume() override { cluster_.resume(); }

 private:
  qxtestsupport::PgCluster cluster_;
};

class MariaDbContractServer final : public ContractServer {
 public:
  MariaDbContractServer() { server_.createDatabase("bench"); }
  std::uint16_t port() const override { return server_.port(); }
  std::string user() const override { return server_.user(); }
  std::string password() const override { return server_.password(); }
  std::string alias() const override { return "bench"; }
  std::string slowStatement() const override { return "SELECT SLEEP(120) AS slow_one"; }
  std::string countSlowSql() const override {
    return "SELECT count(*) AS n FROM information_schema.PROCESSLIST WHERE INFO LIKE "
           "'%AS slow_one' AND ID <> CONNECTION_ID()";
  }
  void kill9() override { server_.kill9(); }
  void stop() override { server_.stop(); }
  void start() override { server_.start(); }
  void pause() override { server_.pause(); }
  void resume() override { server_.resume(); }

 private:
  qxtestsupport::MariaDbServer server_;
};

struct FamilyRow {
  const char* name;
  const char* family;  // command-line name
  std::function<std::unique_ptr<ContractServer>()> startServer;
  // What a refused login's text names besides the refusal (the server's own number); may be
  // empty.
  const char* refusedLoginMentions;
};

// One client stack as the tool builds it, on the row's family, at `address` and `port`.
struct Client {
  Client(const ServerFamily& family, const std::string& address, std::uint16_t port,
         const std::string& user, const std::string& password, const std::string& alias) {
    transport.setConnectionFactory(
        [f = &family](const qxclient::ConnectionSettings& s) { return f->openConnection(s); });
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
    database.setAliasName(alias);
  }
  Client(const ServerFamily& family, const ContractServer& server, const std::string& password)
      : Client(family, "127.0.0.1", server.port(), server.user(), password, server.alias()) {}
  ~Client() { session.setActive(false); }

  qxproto::ResultSet run(const std::string& sql, std::int32_t timeoutMs = 0) {
    qxclient::Query q;
    q.setDatabase(&database);
    q.setSql(sql);
    q.setTimeout(timeoutMs);
    q.open();
    return q.resultSet();
  }

  qxclient::Transport transport;
  qxclient::RemoteServerEngine engine;
  qxclient::Session session;
  qxclient::Database database;
};

class ConnectionContract : public ::testing::TestWithParam<FamilyRow> {
 protected:
  static void TearDownTestSuite() { servers().clear(); }
  // A case that stopped, paused or killed the server leaves it serving for the next.
  void TearDown() override {
    auto it = servers().find(GetParam().name);
    if (it == servers().end() || !it->second) return;
    if (paused_) it->second->resume();
    if (down_) it->second->start();
  }

  static std::map<std::string, std::unique_ptr<ContractServer>>& servers() {
    static std::map<std::string, std::unique_ptr<ContractServer>> started;
    return started;
  }

  const ServerFamily& family() const { return *byCommandLineName(GetParam().family); }
  ContractServer& server() {
    auto& s = servers()[GetParam().name];
    if (!s) s = GetParam().startServer();
    return *s;
  }
  std::unique_ptr<Client> client() {
    return std::make_unique<Client>(family(), server(), server().password());
  }
  void kill9() {
    down_ = true;
    server().kill9();
  }
  void stop() {
    down_ = true;
    server().stop();
  }
  void start() {
    server().start();
    down_ = false;
  }
  void pause() {
    paused_ = true;
    server().pause();
  }
  void resume() {
    server().resume();
    paused_ = false;
  }

 private:
  bool down_ = false;
  bool paused_ = false;
};

TEST_P(ConnectionContract, ARefusedLoginFailsOnceWithOneBeepAndTheNextLoginStartsAfresh) {
  struct Refused {
    const char* what;
    std::string user;
    std::string password;
  };
  for (const Refused& r : {Refused{"wrong password", server().user(), "Not-The-Pw-9"},
                           Refused{"unknown user", "nobody", "Not-The-Pw-9"},
                           Refused{"empty password", server().user(), ""}}) {
    SCOPED_TRACE(r.what);
    Client c(family(), "127.0.0.1", server().port(), r.user, r.password, server().alias());
    std::atomic<int> beeps{0};
    qxclient::setBeepHook([&] { ++beeps; });
    std::string message;
    try {
      c.session.setActive(true);
      ADD_FAILURE() << "login accepted";
    } catch (const qxclient::DatabaseError& e) {
      EXPECT_EQ(e.errorCode(), err::kInvalidUserPassword) << e.what();
      message = e.what();
    }
    qxclient::setBeepHook({});
    EXPECT_EQ(beeps.load(), 1);
    EXPECT_FALSE(c.session.active());
    EXPECT_FALSE(c.session.connected());
    if (!r.password.empty()) {
      EXPECT_EQ(message.find(r.password), std::string::npos) << message;
    }
    EXPECT_NE(message.find(GetParam().refusedLoginMentions), std::string::npos) << message;
    c.session.setUserName(server().user());
    c.session.setPassword(server().password());
    c.session.setActive(true);
    EXPECT_TRUE(c.session.active());
  }
}

TEST_P(ConnectionContract, AnUnknownAliasFailsWithItsCodeAndTheSessionGoesOn) {
  auto c = client();
  c->session.setActive(true);
  for (const char* alias : {"", "  ", "no_such_alias"}) {
    c->database.setAliasName(alias);
    EXPECT_EQ(errorCodeOf([&] { c->database.setActive(true); }), err::kUnknownAlias)
        << '"' << alias << '"';
    EXPECT_FALSE(c->database.active());
  }
  std::vector<std::string> aliases;
  c->session.getAliasNames(aliases);
  EXPECT_NE(std::find(aliases.begin(), aliases.end(), server().alias()), aliases.end());
  c->database.setAliasName(server().alias());
  EXPECT_EQ(errorCodeOf([&] { c->database.setActive(true); }), 0);
}

TEST_P(ConnectionContract, DeleteTableDropsOnceAndIgnoresAMissingTable) {
  auto c = client();
  c->session.setActive(true);
  const qxscripts::FixedTableSql fixed = family().fixedTables();
  c->run(fixed.query1);  // SpeedTest, created again
  EXPECT_EQ(errorCodeOf([&] { c->database.deleteTable("SpeedTest"); }), 0);
  EXPECT_EQ(errorCodeOf([&] { c->database.deleteTable("SpeedTest"); }), 0);
  EXPECT_EQ(errorCodeOf([&] { c->database.deleteTable("NeverCreated"); }), 0);
  // A name is a name, never SQL.
  EXPECT_EQ(errorCodeOf([&] { c->database.deleteTable("never created`; DROP TABLE x"); }), 0);
  for (const auto& row : c->run(fixed.listTables).rows) {
    std::string name = std::get<std::string>(row.at(0).storage());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_NE(name, "speedtest");
  }
  // Below the Database level the code is the one it ignores.
  EXPECT_EQ(errorCodeOf([&] {
              c->session.connection().dropTable(c->database.ensureOpen(), "NeverCreated");
            }),
            err::kNoSuchTable);
}

TEST_P(ConnectionContract, TableOpensSharedAndAnExclusiveOpenWaitsForNoOne) {
  auto a = client();
  a->session.setActive(true);
  a->run(family().fixedTables().query2);  // SpeedTestLocking, unless it exists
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
}

TEST_P(ConnectionContract, NetIdleHookRunsDuringALongStatementOfAnOverlappedTransport) {
  auto c = client();
  c->transport.setOverlappedClient(true);
  c->session.setActive(true);
  std::atomic<int> calls{0};
  qxclient::setNetIdle([&](void*, std::uint32_t) { ++calls; }, 20, qxclient::kWakeOnSentMessage);
  // Cut short by its time-out: some 300 ms of waiting for the server.
  EXPECT_EQ(errorCodeOf([&] { c->run(server().slowStatement(), 300); }), err::kTimeout);
  qxclient::setNetIdle({}, 4294967295u, qxclient::kWakeOnSentMessage);
  EXPECT_GE(calls.load(), 1);
}

TEST_P(ConnectionContract, CloseFromAnotherThreadEndsAPendingRequestAndTheServersWork) {
  const std::string countSlow = server().countSlowSql();
  if (countSlow.empty()) GTEST_SKIP() << "the server shows no other session's statement";
  auto watcher = client();
  watcher->session.setActive(true);
  auto running = [&] { return watcher->run(countSlow).rows.at(0).at(0); };
  auto c = client();
  c->session.setActive(true);
  c->database.setActive(true);
  const std::string slow = server().slowStatement();
  auto pending = std::async(std::launch::async, [&] { return errorCodeOf([&] { c->run(slow); }); });
  // Wait (bounded) until the server runs it, so that the close lands mid-request.
  for (auto until = std::chrono::steady_clock::now() + kBound;
       running() != qxproto::Value(std::int64_t{1}) && std::chrono::steady_clock::now() < until;) {
  }
  const auto closedAt = std::chrono::steady_clock::now();
  c->transport.setActive(false);
  ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, kPrompt);
  EXPECT_EQ(pending.get(), err::kLostConnection);
  EXPECT_FALSE(c->session.connected());
  // The statement does not run on: the server was asked to stop it.
  for (auto until = std::chrono::steady_clock::now() + kBound;
       running() != qxproto::Value(std::int64_t{0}) && std::chrono::steady_clock::now() < until;) {
  }
  EXPECT_EQ(running(), qxproto::Value(std::int64_t{0}));
}

TEST_P(ConnectionContract, AServerKilledDuringARequestFailsItPromptlyAndARestartedOneServes) {
  auto c = client();
  c->session.setActive(true);
  c->database.setActive(true);
  const std::string slow = server().slowStatement();
  auto pending = std::async(std::launch::async, [&] { return errorCodeOf([&] { c->run(slow); }); });
  // Whether the request is still on its way or already running, the answer must be the same.
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const auto killedAt = std::chrono::steady_clock::now();
  kill9();
  ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, kPrompt);
  EXPECT_EQ(pending.get(), err::kLostConnection);
  EXPECT_FALSE(c->session.connected());
  EXPECT_EQ(errorCodeOf([&] { c->run(family().fixedTables().listTables); }), err::kLostConnection);
  start();
  c->session.setActive(false);
  c->session.setActive(true);  // a new connection to the restarted server
  EXPECT_TRUE(c->session.connected());
  EXPECT_EQ(errorCodeOf([&] { c->run(family().fixedTables().listTables); }), 0);
}

// Where a hung server finds the client: whatever the request, the client gives up after the
// time-out it knows and the lost-connection time-out, and never waits without end.
TEST_P(ConnectionContract,
       AHungServerFailsTheRequestAsALostConnectionAfterTheLostConnectionTimeout) {
  const std::string quick = family().fixedTables().listTables;
  struct HangAt {
    const char* what;
    std::function<void(Client&)> before;   // on the working server
    std::function<void(Client&)> request;  // sent to the hung one
  };
  for (const HangAt& at : {
           HangAt{"a statement with its time-out set",  // on the connection before the hang
                  [&](Client& c) { c.run(quick, 300); }, [&](Client& c) { c.run(quick, 300); }},
           HangAt{"a statement whose time-out is set first",  // the link knows none yet
                  [](Client&) {}, [&](Client& c) { c.run(quick, 300); }},
           HangAt{"a transaction's start after a script without time-out",  // a pass's BEGIN
                  [&](Client& c) { c.run(quick, 0); },
                  [](Client& c) { c.database.startTransaction(); }},
       }) {
    SCOPED_TRACE(at.what);
    auto c = client();
    c->transport.setLostConnectionTimeout(1000);
    c->session.setActive(true);
    c->database.setActive(true);
    at.before(*c);
    pause();
    auto pending =
        std::async(std::launch::async, [&] { return errorCodeOf([&] { at.request(*c); }); });
    const bool ended = pending.wait_for(kBound) == std::future_status::ready;
    resume();
    ASSERT_TRUE(ended);
    EXPECT_EQ(pending.get(), err::kLostConnection);
    EXPECT_FALSE(c->session.connected());
  }
}

TEST_P(ConnectionContract, AnIdleSessionOfAStoppedServerCountsAsDisconnected) {
  auto c = client();
  c->session.setActive(true);
  c->database.setActive(true);
  EXPECT_TRUE(c->session.connected());
  stop();
  // The server's goodbye reaches a connection with an I/O thread of its own (qxdb's) a moment
  // after the server has gone: the session counts as disconnected once it has.
  qxtestsupport::waitUntil([&] { return !c->session.connected(); }, kPrompt);
  EXPECT_FALSE(c->session.connected());
  EXPECT_EQ(errorCodeOf([&] { c->run(family().fixedTables().listTables); }), err::kLostConnection);
  EXPECT_EQ(errorCodeOf([&] { client()->session.setActive(true); }), err::kLostConnection);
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

TEST_P(ConnectionContract, SettingsThatLeadNowhereFailTheLoginWithAConnectErrorAndNoBeep) {
  struct BadServer {
    const char* what;
    const char* address;
    enum Port { kClosed, kQxdb, kSilent } port;
    std::vector<int> codes;  // any of these
  };
  const bool isQxdb = std::string(GetParam().family) == "qxdb";
  for (const BadServer& bad : {
           BadServer{"closed port", "127.0.0.1", BadServer::kClosed, {err::kLostConnection}},
           BadServer{
               "unknown host", "no-such-host.invalid", BadServer::kClosed, {err::kLostConnection}},
           BadServer{"no address", "", BadServer::kClosed, {err::kLostConnection}},
           BadServer{"qxdb listens there",
                     "127.0.0.1",
                     BadServer::kQxdb,
                     {err::kProtocol, err::kLostConnection}},
           BadServer{"nothing answers", "127.0.0.1", BadServer::kSilent, {err::kConnectTimeout}},
       }) {
    if (isQxdb && bad.port == BadServer::kQxdb) continue;  // a server of its own kind
    SCOPED_TRACE(bad.what);
    std::unique_ptr<qxtestsupport::QxdbServer> qxdb;
    std::unique_ptr<SilentListener> silent;
    std::uint16_t port = qxtestsupport::freeLoopbackPort();
    if (bad.port == BadServer::kQxdb) {
      qxtestsupport::QxdbOptions options;
      options.extraServeArgs = {"--login-timeout-ms", "300"};  // it answers the stray bytes then
      qxdb = std::make_unique<qxtestsupport::QxdbServer>(options);
      port = qxdb->port();
    } else if (bad.port == BadServer::kSilent) {
      silent = std::make_unique<SilentListener>();
      port = silent->port();
    }
    Client c(family(), bad.address, port, "tester", "Tester-Pw-2", "bench");
    c.transport.setTimeout(bad.port == BadServer::kSilent ? 1000 : 20000);
    std::atomic<int> beeps{0};
    qxclient::setBeepHook([&] { ++beeps; });
    auto login = std::async(std::launch::async, [&] {
      try {
        c.session.setActive(true);
      } catch (const qxclient::DatabaseError& e) {
        return std::make_pair(e.errorCode(), std::string(e.what()));
      }
      return std::make_pair(0, std::string());
    });
    ASSERT_EQ(login.wait_for(kBound), std::future_status::ready);
    const auto [code, message] = login.get();
    qxclient::setBeepHook({});
    EXPECT_NE(std::find(bad.codes.begin(), bad.codes.end(), code), bad.codes.end())
        << code << ": " << message;
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(beeps.load(), 0);
    EXPECT_FALSE(c.session.active());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, ConnectionContract,
    ::testing::Values(FamilyRow{"Qxdb", "qxdb",
                                [] { return std::make_unique<QxdbContractServer>(); }, ""},
                      FamilyRow{"PostgreSQL", "postgresql",
                                [] { return std::make_unique<PgContractServer>(); }, ""},
                      FamilyRow{"MariaDB", "mariadb",
                                [] { return std::make_unique<MariaDbContractServer>(); }, "1045"}),
    qxtestsupport::CaseName());

}  // namespace
}  // namespace qxfamilies

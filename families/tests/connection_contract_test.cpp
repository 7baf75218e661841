// The connection contract every server family keeps, as one table over the families: each row
// starts the family's own private server on loopback once for the suite, and every case runs
// through the client library's components as the tool's do. A new family adds its row here;
// the cases particular to one family stay in its folder's tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "client/database.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/tests/error_code_of.h"
#include "client/transport.h"
#include "families/registry.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"
#include "tests/support/mariadb_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/qxdb_server.h"

namespace qxfamilies {
namespace {

using qxclient::testing::errorCodeOf;
using qxtestsupport::PrintTo;  // gtest prints each case row as its name
namespace err = qxproto::err;

constexpr auto kBound = std::chrono::seconds(60);

// A family's private server as the contract needs it: a login that may create tables in
// `alias`, a statement that runs for a minute, and a kill and a restart.
class ContractServer {
 public:
  virtual ~ContractServer() = default;
  virtual std::uint16_t port() const = 0;
  virtual std::string user() const = 0;
  virtual std::string password() const = 0;
  virtual std::string alias() const = 0;
  virtual std::string slowStatement() const = 0;
  virtual void kill9() = 0;
  virtual void start() = 0;
};

class QxdbContractServer final : public ContractServer {
 public:
  std::uint16_t port() const override { return server_.port(); }
  std::string user() const override { return "Administrator"; }
  std::string password() const override { return server_.adminPassword(); }
  std::string alias() const override { return "Bench"; }
  std::string slowStatement() const override {
    return "DECLARE i INTEGER; SET i = 0; WHILE i < 2000000000 do SET i = i + 1; END WHILE; "
           "SELECT i AS result FROM #Dummy;";
  }
  void kill9() override { server_.kill9(); }
  void start() override { server_.start(); }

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
  std::string slowStatement() const override { return "SELECT pg_sleep(120) AS result"; }
  void kill9() override { cluster_.kill9(); }
  void start() override { cluster_.start(); }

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
  std::string slowStatement() const override { return "SELECT SLEEP(120) AS result"; }
  void kill9() override { server_.kill9(); }
  void start() override { server_.start(); }

 private:
  qxtestsupport::MariaDbServer server_;
};

struct FamilyRow {
  const char* name;
  const char* family;  // command-line name
  std::function<std::unique_ptr<ContractServer>()> startServer;
};

// One client stack as the tool builds it, on the row's family and server.
struct Client {
  Client(const ServerFamily& family, const ContractServer& server, const std::string& password) {
    transport.setConnectionFactory(
        [f = &family](const qxclient::ConnectionSettings& s) { return f->openConnection(s); });
    transport.setServerName("TellmarkQX@127.0.0.1");
    transport.setPort(server.port());
    transport.setTimeout(20000);
    transport.setLostConnectionTimeout(20000);
    engine.setTransport(&transport);
    session.setServerEngine(&engine);
    session.setUserName(server.user());
    session.setPassword(password);
    database.setSession(&session);
    database.setAliasName(server.alias());
  }
  ~Client() { session.setActive(false); }

  qxproto::ResultSet run(const std::string& sql) {
    qxclient::Query q;
    q.setDatabase(&database);
    q.setSql(sql);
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
};

TEST_P(ConnectionContract, AWrongPasswordIsTheLoginCode) {
  Client c(family(), server(), "not-the-password");
  EXPECT_EQ(errorCodeOf([&] { c.session.setActive(true); }), err::kInvalidUserPassword);
  EXPECT_FALSE(c.session.connected());
}

TEST_P(ConnectionContract, AnUnknownAliasFailsWithItsCodeAndTheSessionGoesOn) {
  auto c = client();
  c->session.setActive(true);
  c->database.setAliasName("no_such_alias");
  EXPECT_EQ(errorCodeOf([&] { c->database.setActive(true); }), err::kUnknownAlias);
  EXPECT_FALSE(c->database.active());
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
  for (const auto& row : c->run(fixed.listTables).rows) {
    std::string name = std::get<std::string>(row.at(0).storage());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_NE(name, "speedtest");
  }
}

TEST_P(ConnectionContract, AServerKilledDuringARequestFailsItAndARestartedOneServesAgain) {
  auto c = client();
  c->session.setActive(true);
  c->database.setActive(true);
  const std::string slow = server().slowStatement();
  auto pending = std::async(std::launch::async, [&] { return errorCodeOf([&] { c->run(slow); }); });
  // Whether the request is still on its way or already running, the answer must be the same.
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  server().kill9();
  ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(pending.get(), err::kLostConnection);
  EXPECT_FALSE(c->session.connected());
  server().start();
  c->session.setActive(false);
  c->session.setActive(true);  // a new connection to the restarted server
  EXPECT_TRUE(c->session.connected());
}

INSTANTIATE_TEST_SUITE_P(
    Families, ConnectionContract,
    ::testing::Values(
        FamilyRow{"Qxdb", "qxdb", [] { return std::make_unique<QxdbContractServer>(); }},
        FamilyRow{"PostgreSQL", "postgresql", [] { return std::make_unique<PgContractServer>(); }},
        FamilyRow{"MariaDB", "mariadb", [] { return std::make_unique<MariaDbContractServer>(); }}),
    qxtestsupport::CaseName());

}  // namespace
}  // namespace qxfamilies

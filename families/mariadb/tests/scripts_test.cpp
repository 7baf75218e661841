// The MariaDB family's scripts and fixed tables on a private MariaDB server, run as a worker runs
// them: the fixed tables made twice over and the gate row there once; each of scripts 1 to 3
// returns its "result" (seconds, within the call's own wall time) and leaves what the next
// script reads; the Locking passes of four clients exclude each other through the gate row,
// and a held gate makes their passes fail with the conflict codes the load test counts, leaving
// nothing of a failed pass behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "client/database.h"
#include "client/database_error.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/transport.h"
#include "families/mariadb/mariadb_connection.h"
#include "families/mariadb/mariadb_scripts.h"
#include "loadtest/plan.h"
#include "protocol/error_codes.h"
#include "tests/support/mariadb_server.h"

namespace qxmariadb {
namespace {

namespace err = qxproto::err;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(120);
constexpr const char* kTester = "tester";
constexpr const char* kTesterPassword = "Tester-Pw-2";

struct Client {
  explicit Client(const qxtestsupport::MariaDbServer& s) {
    transport.setConnectionFactory(openMariaDbConnection);
    transport.setServerName("TellmarkQX@" + s.host());
    transport.setPort(s.port());
    transport.setTimeout(20000);
    transport.setHeartbeatInterval(20000);
    transport.setLostConnectionTimeout(20000);
    engine.setTransport(&transport);
    session.setServerEngine(&engine);
    session.setUserName(kTester);
    session.setPassword(kTesterPassword);
    database.setSession(&session);
    database.setAliasName("bench");
    query.setDatabase(&database);
  }

  void exec(const std::string& sql, std::int32_t timeoutMs = 0) {
    query.setSql(sql);
    query.setTimeout(timeoutMs);
    query.execSql();
  }

  qxclient::Transport transport;
  qxclient::RemoteServerEngine engine;
  qxclient::Session session;
  qxclient::Database database;
  qxclient::Query query;
};

class MariaDbScripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new qxtestsupport::MariaDbServer();
    server_->createDatabase("bench");
    server_->sql(std::string("CREATE USER '") + kTester + "'@'%' IDENTIFIED BY '" +
                 kTesterPassword + "'; GRANT ALL ON bench.* TO '" + kTester + "'@'%'");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Sets up the fixed tables as the tool does when an alias is chosen.
  static void fixedTables(Client& c) {
    const qxscripts::FixedTableSql sql = mariaDbFixedTables();
    c.exec(sql.query2);
    c.exec(sql.query1);
  }
  // The text the plan gives that worker; `divisor` shortens its long loops as a short level
  // does (the work per pass is the same, there is less of it).
  static std::string scriptText(int number, int level, int client, long divisor = 1) {
    return qxloadtest::scaleLoops(
        qxloadtest::planWorker(mariaDbScripts(), level, number, client).sql, divisor);
  }
  static qxtestsupport::MariaDbServer* server_;
};
qxtestsupport::MariaDbServer* MariaDbScripts::server_ = nullptr;

TEST_F(MariaDbScripts, TheCatalogueHasTheFourScriptsInOrder) {
  std::vector<std::string> names;
  for (const auto& s : mariaDbScripts()) names.push_back(s.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Processor Test", "Disk Write", "Disk cache", "Locking"}));
}

TEST_F(MariaDbScripts, FixedTablesAreMadeTwiceOverWithOneGateRowAndDroppedAtCloseDown) {
  Client c(*server_);
  c.session.setActive(true);
  fixedTables(c);
  c.exec("INSERT INTO SpeedTest (companyName) VALUES ('x')");
  fixedTables(c);  // a second alias choice: SpeedTest empty again, the gate row still one
  c.query.setSql(mariaDbFixedTables().listTables);
  c.query.open();
  EXPECT_EQ(c.query.resultSet().rows,
            (std::vector<std::vector<qxproto::Value>>{{"SpeedTest"}, {"SpeedTestLocking"}}));
  EXPECT_EQ(server_->sql("SELECT count(*) FROM SpeedTest", "bench"), "0\n");
  EXPECT_EQ(server_->sql("SELECT customerID FROM SpeedTestLocking", "bench"), "1\n");
  c.exec(mariaDbFixedTables().closeDown);
  EXPECT_EQ(server_->sql("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                         "'bench' AND TABLE_NAME LIKE 'SpeedTest%'"),
            "0\n");
}

// Scripts 1 to 3 in order, as one worker of level 1 runs them, with their long loops a tenth as
// long (the whole texts run in the plan's tests): each returns its "result" in seconds, no more
// than the wall time of its call, and script 3 reads the table script 2 left.
// Script 3's result is a difference of two reads and may come out below zero (the worker counts
// that as zero).
TEST_F(MariaDbScripts, ScriptsOneToThreeReturnTheirResultInSeconds) {
  Client c(*server_);
  c.session.setActive(true);
  fixedTables(c);
  for (int number = 1; number <= 3; ++number) {
    SCOPED_TRACE(mariaDbScripts().at(number - 1).name);
    const std::string text = scriptText(number, 1, 1, 10);
    ASSERT_NE(text, scriptText(number, 1, 1)) << "no loop to shorten";
    c.query.setSql(text);
    c.query.setTimeout(0);
    const auto start = Clock::now();
    c.query.open();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double result = c.query.fieldByName("result").asFloat();
    std::printf("%s: result %.3f s, call %.3f s\n", mariaDbScripts().at(number - 1).name.c_str(),
                result, wall);
    if (number < 3) {
      EXPECT_GT(result, 0.0);
    }
    // The script reads the server's wall clock, the call is timed on this process's steady
    // clock: a wall clock being corrected meanwhile makes them differ by a few milliseconds (a
    // result 3.8 ms above a 0.936 s call was seen), never by a unit.
    EXPECT_LE(std::abs(result), wall * 1.01 + 0.01);
  }
  EXPECT_EQ(server_->sql("SELECT count(*) FROM speedtest1_1", "bench"), "16500\n");
  EXPECT_EQ(server_->sql("SELECT DISTINCT companyName FROM speedtest1_1", "bench"),
            "speedtest1_1\n");
  c.database.deleteTable("speedtest1_1");
}

// Four clients run Locking passes, each in a transaction of its own, as the workers do; a
// session holding the gate row until each client's first pass has failed after the query's
// time-out makes those conflicts; then the passes go through one after another.
TEST_F(MariaDbScripts, LockingPassesOfFourClientsConflictOnAHeldGateAndLeaveNoHalfPass) {
  constexpr int kClients = 4;
  constexpr int kPasses = 3;
  constexpr std::int32_t kTimeoutMs = 2000;
  Client setup(*server_);
  setup.session.setActive(true);
  fixedTables(setup);
  Client holder(*server_);
  holder.session.setActive(true);
  holder.database.startTransaction();
  holder.exec("SELECT * FROM SpeedTestLocking WHERE customerID = 1 FOR UPDATE");

  const std::string locking = scriptText(4, kClients, 1);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(*server_));
    clients.back()->session.setActive(true);
    clients.back()->database.setActive(true);
  }
  struct Outcome {
    int conflicts = 0;
    int done = 0;
    std::vector<int> otherCodes;
  };
  std::atomic<int> firstConflicts{0};
  std::vector<std::future<Outcome>> runs;
  for (auto& c : clients) {
    runs.push_back(std::async(std::launch::async, [&, client = c.get()] {
      Outcome o;
      for (int pass = 0; pass < kPasses; ++pass) {
        try {
          client->database.startTransaction();
          client->exec(locking, kTimeoutMs);
          client->database.commit();
          ++o.done;
        } catch (const qxclient::DatabaseError& e) {
          if (client->database.inTransaction()) client->database.rollback();
          const int code = e.errorCode();
          if (code == err::kLockTimeout || code == err::kDeadlock || code == err::kTimeout ||
              code == err::kRecordLocked) {
            if (o.conflicts++ == 0) ++firstConflicts;
          } else {
            o.otherCodes.push_back(code);
          }
        }
      }
      return o;
    }));
  }
  // The holder keeps the gate until every client has had a pass fail on it.
  for (auto until = Clock::now() + kBound;
       firstConflicts.load() < kClients && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  holder.database.rollback();

  int conflicts = 0, done = 0;
  for (auto& r : runs) {
    ASSERT_EQ(r.wait_for(kBound), std::future_status::ready);
    const Outcome o = r.get();
    EXPECT_EQ(o.otherCodes, std::vector<int>{});
    conflicts += o.conflicts;
    done += o.done;
  }
  EXPECT_GE(conflicts, kClients);  // every first pass, and maybe a later one of a quick client
  EXPECT_GT(done, 0);
  EXPECT_EQ(conflicts + done, kClients * kPasses);
  EXPECT_EQ(server_->sql("SELECT count(*) FROM SpeedTest", "bench"),
            std::to_string(done * 500) + "\n");
}

}  // namespace
}  // namespace qxmariadb

// The MariaDB time-breakdown sampler against a private MariaDB server: labelled workers, one
// computing, one waiting on a row lock, one idle, are found by the connection ids they reported
// and counted as CPU, Lock and Client; the status counters' differences come with them; spans
// keep a worker's samples outside its span out; and a user without PROCESS gets a note, not a
// failure. The class rules themselves are a table.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "client/database.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/transport.h"
#include "families/mariadb/mariadb_connection.h"
#include "families/mariadb/mariadb_sampler.h"
#include "tests/support/mariadb_server.h"

namespace qxmariadb {
namespace {

using qxbreakdown::TimeClass;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(60);
constexpr const char* kTester = "tester";
constexpr const char* kTesterPassword = "Tester-Pw-2";
constexpr const char* kPlain = "plain";  // no PROCESS
constexpr const char* kPlainPassword = "Plain-Pw-5";

TEST(MariaDbClasses, FollowTheProcessListAndTheTransaction) {
  struct Case {
    const char* command;
    const char* state;
    const char* trx;
    TimeClass c;
  } cases[] = {
      {"Sleep", "", "", TimeClass::kClient},
      {"Sleep", "", "RUNNING", TimeClass::kClient},
      {"Query", "Updating", "LOCK WAIT", TimeClass::kLock},
      {"Query", "Waiting for table metadata lock", "", TimeClass::kLock},
      {"Query", "Commit", "RUNNING", TimeClass::kIo},
      {"Query", "Waiting for certification", "RUNNING", TimeClass::kIpcTimeout},
      {"Query", "Sending data", "RUNNING", TimeClass::kCpu},
      {"Query", "", "", TimeClass::kCpu},
  };
  for (const Case& k : cases)
    EXPECT_EQ(classifyMariaDb(k.command, k.state, k.trx), k.c) << k.command << " / " << k.state;
}

struct Worker {
  Worker(const qxtestsupport::MariaDbServer& s, const std::string& label) {
    transport.setConnectionFactory(openMariaDbConnection);
    transport.setServerName("TellmarkQX@" + s.host());
    transport.setPort(s.port());
    transport.setTimeout(20000);
    engine.setTransport(&transport);
    session.setServerEngine(&engine);
    session.setUserName(kTester);
    session.setPassword(kTesterPassword);
    session.setActive(true);
    if (!label.empty()) session.connection().setLabel(label);
    database.setSession(&session);
    database.setAliasName("bench");
    database.setActive(true);
  }
  void exec(const std::string& sql) {
    qxclient::Query q;
    q.setDatabase(&database);
    q.setSql(sql);
    q.execSql();
  }
  qxclient::Transport transport;
  qxclient::RemoteServerEngine engine;
  qxclient::Session session;
  qxclient::Database database;
};

class MariaDbSampling : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new qxtestsupport::MariaDbServer();
    server_->createDatabase("bench");
    server_->sql(std::string("CREATE USER '") + kTester + "'@'%' IDENTIFIED BY '" +
                 kTesterPassword + "'; GRANT ALL ON bench.* TO '" + kTester +
                 "'@'%'; GRANT PROCESS ON *.* TO '" + kTester + "'@'%'; CREATE USER '" + kPlain +
                 "'@'%' IDENTIFIED BY '" + kPlainPassword + "'; GRANT ALL ON bench.* TO '" +
                 kPlain + "'@'%'");
    server_->sql("CREATE TABLE gate (id INT PRIMARY KEY); INSERT INTO gate VALUES (1)", "bench");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static MariaDbTarget target(const char* user = kTester, const char* password = kTesterPassword) {
    return {server_->host(), server_->port(), user, password, "bench", {}, {}, {}};
  }

  // Level `level`, script 1: C1 computes, C2 waits on the gate row held by an unlabelled
  // session until C1 is done, C3 stays idle; returns the breakdown with `spans` (of C1 when
  // `onlyC1`, else none).
  static qxbreakdown::ScriptBreakdown runScript(MariaDbSampler& sampler, int level, bool onlyC1) {
    const std::string prefix = "qxtest L" + std::to_string(level) + " S1 C";
    Worker computing(*server_, prefix + "1");
    Worker waiting(*server_, prefix + "2");
    Worker idle(*server_, prefix + "3");
    Worker holder(*server_, "");
    holder.database.startTransaction();
    holder.exec("SELECT * FROM gate WHERE id = 1 FOR UPDATE");

    qxloadtest::WorkerSpan span{1, Clock::now(), {}};
    sampler.begin(level, 1);
    auto blocked = std::async(std::launch::async, [&] {
      waiting.database.startTransaction();
      waiting.exec("SELECT * FROM gate WHERE id = 1 FOR UPDATE");
      waiting.database.rollback();
    });
    computing.exec(
        "BEGIN NOT ATOMIC DECLARE c INT DEFAULT 0; WHILE c < 1000000 do SET c = c + 1; END "
        "WHILE; END");
    span.ended = Clock::now();
    holder.database.rollback();
    EXPECT_EQ(blocked.wait_for(kBound), std::future_status::ready);
    qxbreakdown::ScriptBreakdown b;
    sampler.end(b, onlyC1 ? std::vector<qxloadtest::WorkerSpan>{span}
                          : std::vector<qxloadtest::WorkerSpan>{});
    return b;
  }

  static qxtestsupport::MariaDbServer* server_;
};
qxtestsupport::MariaDbServer* MariaDbSampling::server_ = nullptr;

double amountOf(const qxbreakdown::ScriptBreakdown& b, TimeClass c) {
  return b.amount[static_cast<std::size_t>(c)];
}

TEST_F(MariaDbSampling, CountsEachLabelledWorkerInItsClassWithTheCounters) {
  MariaDbSampler sampler(target());
  const auto b = runScript(sampler, 1, false);
  EXPECT_GT(b.samples, 0);
  EXPECT_GT(amountOf(b, TimeClass::kCpu), 0) << qxbreakdown::formatLine(b);
  EXPECT_GT(amountOf(b, TimeClass::kLock), 0) << qxbreakdown::formatLine(b);
  EXPECT_GT(amountOf(b, TimeClass::kClient), 0) << qxbreakdown::formatLine(b);
  EXPECT_TRUE(b.notes.empty()) << b.notes.front();
  EXPECT_GE(b.counters.at("row lock waits"), 1);
  EXPECT_GE(b.counters.at("commits"), 1);
  EXPECT_EQ(b.counters.count("fsyncs"), 1u);
  // A server outside a cluster has no certification to count: no Galera counter at zero.
  EXPECT_EQ(b.counters.count("certification failures"), 0u) << qxbreakdown::formatCounters(b);

  // With spans, only C1's samples within its span count: it only computed. The edges of its
  // span (its own steps before the statement reaches the server and after the reply) may show it
  // idle, many times longer under a sanitizer: a few samples, never C2's lock wait.
  const auto c1 = runScript(sampler, 2, true);
  EXPECT_GT(amountOf(c1, TimeClass::kCpu), 0) << qxbreakdown::formatLine(c1);
  EXPECT_EQ(amountOf(c1, TimeClass::kLock), 0) << qxbreakdown::formatLine(c1);
  EXPECT_LT(amountOf(c1, TimeClass::kClient), 0.1 * c1.samples) << qxbreakdown::formatLine(c1);
}

TEST_F(MariaDbSampling, AUserWithoutProcessGetsANoteOnceAndTheCounters) {
  MariaDbSampler sampler(target(kPlain, kPlainPassword));
  const auto first = runScript(sampler, 3, false);
  EXPECT_EQ(first.samples, 0);
  ASSERT_EQ(first.notes.size(), 1u);
  EXPECT_NE(first.notes[0].find("PROCESS"), std::string::npos) << first.notes[0];
  EXPECT_GE(first.counters.at("row lock waits"), 1);
  const auto second = runScript(sampler, 4, false);
  EXPECT_TRUE(second.notes.empty());  // said once a run
}

TEST_F(MariaDbSampling, AnUnreachableServerIsANoteNotAFailure) {
  MariaDbTarget t = target();
  t.port = 1;  // nothing listens there
  MariaDbSampler sampler(t);
  sampler.begin(5, 1);
  qxbreakdown::ScriptBreakdown b;
  sampler.end(b, {});
  EXPECT_EQ(b.samples, 0);
  ASSERT_EQ(b.notes.size(), 1u);
  EXPECT_NE(b.notes[0].find("could not connect"), std::string::npos) << b.notes[0];
}

}  // namespace
}  // namespace qxmariadb

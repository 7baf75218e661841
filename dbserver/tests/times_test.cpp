// qxdb's time accounts over the wire: each kind of work lands in its own counter, the counters
// of a request lie inside its busy time, and ReadTimes lists labelled sessions — against a real
// server on a free loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/case_name.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/wire_client.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using namespace qxproto;
using namespace std::chrono_literals;
using qxtestsupport::QxdbServer;
using qxtestsupport::WireClient;
using qxtestsupport::WireError;

std::unique_ptr<WireClient> loggedIn(const QxdbServer& s) {
  auto c = std::make_unique<WireClient>("127.0.0.1", s.port());
  c->login("Administrator", s.adminPassword());
  return c;
}

SessionTimes ownTimes(WireClient& c) {
  const auto times = std::get<Times>(c.request(ReadTimes{false}));
  EXPECT_EQ(times.sessions.size(), 1u);
  return times.sessions.at(0);
}

constexpr std::uint64_t kMs = 1'000'000;

// What a case does on a fresh session (db open, table t made) and another session of the same
// alias, and what it must have shown in the first session's counters.
struct AccountCase {
  const char* name;
  std::function<void(WireClient& self, std::uint32_t db, WireClient& other, std::uint32_t otherDb)>
      work;
  std::function<void(const SessionTimes& delta)> check;
};

SessionTimes minus(const SessionTimes& a, const SessionTimes& b) {
  SessionTimes d = a;
  d.requests -= b.requests;
  d.busyNs -= b.busyNs;
  d.cpuNs -= b.cpuNs;
  d.lockNs -= b.lockNs;
  d.writeNs -= b.writeNs;
  d.syncNs -= b.syncNs;
  d.writes -= b.writes;
  d.syncs -= b.syncs;
  d.queuedNs -= b.queuedNs;
  d.clientNs -= b.clientNs;
  return d;
}

class Accounts : public testing::TestWithParam<AccountCase> {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<QxdbServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  static inline std::unique_ptr<QxdbServer> server_;
};

TEST_P(Accounts, EachKindOfWorkLandsInItsCounter) {
  auto self = loggedIn(*server_);
  auto other = loggedIn(*server_);
  const std::uint32_t db = self->openDatabase("Bench");
  const std::uint32_t otherDb = other->openDatabase("Bench");
  const std::string table = std::string("t_") + GetParam().name;
  self->execute(db, "CREATE TABLE " + table + " (x INTEGER)");
  const SessionTimes before = ownTimes(*self);
  GetParam().work(*self, db, *other, otherDb);
  const SessionTimes delta = minus(ownTimes(*self), before);
  // Every case: what lies inside a request's busy time adds up to no more than it (the ReadTimes
  // that took `before` is counted too, hence the one request more than the work sent). The
  // thread's processor time also holds what it does between requests (reading, decoding and
  // answering each), a millisecond a request at most even in a sanitizer build.
  EXPECT_GE(delta.requests, 2u);
  EXPECT_LE(delta.cpuNs, delta.busyNs + kMs * delta.requests);
  EXPECT_LE(delta.lockNs + delta.writeNs + delta.syncNs, delta.busyNs);
  GetParam().check(delta);
}

INSTANTIATE_TEST_SUITE_P(
    Work, Accounts,
    testing::Values(AccountCase{"Processor",
                                [](WireClient& self, std::uint32_t db, WireClient&, std::uint32_t) {
                                  self.execute(db,
                                               "DECLARE I INTEGER; SET I = 0; WHILE I < 1000000 do "
                                               "SET I = I + 1; END WHILE; SELECT I AS result;");
                                },
                                [](const SessionTimes& d) {
                                  EXPECT_GT(d.cpuNs, 5 * kMs);
                                  EXPECT_EQ(d.lockNs, 0u);
                                  EXPECT_EQ(d.writes, 0u);
                                }},
                    AccountCase{"LockWait",
                                [](WireClient& self, std::uint32_t db, WireClient& other,
                                   std::uint32_t otherDb) {
                                  // The other session holds t's write lock in its open transaction.
                                  other.request(StartTransaction{otherDb});
                                  other.execute(otherDb, "INSERT INTO t_LockWait (x) VALUES (1)");
                                  EXPECT_THROW(
                                      self.execute(db, "INSERT INTO t_LockWait (x) VALUES (2)",
                                                   300),
                                      WireError);
                                  other.request(Rollback{otherDb});
                                },
                                [](const SessionTimes& d) {
                                  EXPECT_GE(d.lockNs, 250 * kMs);
                                  EXPECT_LT(d.cpuNs, d.lockNs / 2);
                                }},
                    AccountCase{"FileWrites",
                                [](WireClient& self, std::uint32_t db, WireClient&, std::uint32_t) {
                                  for (int i = 0; i < 20; ++i)
                                    self.execute(db, "INSERT INTO t_FileWrites (x) VALUES (1)");
                                },
                                [](const SessionTimes& d) {
                                  EXPECT_GE(d.writes, 20u);  // a WAL frame at least per commit
                                  EXPECT_GT(d.writeNs, 0u);
                                  EXPECT_EQ(d.lockNs, 0u);
                                }},
                    AccountCase{"ClientPause",
                                [](WireClient& self, std::uint32_t db, WireClient&, std::uint32_t) {
                                  std::this_thread::sleep_for(200ms);
                                  self.execute(db, "SELECT 1 AS result");
                                },
                                [](const SessionTimes& d) {
                                  EXPECT_GE(d.clientNs, 190 * kMs);
                                  EXPECT_LT(d.busyNs, 100 * kMs);
                                }}),
    qxtestsupport::CaseName());

TEST(ReadTimes, EveryListsEachSessionWithItsLabelUntilItEnds) {
  QxdbServer server;
  auto monitor = loggedIn(server);
  auto worker = loggedIn(server);
  worker->request(SetLabel{"qxtest L1 S2 C1"});
  const SessionTimes own = ownTimes(*worker);
  EXPECT_EQ(own.label, "qxtest L1 S2 C1");

  auto labels = [&] {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    const auto times = std::get<Times>(monitor->request(ReadTimes{true}));
    for (const auto& t : times.sessions) out.emplace_back(t.session, t.label);
    return out;
  };
  const auto both = labels();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_LT(both[0].first, both[1].first);
  EXPECT_EQ(both[0].second, "");
  EXPECT_EQ(both[1], std::make_pair(own.session, std::string("qxtest L1 S2 C1")));

  worker.reset();  // the server sees the hang-up a moment later
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (labels().size() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(labels().size(), 1u);
}

TEST(ReadTimes, RefusedBeforeLogin) {
  QxdbServer server;
  WireClient c("127.0.0.1", server.port());
  try {
    c.request(ReadTimes{true});
    FAIL() << "answered before login";
  } catch (const WireError& e) {
    EXPECT_EQ(e.code(), err::kNotLoggedIn);
  }
}

}  // namespace

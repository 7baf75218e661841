// The TCP transport against a server that misbehaves on cue: refused and unanswered
// connections, silence while a reply is awaited, a hang-up mid-request, keep-alive pings (also
// between the parts of a request too large for one write), and the net-idle hook during a slow
// request. Every failure must come promptly as a DatabaseError.
#include "client/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "client/database.h"
#include "client/database_error.h"
#include "client/net_idle.h"
#include "client/query.h"
#include "client/remote_server_engine.h"
#include "client/session.h"
#include "client/tests/fake_qxdb.h"
#include "families/qxdb/family.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"

namespace qxclient {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

namespace err = qxproto::err;
using testing::FakeQxdb;
constexpr auto kBound = std::chrono::seconds(20);  // a hang fails the test instead of blocking it

// Runs `f` on another thread and returns the DatabaseError code it raised (0: none); fails the
// test if `f` does not finish within the bound.
int boundedErrorCode(std::function<void()> f) {
  auto result = std::async(std::launch::async, [f = std::move(f)] {
    try {
      f();
    } catch (const DatabaseError& e) {
      return e.errorCode();
    }
    return 0;
  });
  if (result.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    std::abort();  // the call still runs and refers to the test's objects
  }
  return result.get();
}

// A port on loopback where nobody listens.
std::uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ClientTcp : public ::testing::Test {
 protected:
  void connectTo(std::uint16_t port, std::string password = "secret") {
    transport.setConnectionFactory(qxfamilies::qxdb::openConnection);
    transport.setServerName("TellmarkQX@127.0.0.1");
    transport.setPort(port);
    engine.setTransport(&transport);
    session.setServerEngine(&engine);
    session.setUserName("Administrator");
    session.setPassword(std::move(password));
    database.setSession(&session);
    database.setAliasName("Bench");
    query.setDatabase(&database);
    query.setSql("SELECT 2.5 AS result FROM #Dummy");
  }
  ~ClientTcp() override { setNetIdle({}, 0, 0); }

  Transport transport;
  RemoteServerEngine engine;
  Session session;
  Database database;
  Query query;
};

TEST_F(ClientTcp, LogsInAndRunsAQuery) {
  FakeQxdb server({});
  connectTo(server.port());
  session.setActive(true);
  std::vector<std::string> aliases;
  session.getAliasNames(aliases);
  EXPECT_EQ(aliases, std::vector<std::string>{"Bench"});
  query.open();
  EXPECT_DOUBLE_EQ(query.fieldByName("result").asFloat(), 2.5);
}

TEST_F(ClientTcp, WrongPasswordIsOneRefusalWithOneBeep) {
  FakeQxdb server({});
  std::atomic<int> beeps{0};
  setBeepHook([&] { ++beeps; });
  connectTo(server.port(), "wrong");
  EXPECT_EQ(boundedErrorCode([&] { session.setActive(true); }), err::kInvalidUserPassword);
  setBeepHook({});
  EXPECT_EQ(beeps.load(), 1);
  EXPECT_FALSE(session.active());
}

struct FailureCase {
  const char* name;
  FakeQxdb::Options server;  // ignored when refused
  bool refused;
  std::uint32_t timeoutMs, lostMs;
  bool failsOnActivation;  // else on the query
  int code;
};

class ClientTcpFailure : public ClientTcp, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ClientTcpFailure, FailsPromptlyWithADatabaseError) {
  const FailureCase& c = GetParam();
  std::unique_ptr<FakeQxdb> server;
  if (!c.refused) server = std::make_unique<FakeQxdb>(c.server);
  connectTo(server ? server->port() : closedPort());
  transport.setTimeout(c.timeoutMs);
  transport.setLostConnectionTimeout(c.lostMs);
  if (c.failsOnActivation) {
    EXPECT_EQ(boundedErrorCode([&] { session.setActive(true); }), c.code);
    EXPECT_FALSE(session.active());
    return;
  }
  session.setActive(true);
  EXPECT_EQ(boundedErrorCode([&] { query.open(); }), c.code);
  EXPECT_FALSE(session.connected());
  EXPECT_EQ(boundedErrorCode([&] { query.execSql(); }), err::kLostConnection) << "stays failed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientTcpFailure,
    ::testing::Values(FailureCase{"Refused", {}, true, 3000, 10000, true, err::kLostConnection},
                      FailureCase{"HandshakeNeverAnswered",
                                  {.answerHello = false},
                                  false,
                                  200,
                                  10000,
                                  true,
                                  err::kConnectTimeout},
                      FailureCase{"SilentWhileAReplyIsAwaited",
                                  {.holdExecute = true},
                                  false,
                                  3000,
                                  200,
                                  false,
                                  err::kLostConnection},
                      FailureCase{"HangUpMidRequest",
                                  {.hangUpOnExecute = true},
                                  false,
                                  3000,
                                  9999999,
                                  false,
                                  err::kLostConnection}),
    qxtestsupport::CaseName());

TEST_F(ClientTcp, SilenceAfterAnIdleSpellIsStillNoticed) {
  // The lost-connection watchdog rests once a connection has been idle for its time-out; the
  // next request must wake it. The pause only makes the rest likely; the outcome must not
  // depend on it.
  FakeQxdb server({.holdExecute = true});
  connectTo(server.port());
  transport.setLostConnectionTimeout(50);
  session.setActive(true);
  database.setActive(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(boundedErrorCode([&] { query.open(); }), err::kLostConnection);
  EXPECT_EQ(server.executesReceived(), 1);
}

TEST_F(ClientTcp, SwitchingTheTransportOffFailsTheWaitingCall) {
  FakeQxdb server({.holdExecute = true});
  connectTo(server.port());
  session.setActive(true);
  database.setActive(true);
  auto pending =
      std::async(std::launch::async, [&] { return boundedErrorCode([&] { query.open(); }); });
  while (server.executesReceived() == 0) std::this_thread::yield();  // the request is on the server
  transport.setActive(false);
  EXPECT_EQ(pending.get(), err::kLostConnection);
}

TEST_F(ClientTcp, IdleConnectionSendsKeepAlivePings) {
  FakeQxdb server({});
  connectTo(server.port());
  transport.setHeartbeatInterval(10);
  session.setActive(true);
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (server.pings() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a counter, bounded
  }
  EXPECT_GE(server.pings(), 3);
  query.open();  // ping replies never get in the way of a request's reply
  EXPECT_DOUBLE_EQ(query.fieldByName("result").asFloat(), 2.5);
}

TEST_F(ClientTcp, RequestsLargerThanTheSocketTakesShareTheWireWithPings) {
  // Small requests leave in one write from the caller; a request of megabytes leaves its rest to
  // the I/O thread, while pings every millisecond queue behind it. Frames must never interleave.
  FakeQxdb server({});
  connectTo(server.port());
  transport.setHeartbeatInterval(1);
  session.setActive(true);
  const std::string small = "SELECT 2.5 AS result FROM #Dummy";
  const std::string large = small + "\n-- " + std::string(2 << 20, 'x');
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    for (const std::string* sql : {&small, &large, &small}) {
      query.setSql(*sql);
      query.open();
      ASSERT_DOUBLE_EQ(query.fieldByName("result").asFloat(), 2.5) << "round " << i;
    }
  }
  EXPECT_EQ(server.executesReceived(), 3 * kRounds);
  EXPECT_GT(server.pings(), 0);
}

TEST_F(ClientTcp, HookRunsInSlicesDuringASlowRequestAndNotAfterRemoval) {
  FakeQxdb server({.holdExecute = true});
  connectTo(server.port());
  transport.setOverlappedClient(true);
  session.setActive(true);
  database.setActive(true);

  std::atomic<int> calls{0};
  setNetIdle(
      [&](void*, std::uint32_t) {
        if (++calls == 3) server.releaseExecutes();  // the server answers during the third call
      },
      10, kWakeOnSentMessage);
  query.open();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_DOUBLE_EQ(query.fieldByName("result").asFloat(), 2.5);

  // Removed: the next request waits plainly, however long the server takes.
  setNetIdle({}, 4294967295u, kWakeOnSentMessage);
  FakeQxdb slow({.holdExecute = true});
  session.setActive(false);
  transport.setActive(false);
  transport.setPort(slow.port());
  session.setActive(true);
  std::thread releaser([&] {
    while (slow.executesReceived() == 0) std::this_thread::yield();
    slow.releaseExecutes();
  });
  query.open();
  releaser.join();
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(ClientTcp, WithoutOverlappedClientTheHookIsNotUsed) {
  FakeQxdb server({.holdExecute = true});
  connectTo(server.port());
  session.setActive(true);
  database.setActive(true);
  std::atomic<int> calls{0};
  setNetIdle([&](void*, std::uint32_t) { ++calls; }, 1, 0);
  std::thread releaser([&] {
    while (server.executesReceived() == 0) std::this_thread::yield();
    server.releaseExecutes();
  });
  query.open();
  releaser.join();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace qxclient

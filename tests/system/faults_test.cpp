// qxdb under misbehaving clients: connections that stall before or inside the handshake, and a
// burst of logins far past the session limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/database_error.h"
#include "protocol/error_codes.h"
#include "protocol/messages.h"
#include "protocol/scram.h"
#include "tests/support/case_name.h"
#include "tests/support/qxdb_server.h"
#include "tests/system/system_clients.h"

namespace qxsystest {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using qxtestsupport::QxdbOptions;
using qxtestsupport::QxdbServer;
using Clock = std::chrono::steady_clock;

// A raw TCP connection to 127.0.0.1; closed with the object.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(RawSocket&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), in_(std::move(o.in_)) {}
  RawSocket& operator=(RawSocket&&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads what is there without blocking; false once the peer has closed or failed.
  bool pull() {
    char buf[4096];
    for (;;) {
      const ssize_t k = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (k > 0) {
        in_.append(buf, static_cast<std::size_t>(k));
        continue;
      }
      return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  // The oldest complete message received and not yet taken, if any.
  std::optional<qxproto::Message> take() {
    if (in_.size() < 4) return std::nullopt;
    const auto* h = reinterpret_cast<const unsigned char*>(in_.data());
    const std::size_t n =
        (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
    if (in_.size() - 4 < n) return std::nullopt;
    auto m = qxproto::decode(std::string_view(in_).substr(4, n));
    in_.erase(0, 4 + n);
    return m;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string in_;
};

std::string helloFrame() {
  return qxproto::encodeFrame(
      qxproto::Message{1, qxproto::Hello{qxproto::kMagic, qxproto::kVersion, "faults"}});
}

// ---- Stalled clients ----

struct StallCase {
  const char* name;
  std::string bytes;  // what the client sends before it stalls
};

class StalledClient : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledClient, BlocksNoOtherClientNorTheServersStop) {
  QxdbServer server;
  RawSocket stalled(server.port());
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.send(GetParam().bytes));
  // Others log in, work and leave while it stalls (each bounded by the client's time-outs).
  for (int i = 0; i < 3; ++i) {
    ClientChain other(server.port(), server.adminPassword());
    EXPECT_EQ(other.run("SELECT 1 AS one;").rows.size(), 1u);
  }
  // The server stops cleanly (status 0, not the test support's SIGKILL) with it still connected.
  EXPECT_EQ(server.terminate(), 0);
}

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, StalledClient,
    ::testing::Values(StallCase{"SendsNothing", ""},
                      StallCase{"HalfAHeader", header(100).substr(0, 2)},
                      StallCase{"PartOfAPayload", header(100) + std::string(10, '\x01')},
                      StallCase{"AnnouncesTheLargestFrame", header(qxproto::kMaxFrameSize)},
                      StallCase{"HandshakeThenNothing", helloFrame()}),
    qxtestsupport::CaseName());

// ---- Scripts nested deeper than any stack ----

struct NestingCase {
  const char* name;
  std::string open, inner,
      close;        // the script: "DECLARE I INTEGER; SELECT", open x N, inner, close x N
  bool statements;  // the nesting is of statements, not of an expression
};

class DeepNesting : public ::testing::TestWithParam<NestingCase> {};

TEST_P(DeepNesting, GetsAnErrorReplyAndTheServerStaysUp) {
  constexpr int kDepth = 100000;
  QxdbServer server;
  const auto& c = GetParam();
  std::string script = c.statements ? "DECLARE I INTEGER; " : "SELECT ";
  for (int i = 0; i < kDepth; ++i) script += c.open;
  script += c.inner;
  for (int i = 0; i < kDepth; ++i) script += c.close;
  if (!c.statements) script += " AS x;";
  {
    ClientChain hostile(server.port(), server.adminPassword());
    try {
      hostile.run(script);
      ADD_FAILURE() << "a script nested " << kDepth << " deep ran";
    } catch (const qxclient::DatabaseError& e) {
      EXPECT_NE(e.errorCode(), qxproto::err::kLostConnection) << e.what();
    }
  }
  ClientChain other(server.port(), server.adminPassword());
  EXPECT_EQ(other.run("SELECT 1 AS one;").rows.size(), 1u);
  EXPECT_EQ(server.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, DeepNesting,
    ::testing::Values(NestingCase{"Parentheses", "(", "1", ")", false},
                      NestingCase{"Negations", "- ", "1", "", false},
                      NestingCase{"SubQueries", "(SELECT ", "1", ")", false},
                      NestingCase{"Ifs", "IF 1 = 1 THEN ", "SET I = 1;", " END IF;", true},
                      NestingCase{"Whiles", "WHILE I < 0 do ", "SET I = 1;", " END WHILE;", true}),
    qxtestsupport::CaseName());

// ---- A burst past the session limit ----

TEST(ConnectionBurst, FiveHundredAttemptsAgainstALimitOf256) {
  constexpr int kLimit = 256, kAttempts = 500;
  QxdbOptions opts;
  opts.maxSessions = kLimit;
  // This test derives the 500 login proofs one after the other (slow under a sanitizer): the
  // login deadline must not end attempts that merely wait for their turn here.
  opts.extraServeArgs = {"--login-timeout-ms", "120000"};
  QxdbServer server(opts);
  // Each attempt is a whole login, driven step by step for all sockets at once: the handshake,
  // then the two login messages. Connections that have not logged in take no session place, so
  // the limit shows at the login (or at the connect, once the places are taken).
  struct Attempt {
    RawSocket socket;
    qxproto::scram::Client scram;
    int step = 0;  // replies received so far
  };
  std::vector<Attempt> attempts;
  attempts.reserve(kAttempts);
  for (int i = 0; i < kAttempts; ++i)
    attempts.push_back(Attempt{RawSocket(server.port()), {kAdmin, server.adminPassword()}});
  for (auto& a : attempts) {
    ASSERT_TRUE(a.socket.connected());
    a.socket.send(
        helloFrame());  // a refused one may be closed already: its refusal is waiting to be read
  }
  // Every attempt ends: logged in, or refused. Bounded by a deadline.
  int admitted = 0, refused = 0, other = 0;
  std::vector<bool> answered(kAttempts, false);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (int left = kAttempts; left > 0 && Clock::now() < deadline;) {
    std::vector<pollfd> fds;
    std::vector<int> which;
    for (int i = 0; i < kAttempts; ++i)
      if (!answered[i]) {
        fds.push_back({attempts[i].socket.fd(), POLLIN, 0});
        which.push_back(i);
      }
    ::poll(fds.data(), fds.size(), 200);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Attempt& a = attempts[which[k]];
      const bool open = a.socket.pull();
      for (auto m = a.socket.take(); m && !answered[which[k]]; m = a.socket.take()) {
        const auto* e = std::get_if<qxproto::Error>(&m->body);
        if (a.step == 0 && std::holds_alternative<qxproto::HelloReply>(m->body)) {
          a.socket.send(qxproto::encodeFrame(
              qxproto::Message{2, qxproto::LoginStart{a.scram.clientFirst()}}));
        } else if (const auto* c = std::get_if<qxproto::LoginChallenge>(&m->body);
                   a.step == 1 && c != nullptr) {
          a.socket.send(qxproto::encodeFrame(
              qxproto::Message{3, qxproto::LoginFinish{a.scram.clientFinal(c->serverFirst)}}));
        } else if (a.step == 2 && std::holds_alternative<qxproto::LoginDone>(m->body)) {
          ++admitted;
          answered[which[k]] = true;
        } else if (e != nullptr && e->code == qxproto::err::kTooManySessions) {
          ++refused;
          EXPECT_NE(e->message.find("256"), std::string::npos) << e->message;
          answered[which[k]] = true;
        } else {
          ++other;
          answered[which[k]] = true;
        }
        ++a.step;
      }
      if (!open && !answered[which[k]]) {
        ++other;  // closed without a verdict
        answered[which[k]] = true;
      }
      if (answered[which[k]]) --left;
    }
  }
  EXPECT_EQ(admitted, kLimit);
  EXPECT_EQ(refused, kAttempts - kLimit);
  EXPECT_EQ(other, 0);
  attempts.clear();

  // The server is up and serves once the burst is gone. Its sessions end as their threads see the
  // hang-ups, so the first logins may still meet the limit: retry within a bound.
  const auto until = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    try {
      ClientChain after(server.port(), server.adminPassword());
      EXPECT_EQ(after.run("SELECT 1 AS one;").rows.size(), 1u);
      break;
    } catch (const qxclient::DatabaseError& e) {
      ASSERT_EQ(e.errorCode(), qxproto::err::kTooManySessions) << e.what();
      ASSERT_LT(Clock::now(), until) << "sessions of closed connections were never freed";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(server.terminate(), 0);
}

}  // namespace
}  // namespace qxsystest

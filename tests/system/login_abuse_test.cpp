// Hostile clients before login against a real qxdb on loopback: password guessing on one
// connection and on many, floods of connections that never log in, and a full server. Each case
// ends by logging in from an address of its own: whatever the attacker did, the server must still
// serve. Clients bind their own source address (any of 127.0.0.0/8 reaches the server on
// 127.0.0.1), so one test can be an attacker on 127.0.0.1 and a bystander on 127.0.0.2.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/database_error.h"
#include "protocol/error_codes.h"
#include "protocol/messages.h"
#include "protocol/scram.h"
#include "tests/support/case_name.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/wire_client.h"
#include "tests/system/system_clients.h"

namespace qxsystest {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using namespace qxproto;
using Clock = std::chrono::steady_clock;
using qxtestsupport::QxdbOptions;
using qxtestsupport::QxdbServer;

// Bound on any single wait for the server: far above every delay it adds on purpose.
constexpr int kBoundMs = 10000;
// The server's defaults, which the cases below run against unless they say otherwise.
constexpr int kAttemptsPerSecond = 5;
constexpr auto kFailureDelay = std::chrono::milliseconds(500);
// "Promptly", for a correct login the attacker must not slow down: generous on a loaded machine,
// far below what a queue behind the guesses would take.
constexpr auto kPrompt = std::chrono::seconds(1);

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A connection from a chosen loopback address, speaking frames; blocking, one thread at a time.
class RawClient {
 public:
  RawClient(const std::string& source, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot connect from " + source);
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }

  void send(const Message& m) {
    const std::string bytes = encodeFrame(m);
    (void)::send(fd_, bytes.data(), bytes.size(),
                 MSG_NOSIGNAL);  // a closed connection shows on read
  }

  // The next message; nullopt when the server closed the connection. Throws when nothing comes
  // within kBoundMs.
  std::optional<Message> read() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
    for (;;) {
      if (in_.size() >= kFrameHeaderSize) {
        const auto n = parseFrameHeader(reinterpret_cast<const unsigned char*>(in_.data()));
        if (in_.size() >= kFrameHeaderSize + n) {
          Message m = decode(std::string_view(in_).substr(kFrameHeaderSize, n));
          in_.erase(0, kFrameHeaderSize + n);
          return m;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0)
        throw std::runtime_error("no answer from the server within the bound");
      char buf[4096];
      const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) return std::nullopt;  // end of stream, or reset
      in_.append(buf, static_cast<std::size_t>(k));
    }
  }

  Message expectMessage() {
    auto m = read();
    if (!m) throw std::runtime_error("the server closed the connection");
    return std::move(*m);
  }

  void handshake() {
    send(Message{1, Hello{kMagic, kVersion, "hostile"}});
    if (!std::holds_alternative<HelloReply>(expectMessage().body))
      throw std::runtime_error("no HelloReply");
  }

  // Handshake and the first login step; returns the LoginFinish that completes the login.
  Message prepareLogin(const std::string& user, const std::string& password) {
    handshake();
    scram::Client scram(user, password);
    send(Message{2, LoginStart{scram.clientFirst()}});
    const auto challenge = expectMessage();
    const auto* c = std::get_if<LoginChallenge>(&challenge.body);
    if (c == nullptr) throw std::runtime_error("no LoginChallenge");
    return Message{3, LoginFinish{scram.clientFinal(c->serverFirst)}};
  }

  // A whole login; the reply to LoginFinish.
  Message login(const std::string& user, const std::string& password) {
    send(prepareLogin(user, password));
    return expectMessage();
  }

 private:
  int fd_ = -1;
  std::string in_;
};

int errorCode(const Message& m) {
  const auto* e = std::get_if<Error>(&m.body);
  return e != nullptr ? e->code : 0;
}

// Logs in from `source`, asks for the aliases and returns how long the login took.
Clock::duration correctLogin(const QxdbServer& server, const std::string& source) {
  RawClient c(source, server.port());
  const auto t0 = Clock::now();
  const Message done = c.login(kAdmin, server.adminPassword());
  const auto took = Clock::now() - t0;
  EXPECT_TRUE(std::holds_alternative<LoginDone>(done.body))
      << "error " << errorCode(done) << " from " << source;
  c.send(Message{4, ListAliases{}});
  const Message aliases = c.expectMessage();
  const auto* list = std::get_if<AliasList>(&aliases.body);
  EXPECT_TRUE(list != nullptr && list->names == std::vector<std::string>{"Bench"});
  return took;
}

// The soft limit on open files up to the hard one: a flood holds a descriptor per connection
// in this process (and in the server, which raises its own limit the same way).
void raiseOpenFileLimit(rlim_t needed) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  ASSERT_GE(lim.rlim_cur, needed) << "too few open files allowed for this test";
}

// `count` connections from `source` that never log in; every third sends half a frame header,
// every third does the handshake, the rest send nothing.
std::vector<std::unique_ptr<RawClient>> idleFlood(const QxdbServer& server,
                                                  const std::string& source, int count) {
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < count; ++i) {
    flood.push_back(std::make_unique<RawClient>(source, server.port()));
    if (i % 3 == 1) (void)::send(flood.back()->fd(), "\0\0", 2, MSG_NOSIGNAL);
    if (i % 3 == 2) flood.back()->handshake();
  }
  return flood;
}

// How many of `clients` the server has answered or closed (readable), waiting until at least
// `atLeast` are or the bound has passed.
int readableCount(const std::vector<std::unique_ptr<RawClient>>& clients, int atLeast) {
  std::vector<pollfd> fds;
  for (const auto& c : clients) fds.push_back(pollfd{c->fd(), POLLIN, 0});
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  int ready = 0;
  do {
    ::poll(fds.data(), fds.size(), 100);
    ready = static_cast<int>(
        std::count_if(fds.begin(), fds.end(), [](const pollfd& p) { return p.revents != 0; }));
  } while (ready < atLeast && Clock::now() < deadline);
  return ready;
}

// A load level of `clients` sessions at once, each logging in and running a statement.
void clientLevel(const QxdbServer& server, int clients) {
  std::latch go(clients);
  std::vector<std::string> failures(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      try {
        qxtestsupport::WireClient conn("127.0.0.1", server.port());
        go.arrive_and_wait();
        conn.login(kAdmin, server.adminPassword());
        const auto rs = conn.execute(conn.openDatabase("Bench"), "SELECT 1 AS one");
        if (rs.rows.size() != 1) failures[i] = "wrong result";
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < clients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
}

// ---- The cases ----

void guessesOnOneConnection(const QxdbServer& server) {
  RawClient c("127.0.0.1", server.port());
  const Message finish = c.prepareLogin(kAdmin, "guess-1");
  const auto t0 = Clock::now();
  c.send(finish);
  const Message reply = c.expectMessage();
  EXPECT_GE(Clock::now() - t0, kFailureDelay) << "the failure came back before its delay";
  EXPECT_EQ(reply.requestId, finish.requestId);
  EXPECT_EQ(errorCode(reply), err::kInvalidUserPassword);
  // The next guess finds the connection closed: nothing more is answered on it.
  scram::Client next(kAdmin, "guess-2");
  c.send(Message{4, LoginStart{next.clientFirst()}});
  EXPECT_FALSE(c.read().has_value()) << "the connection stays open after a failed login";
}

void guessesOnManyConnections(const QxdbServer& server) {
  // Every connection is ready to send its guess; then all guesses go at once.
  constexpr int kConnections = 15;
  std::vector<std::unique_ptr<RawClient>> guessers;
  std::vector<Message> finishes;
  for (int i = 0; i < kConnections; ++i) {
    guessers.push_back(std::make_unique<RawClient>("127.0.0.1", server.port()));
    finishes.push_back(guessers.back()->prepareLogin(kAdmin, "guess-" + std::to_string(i)));
  }
  const auto t0 = Clock::now();
  std::vector<double> answeredAt(kConnections, -1);
  std::vector<int> codes(kConnections, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kConnections; ++i) {
    guessers[i]->send(finishes[i]);
    readers.emplace_back([&, i] {
      try {
        const auto m = guessers[i]->read();
        codes[i] = m ? errorCode(*m) : -1;
        answeredAt[i] = secondsSince(t0);
      } catch (const std::exception&) {
        codes[i] = -2;  // no answer within the bound
      }
    });
  }

  // Meanwhile a client from another address logs in, not queued behind the guesses.
  const auto took = correctLogin(server, "127.0.0.2");
  EXPECT_LT(took, kPrompt);
  for (auto& t : readers) t.join();

  for (int i = 0; i < kConnections; ++i)
    EXPECT_EQ(codes[i], err::kInvalidUserPassword) << "guess " << i;
  // By the time the k-th answer arrived, the server can have checked at most a burst plus the
  // per-second pace of the time gone by (+1 for where the window's edges fall).
  std::sort(answeredAt.begin(), answeredAt.end());
  for (int k = 1; k <= kConnections; ++k) {
    const double t = answeredAt[k - 1];
    EXPECT_LE(k, kAttemptsPerSecond + kAttemptsPerSecond * t + 1)
        << k << " guesses answered within " << t << " s from one address";
  }
}

void clientLibraryReportsTheRefusal(const QxdbServer& server) {
  // The tool's own chain: the refusal arrives before the close and is reported as such.
  try {
    ClientChain chain(server.port(), "not-the-password");
    ADD_FAILURE() << "a wrong password logged in";
  } catch (const qxclient::DatabaseError& e) {
    EXPECT_EQ(e.errorCode(), err::kInvalidUserPassword) << e.what();
  }
}

void idleFloodWhileClientsLogIn(const QxdbServer& server) {
  constexpr int kFlood = 1000, kLevel = 100, kDefaultWaitingCap = 1024;
  raiseOpenFileLimit(2000);
  const auto flood = idleFlood(server, "127.0.0.1", kFlood);
  EXPECT_LT(correctLogin(server, "127.0.0.2"), kPrompt);
  EXPECT_LT(correctLogin(server, "127.0.0.1"), kPrompt) << "from the flood's own address";
  clientLevel(server, kLevel);
  // The level's connections took their room in the gate from the flood, and no more than that.
  EXPECT_LE(readableCount(flood, 0), kFlood + kLevel - kDefaultWaitingCap);
}

void idleFloodBeyondTheWaitingCap(const QxdbServer& server) {
  constexpr int kCap = 200, kFlood = 1000;
  raiseOpenFileLimit(2000);
  const auto flood = idleFlood(server, "127.0.0.1", kFlood);
  // The gate keeps at most kCap waiting: the rest of the flood is closed, oldest first.
  EXPECT_GE(readableCount(flood, kFlood - kCap), kFlood - kCap);
  EXPECT_LT(correctLogin(server, "127.0.0.2"), kPrompt);
  EXPECT_LT(correctLogin(server, "127.0.0.1"), kPrompt) << "from the flood's own address";
}

void sessionLimitWithIdleConnections(const QxdbServer& server) {
  // Connections that have not logged in take no session place ...
  const auto idle = idleFlood(server, "127.0.0.1", 50);
  qxtestsupport::WireClient a("127.0.0.1", server.port()), b("127.0.0.1", server.port());
  a.login(kAdmin, server.adminPassword());
  b.login(kAdmin, server.adminPassword());
  // ... and a full server says so before the client has sent anything.
  RawClient third("127.0.0.2", server.port());
  const Message refusal = third.expectMessage();
  EXPECT_EQ(refusal.requestId, 0u);
  EXPECT_EQ(errorCode(refusal), err::kTooManySessions);
  EXPECT_FALSE(third.read().has_value());
  EXPECT_EQ(a.listAliases(), std::vector<std::string>{"Bench"});
}

struct HostileCase {
  const char* name;
  std::vector<std::string> serveArgs;
  std::function<void(const QxdbServer&)> attack;
};

class HostileClients : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileClients, LeaveTheServerUsable) {
  QxdbOptions opts;
  opts.extraServeArgs = GetParam().serveArgs;
  QxdbServer server(opts);
  GetParam().attack(server);
  // The attacker is gone; a newcomer logs in once its place is free (the server notices closed
  // sessions a moment after their clients leave).
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  for (;;) {
    try {
      RawClient c("127.0.0.9", server.port());
      const Message done = c.login(kAdmin, server.adminPassword());
      EXPECT_TRUE(std::holds_alternative<LoginDone>(done.body)) << "error " << errorCode(done);
      break;
    } catch (const std::runtime_error& e) {
      // Refused at once with 11003 while the places were still taken: try again.
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "no login after the attack: " << e.what();
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, HostileClients,
    ::testing::Values(
        HostileCase{"GuessesOnOneConnection", {}, guessesOnOneConnection},
        // A login deadline far beyond the time the paced guesses take, so that all are answered.
        HostileCase{
            "GuessesOnManyConnections", {"--login-timeout-ms", "30000"}, guessesOnManyConnections},
        HostileCase{"ClientLibraryReportsTheRefusal", {}, clientLibraryReportsTheRefusal},
        // The flood is held for the whole case, not cut short by the login deadline.
        HostileCase{"IdleFloodWhileClientsLogIn",
                    {"--login-timeout-ms", "30000"},
                    idleFloodWhileClientsLogIn},
        HostileCase{"IdleFloodBeyondTheWaitingCap",
                    {"--login-timeout-ms", "30000", "--max-waiting-logins", "200"},
                    idleFloodBeyondTheWaitingCap},
        HostileCase{"SessionLimitWithIdleConnections",
                    {"--max-sessions", "2"},
                    sessionLimitWithIdleConnections}),
    qxtestsupport::CaseName());

}  // namespace
}  // namespace qxsystest

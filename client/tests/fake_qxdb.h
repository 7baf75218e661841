// A tiny qxdb look-alike on 127.0.0.1 for transport tests that need a server to misbehave on
// cue: stay silent, hold a reply, hang up mid-request, ask for a costly login, forge its proof.
// Speaks the real protocol and the real SCRAM login (user "Administrator", password given). One
// thread per connection; all public members are thread-safe.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.h"
#include "protocol/scram.h"

namespace qxclient::testing {

// Listens on a free loopback port and plays the server side of a qxdb connection, with Options
// choosing which step goes wrong. The constructor opens the socket and starts an accepting thread,
// which gives each connection a thread running serve(). That loop reads a frame, decodes it and
// answers by message type under the request's own id. Tests steer and observe it through
// releaseExecutes() and the counters. The destructor sets the stop flag, wakes the blocked
// threads, joins them and closes the sockets last.
class FakeQxdb {
 public:
  struct Options {
    std::string password = "secret";
    bool answerHello = true;   // false: a server that accepts and never answers
    bool holdExecute = false;  // Execute replies wait for releaseExecutes()
    bool hangUpOnExecute = false;
    // Non-zero: the iteration count the login challenge asks for (the keys stay those of the
    // default count, so only a refusal is meaningful).
    std::uint32_t loginIterations = 0;
    bool forgeServerSignature = false;  // the final login reply carries a wrong signature
  };

  explicit FakeQxdb(Options o) : opts_(std::move(o)), creds_(makeCredentials(opts_)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free one; getsockname() writes the
    // chosen port back into a. Several fakes can therefore run at once in one process.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("fake qxdb: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    // Started last, in the body, when port_ is set and the members declared after acceptor_, such
    // as mu_ and clients_, already exist for the new thread.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeQxdb() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      // shutdown() makes a recv() blocked in serve() return, yet keeps the descriptor number
      // reserved until the thread using it has been joined.
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // The acceptor goes first: once it has ended, threads_ and clients_ can no longer grow, so the
    // loops below may walk them without mu_.
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (int fd : clients_) ::close(fd);
    ::close(listenFd_);
  }

  std::uint16_t port() const { return port_; }
  int pings() const { return pings_.load(); }
  int executesReceived() const { return executes_.load(); }
  void releaseExecutes() {
    {
      std::lock_guard l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  static qxproto::scram::Credentials makeCredentials(const Options& o) {
    auto c = qxproto::scram::makeCredentials(o.password);
    if (o.loginIterations != 0) c.iterations = o.loginIterations;
    return c;
  }

  void acceptLoop() {
    for (;;) {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      std::lock_guard l(mu_);
      // A connection accepted while the destructor runs is closed here: the shutdown loop over
      // clients_ has already passed, so nothing would wake its thread.
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      clients_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool readAll(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      // recv() may deliver fewer bytes than asked, so the loop runs until n is used up; 0 (peer
      // closed) and -1 (error) both give false. An empty payload succeeds without reading.
      ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static void send(int fd, std::uint32_t id, qxproto::Body body) {
    const std::string bytes = qxproto::encodeFrame(qxproto::Message{id, std::move(body)});
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  void serve(int fd) {
    qxproto::scram::Server scram(
        [this](const std::string& user) -> std::optional<qxproto::scram::Credentials> {
          if (user == "Administrator") return creds_;
          return std::nullopt;
        },
        "fake-seed");
    for (;;) {
      unsigned char header[qxproto::kFrameHeaderSize];
      if (!readAll(fd, header, sizeof header)) return;
      std::string payload(qxproto::parseFrameHeader(header), '\0');
      if (!readAll(fd, payload.data(), payload.size())) return;
      const qxproto::Message m = qxproto::decode(payload);
      const std::uint32_t id = m.requestId;
      if (std::holds_alternative<qxproto::Hello>(m.body)) {
        if (opts_.answerHello)
          send(fd, id, qxproto::HelloReply{qxproto::kMagic, qxproto::kVersion, "fake"});
      } else if (auto* s = std::get_if<qxproto::LoginStart>(&m.body)) {
        send(fd, id, qxproto::LoginChallenge{scram.serverFirst(s->clientFirst)});
      } else if (auto* f = std::get_if<qxproto::LoginFinish>(&m.body)) {
        auto final = scram.serverFinal(f->clientFinal);
        if (final && opts_.forgeServerSignature)
          send(fd, id,
               qxproto::LoginDone{"v=" + qxproto::scram::base64Encode(std::string(32, 'x'))});
        else if (final)
          send(fd, id, qxproto::LoginDone{*final});
        else
          send(
              fd, id,
              qxproto::Error{qxproto::err::kInvalidUserPassword, "Invalid user name or password."});
      } else if (std::holds_alternative<qxproto::ListAliases>(m.body)) {
        send(fd, id, qxproto::AliasList{{"Bench"}});
      } else if (std::holds_alternative<qxproto::OpenDatabase>(m.body)) {
        send(fd, id, qxproto::Handle{1});
      } else if (std::holds_alternative<qxproto::Ping>(m.body)) {
        ++pings_;
        send(fd, id, qxproto::Ok{});
      } else if (std::holds_alternative<qxproto::Execute>(m.body)) {
        // Counted before the hang-up or the hold, so a test can poll executesReceived() to learn
        // that the request has arrived while its reply is still outstanding.
        ++executes_;
        if (opts_.hangUpOnExecute) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        if (opts_.holdExecute) {
          std::unique_lock l(mu_);
          // released_ stays true, so later Executes pass straight through. stop_ is part of the
          // condition so that the destructor can join a thread whose test never released it.
          cv_.wait(l, [&] { return released_ || stop_; });
          if (stop_) return;
        }
        qxproto::ResultSet rs;
        rs.columns = {{"result", qxproto::ValueType::kDouble}};
        rs.rows = {{qxproto::Value(2.5)}};
        send(fd, id, qxproto::Result{rs});
      } else {
        send(fd, id, qxproto::Ok{});
      }
    }
  }

  // Must stay declared before creds_, because members are initialised in declaration order and
  // creds_ is computed from opts_.
  const Options opts_;
  const qxproto::scram::Credentials creds_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<int> pings_{0};
  std::atomic<int> executes_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  // State below is protected by mu_.
  bool stop_ = false;
  bool released_ = false;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
};

}  // namespace qxclient::testing

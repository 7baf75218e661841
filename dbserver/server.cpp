// Acceptor, login gate and session registry. The main thread runs an io_context with the
// acceptor and the login gate: connections that have not logged in cost no thread. A logged-in
// session does blocking I/O on its own thread and socket. A finished session's thread is joined
// at the next accept or login, or at the stop. SIGINT and SIGTERM stay blocked in every thread and
// are taken by one sigwait() thread, so a second signal during the stop cannot kill the process.
#include "dbserver/server.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "dbserver/engine/engine.h"
#include "dbserver/hangup_watcher.h"
#include "dbserver/session.h"
#include "dbserver/session_accounts.h"
#include "dbserver/users_file.h"
#include "protocol/messages.h"
#include "sync/mutex.h"

namespace qxdb {
namespace {

using asio::ip::tcp;

// How long a stop waits for cancelled requests to leave the engine before it closes the
// sessions anyway (a cancelled request normally ends within milliseconds).
constexpr std::chrono::seconds kCancelBound{10};

class Server {
 public:
  Server(asio::io_context& io, tcp::endpoint endpoint, SessionContext& ctx, const UsersFile& users,
         std::string fakeSeed, int maxSessions, const LoginLimits& login)
      : acceptor_(io, endpoint),
        ctx_(ctx),
        maxSessions_(maxSessions),
        gate_(std::in_place, io, users, std::move(fakeSeed), login,
              [this](int fd, std::uint32_t requestId, std::string serverFinal) {
                startSession(fd, requestId, std::move(serverFinal));
              }) {}

  tcp::endpoint localEndpoint() const { return acceptor_.local_endpoint(); }

  void startAccept() {
    acceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) admit(std::move(socket));
      startAccept();
    });
  }

  void stopAccepting() {
    asio::error_code ec;
    acceptor_.close(ec);
  }

  // Closes the connections that have not logged in.
  void closeGate() { gate_.reset(); }

  // Cancels every session and joins their threads.
  void stopSessions() {
    std::vector<std::thread> threads;
    {
      qxsync::MutexLock lock(mu_);
      // First every running request is cancelled and has left the engine; only then do sessions
      // end. A session's end releases its locks, and a cancelled waiter must not take them over
      // and finish work that the stop should cut short.
      for (auto& [id, s] : sessions_) s.session->cancel();
      const auto deadline = std::chrono::steady_clock::now() + kCancelBound;
      for (auto& [id, s] : sessions_) s.session->waitOutsideEngine(deadline);
      for (auto& [id, s] : sessions_) s.session->stop();
      for (auto& [id, s] : sessions_) threads.push_back(std::move(s.thread));
    }
    for (auto& t : threads) t.join();
    qxsync::MutexLock lock(mu_);
    sessions_.clear();
    finished_.clear();
  }

 private:
  struct Slot {
    std::unique_ptr<Session> session;
    std::thread thread;
  };

  // A full server says so at once, before the client's Hello; otherwise the connection goes
  // through the login gate, which holds no session place.
  void admit(tcp::socket socket) {
    reapFinished();
    {
      qxsync::MutexLock lock(mu_);
      if (static_cast<int>(sessions_.size()) >= maxSessions_) {
        refuse(socket.native_handle(), 0);
        asio::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
    }
    if (gate_) gate_->admit(std::move(socket));
  }

  // A client proved its password: its session gets a place and a thread, unless the places
  // filled up while it logged in.
  void startSession(int fd, std::uint32_t loginRequestId, std::string serverFinal) {
    reapFinished();
    qxsync::MutexLock lock(mu_);
    if (static_cast<int>(sessions_.size()) >= maxSessions_) {
      refuse(fd, loginRequestId);
      ::close(fd);
      return;
    }
    const std::uint64_t id = nextId_++;
    Slot& slot = sessions_[id];
    slot.session = std::make_unique<Session>(fd, ctx_, loginRequestId, std::move(serverFinal));
    Session* session = slot.session.get();
    try {
      slot.thread = std::thread([this, id, session] {
        session->run();
        qxsync::MutexLock lock(mu_);
        finished_.push_back(id);
      });
    } catch (const std::system_error&) {
      sessions_.erase(id);  // no thread to be had: the client sees the connection close
    }
  }

  // Tells the client why, in one write; a frame this small always fits the socket buffer.
  void refuse(int fd, std::uint32_t requestId) {
    const auto reply = qxproto::encodeFrame(qxproto::Message{
        requestId, qxproto::Error{qxproto::err::kTooManySessions,
                                  "Too many sessions: the server's limit of " +
                                      std::to_string(maxSessions_) + " sessions is reached."}});
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void reapFinished() EXCLUDES(mu_) {
    std::vector<Slot> done;
    {
      qxsync::MutexLock lock(mu_);
      for (std::uint64_t id : finished_) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) continue;
        done.push_back(std::move(it->second));
        sessions_.erase(it);
      }
      finished_.clear();
    }
    for (auto& s : done) s.thread.join();  // the thread has returned or is about to
  }

  tcp::acceptor acceptor_;
  SessionContext& ctx_;
  const int maxSessions_;
  std::optional<LoginGate> gate_;  // I/O thread only; reset at the stop

  qxsync::Mutex mu_;
  std::map<std::uint64_t, Slot> sessions_ GUARDED_BY(mu_);
  std::vector<std::uint64_t> finished_ GUARDED_BY(mu_);  // ids whose run() has returned
  std::uint64_t nextId_ GUARDED_BY(mu_) = 1;
};

// Secret for the made-up credentials of unknown users: stable across restarts (so a probe cannot
// tell a real user by a changing salt) and unknown to clients.
std::string fakeSeedOf(const UsersFile& users) {
  std::string seed = "qxdb-unknown-user";
  if (auto admin = users.find("Administrator")) seed += admin->serverKey + admin->storedKey;
  return seed;
}

// Each connection holds a descriptor, and a thousand idle ones must not starve the sessions:
// the soft limit on open files goes up to the hard limit.
void raiseOpenFileLimit(const ServeOptions& opts) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  // A session holds its socket and its databases' files; a waiting login holds its socket.
  const rlim_t wanted =
      static_cast<rlim_t>(opts.maxSessions) * 4 + static_cast<rlim_t>(opts.login.maxWaiting) + 64;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted)
    std::cerr << "qxdb: warning: the limit of " << lim.rlim_cur << " open files is below the "
              << wanted << " that the session and login limits may need\n";
}

}  // namespace

int serve(const ServeOptions& opts) {
  raiseOpenFileLimit(opts);
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    const UsersFile users = UsersFile::load(opts.dataDir / "users");
    Catalog catalog(opts.dataDir);
    HangupWatcher watcher;
    SessionAccounts accounts;
    SessionContext ctx{catalog, watcher, accounts};

    asio::io_context io;
    std::unique_ptr<Server> server;
    try {
      server =
          std::make_unique<Server>(io, tcp::endpoint(asio::ip::make_address(opts.host), opts.port),
                                   ctx, users, fakeSeedOf(users), opts.maxSessions, opts.login);
    } catch (const std::exception& e) {
      std::cerr << "qxdb: cannot listen on " << opts.host << ":" << opts.port << ": " << e.what()
                << "\n";
      return 1;
    }
    std::thread signalThread([&] {
      int sig = 0;
      sigwait(&stopSignals, &sig);
      asio::post(io, [&] {
        server->stopAccepting();
        server->closeGate();
        io.stop();
      });
    });
    // On an unexpected way out, wake the signal thread so that it can be joined.
    struct JoinSignalThread {
      std::thread& t;
      ~JoinSignalThread() {
        if (!t.joinable()) return;
        pthread_kill(t.native_handle(), SIGTERM);
        t.join();
      }
    } joinSignalThread{signalThread};
    server->startAccept();
    const auto ep = server->localEndpoint();
    std::printf("qxdb listening on %s:%u\n", ep.address().to_string().c_str(),
                static_cast<unsigned>(ep.port()));
    std::fflush(stdout);
    // qxdb speaks plain TCP: fine on loopback, where it listens by default; anywhere else the
    // operator is told what crosses the network.
    if (!ep.address().is_loopback()) {
      std::fprintf(stderr,
                   "qxdb: warning: %s is not a loopback address: other machines can reach this "
                   "server. Logins are SCRAM-SHA-256 (the password never crosses the network), "
                   "but the traffic is not encrypted.\n",
                   ep.address().to_string().c_str());
    }

    io.run();  // returns only after the signal thread's stop
    signalThread.join();
    server->stopSessions();
    server.reset();
    return 0;  // watcher, then catalog, go out of scope after every session has ended
  } catch (const std::exception& e) {
    std::cerr << "qxdb: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace qxdb

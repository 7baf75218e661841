// One client connection of qxdb: handshake, SCRAM login, then requests answered in order by the
// session's own SessionEngine. Owned by the server; run() runs on the session's own thread,
// stop() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "dbserver/engine/engine.h"
#include "dbserver/hangup_watcher.h"
#include "dbserver/users_file.h"
#include "protocol/messages.h"
#include "protocol/scram.h"

namespace qxdb {

// What every session of one server shares. All members outlive the sessions.
struct SessionContext {
  Catalog& catalog;
  const UsersFile& users;
  std::string fakeSeed;  // secret for the made-up credentials of unknown users
  HangupWatcher& watcher;
  std::chrono::milliseconds loginTimeout{10000};  // a connection not logged in by then is closed
};

class Session {
 public:
  Session(asio::ip::tcp::socket socket, SessionContext& ctx);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the connection until the client leaves, breaks the protocol or stop() is called.
  // Frees the engine (transactions, locks, temporary tables) before it returns. Never throws.
  void run();
  // Any thread: makes the engine's running and later requests fail (sticky).
  void cancel();
  // Any thread: waits until the session is not inside an engine call, at most until deadline.
  // Returns false on time-out.
  bool waitOutsideEngine(std::chrono::steady_clock::time_point deadline);
  // Any thread: cancels, and ends run() soon by shutting the socket down.
  void stop();

 private:
  void serve();  // handshake and request loop; throws on a broken connection
  std::optional<qxproto::Message> readMessage();  // nullopt: the client closed the connection
  void writeMessage(const qxproto::Message& m);
  // Raw socket I/O. Before login every wait ends at the login deadline (throws LoginTimedOut);
  // after login they block as long as the peer takes.
  void awaitReady(short events);
  std::size_t readExact(char* data, std::size_t n);  // fewer than n only at the end of the stream
  void writeAll(const std::string& bytes);
  qxproto::Body handle(const qxproto::Body& request);
  qxproto::Body handleEngine(const qxproto::Body& request);

  asio::ip::tcp::socket socket_;
  SessionContext& ctx_;
  std::optional<qxproto::scram::Server> login_;  // a login in progress
  bool loggedIn_ = false;
  const std::chrono::steady_clock::time_point loginDeadline_;
  std::atomic<bool> stopping_{false};

  // engine_ is created at login and destroyed by run()'s thread; engineMu_ keeps cancel() from
  // another thread off a dying engine. State below is protected by engineMu_.
  std::mutex engineMu_;
  std::condition_variable leftEngine_;
  std::unique_ptr<SessionEngine> engine_;
  bool inEngine_ = false;  // a request is running in the engine
};

}  // namespace qxdb

// One logged-in client connection of qxdb: requests answered in order by the session's own
// SessionEngine. The login gate has done the handshake and checked the password; the session
// sends the LoginDone reply once its engine is ready. Owned by the server; run() runs on the
// session's own thread, stop() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dbserver/engine/engine.h"
#include "dbserver/hangup_watcher.h"
#include "dbserver/session_accounts.h"
#include "protocol/messages.h"
#include "sync/mutex.h"

namespace qxdb {

// What every session of one server shares. All members outlive the sessions.
struct SessionContext {
  Catalog& catalog;
  HangupWatcher& watcher;
  SessionAccounts& accounts;
};

class Session {
 public:
  // fd: a connected socket in blocking mode whose client has just proved its password; the
  // session owns it. loginRequestId and serverFinal make the LoginDone reply run() sends first.
  Session(int fd, SessionContext& ctx, std::uint32_t loginRequestId, std::string serverFinal);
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
  class EngineScope;
  void serve();  // the LoginDone reply and the request loop; throws on a broken connection
  // nullopt: the client closed the connection. arrivalRealNs: when the request's first bytes
  // reached the socket (CLOCK_REALTIME, the kernel's receive time stamp), 0 when unknown.
  std::optional<qxproto::Message> readMessage(std::uint64_t& arrivalRealNs);
  void writeMessage(const qxproto::Message& m);
  // Raw socket I/O; they block as long as the peer takes.
  // Fewer than n only at the end of the stream. arrivalRealNs, when given, gets the receive time
  // stamp of the first bytes read (0 when the kernel gave none).
  std::size_t readExact(char* data, std::size_t n, std::uint64_t* arrivalRealNs = nullptr);
  void writeAll(const std::string& bytes);
  qxproto::Body handle(const qxproto::Body& request);
  // One request read, answered and accounted in account_.
  void serveRequest(qxproto::Message& request, std::uint64_t arrivalRealNs);
  qxproto::Body handleEngine(const qxproto::Body& request);

  const int fd_;
  SessionContext& ctx_;
  const std::uint32_t loginRequestId_;
  const std::string serverFinal_;
  std::atomic<bool> stopping_{false};

  // This session's time account, listed in ctx_.accounts while run() serves; written by run()'s
  // thread only. lastReplyRealNs_: when the last reply was sent (0 before the first).
  SessionAccounts::Opened account_;
  std::uint64_t lastReplyRealNs_ = 0;

  // run()'s thread is the only writer of engine_: its own reads need no lock.
  SessionEngine& ownEngine() NO_THREAD_SAFETY_ANALYSIS { return *engine_; }

  // engine_ is created at login and destroyed by run()'s thread; engineMu_ keeps cancel() from
  // another thread off a dying engine.
  qxsync::Mutex engineMu_;
  std::condition_variable leftEngine_;
  std::unique_ptr<SessionEngine> engine_ GUARDED_BY(engineMu_);
  bool inEngine_ GUARDED_BY(engineMu_) = false;  // a request is running in the engine
};

}  // namespace qxdb

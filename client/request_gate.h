// What a connection built on a server's own client library (libpq, Connector/C) keeps about its
// requests: whether it is open and, once not, why; whether a request is under way; and the one
// wait every request makes, a poll() on the library's socket together with an eventfd that
// close() signals, through the net-idle hook (net_wait.h). Owned by one connection: begin(),
// end(), waitFor() and lose() on the requesting thread; close(), closedByCaller() and isOpen()
// from any thread.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "sync/mutex.h"

namespace qxclient {

class RequestGate {
 public:
  using Clock = std::chrono::steady_clock;

  // `where` ("host:port") names the server in the failures it raises; `overlapped`: waits run
  // the calling thread's net-idle hook, telling it `sender`. Throws 11101 without an eventfd.
  RequestGate(std::string where, bool overlapped, void* sender);
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // A request begins; throws the connection's failure (11101 and its message) once it has
  // failed or been closed.
  void begin() EXCLUDES(mu_);
  // The request has ended. True when the connection failed or was closed meanwhile: its links
  // are then the caller's to release, and nobody else touches them any more.
  bool end() EXCLUDES(mu_);

  // What close() found.
  enum class Closed {
    kAlready,        // failed or closed before: nothing to do
    kDuringRequest,  // the request under way was woken; its end() releases the links
    kIdle,           // no request: the caller releases the links (no request starts now)
  };
  // Records `message` as the connection's failure (11101) and wakes a request's wait.
  Closed close(const std::string& message) EXCLUDES(mu_);
  // Whether close() ended the connection (rather than a failure of its own).
  bool closedByCaller() const EXCLUDES(mu_);

  // Open and, when no request is under way, `linksAlive()` (called with the gate's lock held, so
  // that no request begins meanwhile) holds.
  bool isOpen(const std::function<bool()>& linksAlive) const EXCLUDES(mu_);

  // Waits until `fd` is ready for `events` (poll's flags) or `timeoutMs` passes (-1: no limit);
  // returns the socket's revents, 0 when the time passed. Throws the failure when close() was
  // called meanwhile; no socket (fd < 0) or a failed poll loses the connection.
  short waitFor(int fd, short events, int timeoutMs);
  short waitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
    return waitFor(fd, events, msUntil(deadline));
  }
  // Milliseconds from now to `deadline`, at least 0; -1 without one.
  static int msUntil(std::optional<Clock::time_point> deadline);

  // The connection is lost: records `message` unless it failed before, and throws the failure.
  [[noreturn]] void lose(const std::string& message) EXCLUDES(mu_);
  // Throws the failure recorded first.
  [[noreturn]] void throwFailure() const EXCLUDES(mu_);

  const std::string& where() const { return where_; }

 private:
  bool markFailedLocked(const std::string& message) REQUIRES(mu_);

  const std::string where_;
  const bool overlapped_;
  void* const sender_;
  const int wakeFd_;  // readable once close() was called during a request

  mutable qxsync::Mutex mu_;
  bool open_ GUARDED_BY(mu_) = true;  // false once failed or closed; never true again
  std::string failMessage_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;            // a request is under way
  bool closedByCaller_ GUARDED_BY(mu_) = false;  // close() ended the connection, not a failure
};

}  // namespace qxclient

/*
 * Coordinates one connection's requesting thread with threads that may close it. A request runs
 * between begin() and end(), and its waits poll the socket together with an eventfd that close()
 * writes to. The open and busy flags change under one lock, which settles whether close() or end()
 * leaves the links to its caller. The first failure recorded is the one later calls throw.
 */
#include "client/request_gate.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/database_error.h"
#include "client/net_wait.h"
#include "protocol/error_codes.h"

namespace qxclient {

RequestGate::RequestGate(std::string where, bool overlapped, void* sender)
    : where_(std::move(where)),
      overlapped_(overlapped),
      sender_(sender),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wakeFd_ < 0) {
    throw DatabaseError(qxproto::err::kLostConnection,
                        fmt::format("eventfd failed: {}", std::strerror(errno)));
  }
}

RequestGate::~RequestGate() {
  ::close(wakeFd_);
}

void RequestGate::begin() {
  qxsync::MutexLock l(mu_);
  if (!open_) throw DatabaseError(qxproto::err::kLostConnection, failMessage_);
  busy_ = true;
}

bool RequestGate::end() {
  qxsync::MutexLock l(mu_);
  busy_ = false;
  return !open_;
}

RequestGate::Closed RequestGate::close(const std::string& message) {
  qxsync::MutexLock l(mu_);
  if (!markFailedLocked(message)) return Closed::kAlready;
  closedByCaller_ = true;
  // Read under the lock that recorded the failure: a busy request will see it in end(), and an
  // idle gate admits no new one.
  if (!busy_) return Closed::kIdle;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);  // the request ends its wait
  return Closed::kDuringRequest;
}

bool RequestGate::closedByCaller() const {
  qxsync::MutexLock l(mu_);
  return closedByCaller_;
}

bool RequestGate::isOpen(const std::function<bool()>& linksAlive) const {
  qxsync::MutexLock l(mu_);
  if (!open_) return false;
  // The links belong to the requesting thread during a request, so they are not probed.
  if (busy_) return true;
  return linksAlive();
}

short RequestGate::waitFor(int fd, short events, int timeoutMs) {
  // poll() ignores a negative descriptor, so the wait would miss the loss.
  if (fd < 0) lose(fmt::format("Connection to {} lost: no socket.", where_));
  pollfd fds[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
  const int rc = netPoll(fds, 2, timeoutMs, overlapped_, sender_, 0);
  if (rc < 0)
    lose(fmt::format("Connection to {} lost: poll failed: {}", where_, std::strerror(errno)));
  // Checked before the socket, so a close wins over data that arrived together with it. The
  // eventfd is not drained and stays readable.
  if (fds[1].revents) throwFailure();  // close() from another thread
  return rc > 0 ? fds[0].revents : 0;
}

int RequestGate::msUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // A passed deadline gives 0, not a negative value, which poll() would take as no limit; the
  // upper bound keeps the cast within int.
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

void RequestGate::lose(const std::string& message) {
  qxsync::MutexLock l(mu_);
  markFailedLocked(message);
  throw DatabaseError(qxproto::err::kLostConnection, failMessage_);
}

void RequestGate::throwFailure() const {
  qxsync::MutexLock l(mu_);
  throw DatabaseError(qxproto::err::kLostConnection, failMessage_);
}

bool RequestGate::markFailedLocked(const std::string& message) {
  if (!open_) return false;
  open_ = false;
  failMessage_ = message;
  return true;
}

}  // namespace qxclient

// One poll() over the watched sockets plus an eventfd. Only POLLRDHUP is asked for: POLLHUP and
// POLLERR are always reported, and leaving out POLLIN keeps a client's pipelined bytes from
// waking the thread in a loop.
#include "dbserver/hangup_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "sync/mutex.h"

namespace qxdb {

HangupWatcher::HangupWatcher() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this] { run(); });
}

HangupWatcher::~HangupWatcher() {
  {
    qxsync::MutexLock lock(mu_);
    stop_ = true;
  }
  wake();
  thread_.join();
  ::close(wakeFd_);
}

void HangupWatcher::wake() {
  const std::uint64_t one = 1;
  // A full counter (never in practice) still leaves the fd readable: the wake-up is not lost.
  [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
}

std::uint64_t HangupWatcher::watch(int fd, std::function<void()> onHangup) {
  std::uint64_t token;
  {
    qxsync::MutexLock lock(mu_);
    token = nextToken_++;
    entries_.emplace(token, Entry{fd, std::move(onHangup)});
  }
  wake();
  return token;
}

void HangupWatcher::unwatch(std::uint64_t token) {
  qxsync::UniqueLock lock(mu_);
  entries_.erase(token);
  callbackDone_.wait(lock.native(), [&]() REQUIRES(mu_) { return runningToken_ != token; });
  // No wake-up needed: a stale fd in the poll set at worst reports once more and is ignored,
  // because its token is gone; the fd stays open until the caller's unwatch() returns.
}

void HangupWatcher::run() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> tokens;
  for (;;) {
    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    tokens.assign(1, 0);
    {
      qxsync::MutexLock lock(mu_);
      if (stop_) return;
      for (const auto& [token, e] : entries_) {
        fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
        tokens.push_back(token);
      }
    }
    const int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) continue;  // EINTR
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
      std::function<void()> callback;
      {
        qxsync::MutexLock lock(mu_);
        auto it = entries_.find(tokens[i]);
        if (it == entries_.end()) continue;  // unwatched meanwhile
        callback = std::move(it->second.onHangup);
        entries_.erase(it);
        runningToken_ = tokens[i];
      }
      callback();
      {
        qxsync::MutexLock lock(mu_);
        runningToken_ = 0;
      }
      callbackDone_.notify_all();
    }
  }
}

}  // namespace qxdb

// The per-thread hook and the wait that uses it. A waiting thread with a wakeable hook is listed
// in a registry by thread id so that wakeNetWait() can reach its condition variable.
#include "client/net_idle.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <unordered_map>
#include <vector>

#include "client/net_wait.h"
#include "sync/mutex.h"

namespace qxclient {
namespace {

struct Hook {
  NetIdleEvent callback;
  std::uint32_t sliceMs = 0;
  std::uint32_t wakeMask = 0;
};

thread_local Hook tlsHook;

// A thread inside netWait() with a hook. A thread inside netPoll() has no condition variable:
// it is woken through its eventfd instead.
struct Waiter {
  qxsync::Mutex* mu;
  std::condition_variable* cv;
  bool woken GUARDED_BY(mu) = false;
  int wakeFd = -1;
};

// Lock order: registryMu, then a waiter's mu.
qxsync::Mutex& registryMu() {
  static auto* m = new qxsync::Mutex;  // never destroyed: waits may outlive static destruction
  return *m;
}
std::unordered_map<std::thread::id, Waiter*>& registry() REQUIRES(registryMu()) {
  static auto* r = new std::unordered_map<std::thread::id, Waiter*>;
  return *r;
}

// Lists the calling thread's wait; a wait nested inside a hook call (the hook may do network
// work of its own) hides the outer one until it ends.
class Registration {
 public:
  explicit Registration(Waiter* w) {
    qxsync::MutexLock l(registryMu());
    Waiter*& slot = registry()[std::this_thread::get_id()];
    outer_ = slot;
    slot = w;
  }
  ~Registration() {
    qxsync::MutexLock l(registryMu());
    if (outer_) {
      registry()[std::this_thread::get_id()] = outer_;
    } else {
      registry().erase(std::this_thread::get_id());
    }
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Waiter* outer_ = nullptr;
};

}  // namespace

void setNetIdle(NetIdleEvent callback, std::uint32_t sliceMs, std::uint32_t wakeMask) {
  tlsHook = Hook{std::move(callback), sliceMs, wakeMask};
}

void wakeNetWait(std::thread::id thread) {
  qxsync::MutexLock l(registryMu());
  auto it = registry().find(thread);
  if (it == registry().end()) return;
  Waiter* w = it->second;
  if (w->wakeFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(w->wakeFd, &one, sizeof one);  // full only if woken already
    return;
  }
  {
    qxsync::MutexLock wl(*w->mu);
    w->woken = true;
  }
  w->cv->notify_all();
}

void netWait(qxsync::Mutex& mu, std::condition_variable& cv, const std::function<bool()>& done,
             bool useHook, void* sender, std::uint32_t value) {
  if (!useHook || !tlsHook.callback) {
    qxsync::UniqueLock l(mu);
    cv.wait(l.native(), done);
    return;
  }
  Waiter self{&mu, &cv};
  Registration reg(&self);
  // Locked through self.mu (the same mutex) so that the analysis sees self.woken guarded.
  qxsync::UniqueLock l(*self.mu);
  while (!done()) {
    if (!tlsHook.callback) {  // removed by the hook itself: finish with a plain wait
      cv.wait(l.native(), done);
      break;
    }
    // A slice of 0 would spin; one millisecond is the shortest slice we honour.
    const auto slice = std::chrono::milliseconds(std::max<std::uint32_t>(tlsHook.sliceMs, 1));
    const bool wakeable = (tlsHook.wakeMask & kWakeOnSentMessage) != 0;
    cv.wait_for(l.native(), slice,
                [&]() REQUIRES(self.mu) { return done() || (wakeable && self.woken); });
    if (done()) break;
    self.woken = false;
    NetIdleEvent callback = tlsHook.callback;  // a copy: the hook may replace itself
    l.unlock();
    callback(sender, value);
    l.lock();
  }
}

namespace {

int pollOnce(pollfd* fds, nfds_t n, int timeoutMs) {
  int rc;
  do rc = ::poll(fds, n, timeoutMs);
  while (rc < 0 && errno == EINTR);
  return rc;
}

using Clock = std::chrono::steady_clock;

// Milliseconds from now to `deadline` for poll(): -1 for none, never below 0.
int msUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

int netPoll(pollfd* fds, nfds_t n, int timeoutMs, bool useHook, void* sender, std::uint32_t value) {
  if (!useHook || !tlsHook.callback) return pollOnce(fds, n, timeoutMs);
  std::optional<Clock::time_point> deadline;
  if (timeoutMs >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  qxsync::Mutex unusedMu;
  std::condition_variable unusedCv;
  Waiter self{&unusedMu, &unusedCv};
  if (tlsHook.wakeMask & kWakeOnSentMessage) self.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct CloseFd {
    int fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } closeFd{self.wakeFd};
  Registration reg(&self);
  std::vector<pollfd> all(fds, fds + n);
  if (self.wakeFd >= 0) all.push_back(pollfd{self.wakeFd, POLLIN, 0});
  for (;;) {
    // Removed by the hook itself: finish with a plain wait.
    if (!tlsHook.callback) return pollOnce(fds, n, msUntil(deadline));
    // A slice of 0 would spin; one millisecond is the shortest slice we honour.
    int slice = static_cast<int>(
        std::min<std::uint32_t>(std::max<std::uint32_t>(tlsHook.sliceMs, 1), 1 << 30));
    if (deadline) slice = std::min(slice, msUntil(deadline));
    const int rc = pollOnce(all.data(), all.size(), slice);
    if (rc < 0) return rc;
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents) ++ready;
    }
    if (ready > 0) return ready;
    if (self.wakeFd >= 0 && all.back().revents) {
      std::uint64_t drained;
      [[maybe_unused]] auto r = ::read(self.wakeFd, &drained, sizeof drained);
    }
    if (deadline && Clock::now() >= *deadline) return 0;
    NetIdleEvent callback = tlsHook.callback;  // a copy: the hook may replace itself
    callback(sender, value);
  }
}

}  // namespace qxclient

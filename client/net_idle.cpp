// The per-thread hook and the wait that uses it. A waiting thread with a wakeable hook is listed
// in a registry by thread id so that wakeNetWait() can reach its condition variable.
#include "client/net_idle.h"

#include <chrono>
#include <unordered_map>

#include "client/net_wait.h"

namespace qxclient {
namespace {

struct Hook {
  NetIdleEvent callback;
  std::uint32_t sliceMs = 0;
  std::uint32_t wakeMask = 0;
};

thread_local Hook tlsHook;

// A thread inside netWait() with a hook. `woken` is protected by *mu.
struct Waiter {
  std::mutex* mu;
  std::condition_variable* cv;
  bool woken = false;
};

// Lock order: registryMu, then a waiter's mu.
std::mutex& registryMu() {
  static auto* m = new std::mutex;  // never destroyed: waits may outlive static destruction
  return *m;
}
std::unordered_map<std::thread::id, Waiter*>& registry() {
  static auto* r = new std::unordered_map<std::thread::id, Waiter*>;
  return *r;
}

// Lists the calling thread's wait; a wait nested inside a hook call (the hook may do network
// work of its own) hides the outer one until it ends.
class Registration {
 public:
  explicit Registration(Waiter* w) {
    std::lock_guard l(registryMu());
    Waiter*& slot = registry()[std::this_thread::get_id()];
    outer_ = slot;
    slot = w;
  }
  ~Registration() {
    std::lock_guard l(registryMu());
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
  std::lock_guard l(registryMu());
  auto it = registry().find(thread);
  if (it == registry().end()) return;
  Waiter* w = it->second;
  {
    std::lock_guard wl(*w->mu);
    w->woken = true;
  }
  w->cv->notify_all();
}

void netWait(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& done,
             bool useHook, void* sender, std::uint32_t value) {
  if (!useHook || !tlsHook.callback) {
    std::unique_lock l(mu);
    cv.wait(l, done);
    return;
  }
  Waiter self{&mu, &cv};
  Registration reg(&self);
  std::unique_lock l(mu);
  while (!done()) {
    if (!tlsHook.callback) {  // removed by the hook itself: finish with a plain wait
      cv.wait(l, done);
      break;
    }
    // A slice of 0 would spin; one millisecond is the shortest slice we honour.
    const auto slice = std::chrono::milliseconds(std::max<std::uint32_t>(tlsHook.sliceMs, 1));
    const bool wakeable = (tlsHook.wakeMask & kWakeOnSentMessage) != 0;
    cv.wait_for(l, slice, [&] { return done() || (wakeable && self.woken); });
    if (done()) break;
    self.woken = false;
    NetIdleEvent callback = tlsHook.callback;  // a copy: the hook may replace itself
    l.unlock();
    callback(sender, value);
    l.lock();
  }
}

}  // namespace qxclient

// A session's time account: where its requests spent their time (wire form: SessionTimes in
// protocol/messages.h). The session's own thread is the only writer of the counters and adds to
// them without a lock; any thread may read them (relaxed loads: each counter is exact, a reading
// taken while a request runs may show one counter a step ahead of another). Processor time is
// not added per request: the thread's processor clock is a system call (microseconds on some
// machines), so a reader reads the session thread's clock itself (cpuNs()). The engine's lock
// waits and file writes and syncs add to the account of the thread they run on, when its session
// has set one (AccountScope); with none set they cost one thread-local read.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "sync/mutex.h"

namespace qxdb {

struct TimeAccount {
  using Counter = std::atomic<std::uint64_t>;
  Counter requests{0};
  Counter busyNs{0};
  Counter lockNs{0};
  Counter writeNs{0};
  Counter syncNs{0};
  Counter writes{0};
  Counter syncs{0};
  Counter queuedNs{0};
  Counter clientNs{0};

  // Only the owning thread calls add: a load and a store, no locked instruction.
  static void add(Counter& c, std::uint64_t v) {
    c.store(c.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
  }

  // The calling thread's processor clock becomes the account's (bindCpuClock), until that thread
  // keeps its last reading and lets go (unbindCpuClock, on the same thread, before it ends).
  void bindCpuClock();
  void unbindCpuClock();
  // Any thread: the processor time of the bound thread, or its last reading once let go.
  std::uint64_t cpuNs() const;
  // Any thread: how long the bound thread was ready to run but waited for a processor (the
  // kernel's run-queue wait, its schedstat in /proc), or its last reading once let go; 0 where
  // the kernel keeps none.
  std::uint64_t readyNs() const;

  void setLabel(std::string label) {
    qxsync::MutexLock lock(labelMu_);
    label_ = std::move(label);
  }
  std::string label() const {
    qxsync::MutexLock lock(labelMu_);
    return label_;
  }

 private:
  static constexpr clockid_t kNoClock = -1;
  std::atomic<clockid_t> cpuClock_{kNoClock};
  Counter finalCpuNs_{0};
  std::atomic<pid_t> tid_{0};  // the bound thread; 0 once let go
  Counter finalReadyNs_{0};
  mutable qxsync::Mutex labelMu_;
  std::string label_ GUARDED_BY(labelMu_);
};

// Monotonic and thread processor clocks in nanoseconds.
inline std::uint64_t clockNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}
inline std::uint64_t monotonicNs() {
  return clockNs(CLOCK_MONOTONIC);
}

// The account of the session this thread serves; null outside a session's thread.
TimeAccount* currentAccount();

// Points this thread at a session's account for its lifetime.
class AccountScope {
 public:
  explicit AccountScope(TimeAccount* account);
  ~AccountScope();
  AccountScope(const AccountScope&) = delete;
  AccountScope& operator=(const AccountScope&) = delete;

 private:
  TimeAccount* previous_;
};

// Adds the wall time of its own lifetime to one counter of the thread's account (and one to a
// count, when given). Costs two clock reads while an account is set, nothing otherwise.
class TimedSpan {
 public:
  TimedSpan(TimeAccount::Counter TimeAccount::*ns,
            TimeAccount::Counter TimeAccount::*count = nullptr)
      : account_(currentAccount()), ns_(ns), count_(count), start_(account_ ? monotonicNs() : 0) {}
  ~TimedSpan() {
    if (!account_) return;
    TimeAccount::add(account_->*ns_, monotonicNs() - start_);
    if (count_) TimeAccount::add(account_->*count_, 1);
  }
  TimedSpan(const TimedSpan&) = delete;
  TimedSpan& operator=(const TimedSpan&) = delete;

 private:
  TimeAccount* account_;
  TimeAccount::Counter TimeAccount::*ns_;
  TimeAccount::Counter TimeAccount::*count_;
  std::uint64_t start_;
};

}  // namespace qxdb

// The thread's pointer to its session's time account.
#include "dbserver/engine/time_account.h"

#include <pthread.h>

namespace qxdb {
namespace {
thread_local TimeAccount* tAccount = nullptr;
}  // namespace

TimeAccount* currentAccount() {
  return tAccount;
}

void TimeAccount::bindCpuClock() {
  clockid_t clock{};
  if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0)
    cpuClock_.store(clock, std::memory_order_relaxed);
}

void TimeAccount::unbindCpuClock() {
  finalCpuNs_.store(clockNs(CLOCK_THREAD_CPUTIME_ID), std::memory_order_relaxed);
  cpuClock_.store(kNoClock, std::memory_order_release);
}

std::uint64_t TimeAccount::cpuNs() const {
  const clockid_t clock = cpuClock_.load(std::memory_order_acquire);
  timespec ts{};
  // A thread that has just let go answers with an error: its last reading stands.
  if (clock == kNoClock || ::clock_gettime(clock, &ts) != 0)
    return finalCpuNs_.load(std::memory_order_relaxed);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

AccountScope::AccountScope(TimeAccount* account) : previous_(tAccount) {
  tAccount = account;
}
AccountScope::~AccountScope() {
  tAccount = previous_;
}

}  // namespace qxdb

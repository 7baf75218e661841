// The thread's pointer to its session's time account.
#include "dbserver/engine/time_account.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace qxdb {
namespace {
thread_local TimeAccount* tAccount = nullptr;
}  // namespace

TimeAccount* currentAccount() {
  return tAccount;
}

namespace {

// The second field of a thread's /proc schedstat: nanoseconds spent waiting on a run queue.
std::optional<std::uint64_t> runQueueNs(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[96];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  unsigned long long running = 0, waiting = 0;
  if (std::sscanf(buf, "%llu %llu", &running, &waiting) != 2) return std::nullopt;
  return waiting;
}

}  // namespace

void TimeAccount::bindCpuClock() {
  clockid_t clock{};
  if (::pthread_getcpuclockid(::pthread_self(), &clock) == 0)
    cpuClock_.store(clock, std::memory_order_relaxed);
  tid_.store(::gettid(), std::memory_order_release);
}

void TimeAccount::unbindCpuClock() {
  finalCpuNs_.store(clockNs(CLOCK_THREAD_CPUTIME_ID), std::memory_order_relaxed);
  finalReadyNs_.store(runQueueNs("/proc/thread-self/schedstat").value_or(0),
                      std::memory_order_relaxed);
  cpuClock_.store(kNoClock, std::memory_order_release);
  tid_.store(0, std::memory_order_release);
}

std::uint64_t TimeAccount::readyNs() const {
  const pid_t tid = tid_.load(std::memory_order_acquire);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(tid));
  // A thread that has just let go has no file left: its last reading stands.
  const std::optional<std::uint64_t> ns = tid == 0 ? std::nullopt : runQueueNs(path);
  return ns ? *ns : finalReadyNs_.load(std::memory_order_relaxed);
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

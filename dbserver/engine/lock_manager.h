// Write locks between the sessions of one server: one lock per shared table, which is also one
// per SQLite file (each table has its own, and SQLite admits one writer per file). Owned by the
// Catalog; thread-safe.
// A waiter sleeps on a condition variable until the lock frees, its deadline passes (10249) or
// its session is cancelled; a wait that would close a cycle fails at once (10255).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sync/mutex.h"

namespace qxdb {

class LockManager {
 public:
  using Clock = std::chrono::steady_clock;

  // Who holds a lock: the session (for cycles) and its database handle (a session may open the
  // same alias twice; its two handles then conflict like two sessions, which is a deadlock).
  struct Owner {
    std::uint64_t session = 0;
    std::uint64_t handle = 0;
    friend bool operator==(const Owner&, const Owner&) = default;
  };

  // Takes the lock of `resource` for `owner` (no-op when it holds it already). Waits until it is
  // free or `deadline` passes (nullopt: no limit). Throws EngineError 10249 on time-out, 10255 on
  // a wait cycle, 15461 when `cancelled` becomes true while waiting.
  void acquire(const std::string& resource, Owner owner, std::optional<Clock::time_point> deadline,
               const std::atomic<bool>& cancelled) EXCLUDES(mu_);
  // Frees the lock if `owner` holds it and wakes its waiters.
  void release(const std::string& resource, Owner owner);
  // Wakes every waiter so that cancelled ones notice their flag.
  void wakeAll();

 private:
  // Reached only through locks_, so under mu_ like it.
  struct Lock {
    std::optional<Owner> holder;
    std::condition_variable freed;
  };
  bool closesCycle(std::uint64_t session, const Lock& wanted) const REQUIRES(mu_);

  mutable qxsync::Mutex mu_;
  std::map<std::string, std::unique_ptr<Lock>> locks_ GUARDED_BY(mu_);
  std::map<std::uint64_t, const Lock*> waitingFor_
      GUARDED_BY(mu_);  // session -> the lock it waits on
};

}  // namespace qxdb

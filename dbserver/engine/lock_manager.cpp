// Lock manager: condition-variable waits with deadlines and wait-for cycle detection.
#include "dbserver/engine/lock_manager.h"

#include "dbserver/engine/engine.h"
#include "dbserver/engine/error_texts.h"
#include "dbserver/engine/time_account.h"
#include "sync/mutex.h"

namespace qxdb {

bool LockManager::closesCycle(std::uint64_t session, const Lock& wanted) const {
  // Each waiting session waits on exactly one lock, so the wait-for graph seen from here is a
  // chain: holder -> the lock it waits on -> that lock's holder -> ... A chain that comes back to
  // `session` is a cycle. The chain is at most as long as the number of waiting sessions.
  const Lock* lock = &wanted;
  for (std::size_t steps = 0; steps <= waitingFor_.size(); ++steps) {
    if (!lock->holder) return false;
    std::uint64_t holder = lock->holder->session;
    if (holder == session) return true;
    auto it = waitingFor_.find(holder);
    if (it == waitingFor_.end()) return false;
    lock = it->second;
  }
  return false;
}

void LockManager::acquire(const std::string& resource, Owner owner,
                          std::optional<Clock::time_point> deadline,
                          const std::atomic<bool>& cancelled) {
  qxsync::UniqueLock lk(mu_);
  auto& slot = locks_[resource];
  if (!slot) slot = std::make_unique<Lock>();
  Lock& lock = *slot;
  if (lock.holder == owner) return;
  if (lock.holder && closesCycle(owner.session, lock)) throw msg::deadlock();
  if (lock.holder) {
    waitingFor_[owner.session] = &lock;
    struct Unmark {
      std::map<std::uint64_t, const Lock*>& m;
      std::uint64_t s;
      ~Unmark() { m.erase(s); }
    } unmark{waitingFor_, owner.session};
    TimedSpan waited(&TimeAccount::lockNs);
    while (lock.holder) {
      if (cancelled.load(std::memory_order_relaxed)) throw msg::cancelled();
      if (deadline) {
        if (lock.freed.wait_until(lk.native(), *deadline) == std::cv_status::timeout && lock.holder)
          throw msg::lockTimeout();
      } else {
        lock.freed.wait(lk.native());
      }
    }
  }
  // A cancel that lands as the holder lets go must still win: the cancelled session would
  // otherwise take the lock and run the statement its client has abandoned.
  if (cancelled.load(std::memory_order_relaxed)) throw msg::cancelled();
  lock.holder = owner;
}

void LockManager::release(const std::string& resource, Owner owner) {
  qxsync::MutexLock lk(mu_);
  auto it = locks_.find(resource);
  if (it == locks_.end() || it->second->holder != owner) return;
  it->second->holder.reset();
  // All waiters wake and one wins; the others see the lock held and sleep again. Waiters are
  // few (one per client session), so fairness is left to the scheduler.
  it->second->freed.notify_all();
}

void LockManager::wakeAll() {
  qxsync::MutexLock lk(mu_);
  for (auto& [name, lock] : locks_) lock->freed.notify_all();
}

}  // namespace qxdb

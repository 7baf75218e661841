/*
 * Lists the time accounts of running sessions under one lock, while the counters inside are
 * updated and read without it.
 */
#include "dbserver/session_accounts.h"

namespace qxdb {

SessionAccounts::Opened SessionAccounts::open() {
  auto account = std::make_shared<TimeAccount>();
  qxsync::MutexLock lock(mu_);
  const std::uint64_t id = nextId_++;
  accounts_.emplace(id, account);
  return {id, std::move(account)};
}

void SessionAccounts::close(std::uint64_t id) {
  qxsync::MutexLock lock(mu_);
  // Drops only the list's reference: a read() that has already copied the map still reports this
  // session.
  accounts_.erase(id);
}

std::vector<qxproto::SessionTimes> SessionAccounts::read() const {
  std::map<std::uint64_t, std::shared_ptr<TimeAccount>> copy;
  {
    qxsync::MutexLock lock(mu_);
    // The copied shared pointers keep each account alive if its session closes meanwhile.
    copy = accounts_;
  }
  // Read outside the lock: each label has a lock of its own.
  std::vector<qxproto::SessionTimes> out;
  out.reserve(copy.size());
  for (const auto& [id, account] : copy) out.push_back(snapshot(id, *account));
  return out;
}

qxproto::SessionTimes SessionAccounts::snapshot(std::uint64_t id, const TimeAccount& a) {
  // Relaxed loads give no common instant: a row may count a request whose busy time is not yet
  // added.
  constexpr auto r = std::memory_order_relaxed;
  qxproto::SessionTimes t;
  t.session = id;
  t.label = a.label();
  t.requests = a.requests.load(r);
  t.busyNs = a.busyNs.load(r);
  t.cpuNs = a.cpuNs();
  t.lockNs = a.lockNs.load(r);
  t.writeNs = a.writeNs.load(r);
  t.syncNs = a.syncNs.load(r);
  t.writes = a.writes.load(r);
  t.syncs = a.syncs.load(r);
  t.queuedNs = a.queuedNs.load(r);
  t.clientNs = a.clientNs.load(r);
  t.readyNs = a.readyNs();
  return t;
}

}  // namespace qxdb

// The time accounts of a server's logged-in sessions, for the ReadTimes request. Owned by the
// server and shared by its sessions through SessionContext; every method is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dbserver/engine/time_account.h"
#include "protocol/messages.h"
#include "sync/mutex.h"

namespace qxdb {

class SessionAccounts {
 public:
  struct Opened {
    std::uint64_t id;
    std::shared_ptr<TimeAccount> account;
  };
  // A fresh account under a new id (1, 2, ...), listed until close(id).
  Opened open();
  void close(std::uint64_t id);
  // Every listed account as it stands, in order of id.
  std::vector<qxproto::SessionTimes> read() const;

  static qxproto::SessionTimes snapshot(std::uint64_t id, const TimeAccount& account);

 private:
  mutable qxsync::Mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<TimeAccount>> accounts_ GUARDED_BY(mu_);
  std::uint64_t nextId_ GUARDED_BY(mu_) = 1;
};

}  // namespace qxdb

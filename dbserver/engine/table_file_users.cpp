// Use counts of table files and the removal of dropped ones.
#include "dbserver/engine/table_file_users.h"

#include <string>

namespace qxdb {

namespace fs = std::filesystem;

bool TableFileUsers::use(const fs::path& file, bool create) {
  qxsync::MutexLock lk(mu_);
  Use& u = uses_[file];
  if (u.dropped) {
    if (!create) {
      if (u.users == 0) uses_.erase(file);
      return false;
    }
    u.dropped = false;
  }
  ++u.users;
  return true;
}

void TableFileUsers::release(const fs::path& file) {
  qxsync::MutexLock lk(mu_);
  auto it = uses_.find(file);
  if (it == uses_.end()) return;
  if (--it->second.users > 0) return;
  // Removed while no one can start using it: use() waits for the lock.
  if (it->second.dropped) removeFiles(file);
  uses_.erase(it);
}

void TableFileUsers::markDropped(const fs::path& file) {
  qxsync::MutexLock lk(mu_);
  auto it = uses_.find(file);
  if (it == uses_.end() || it->second.users == 0) {
    removeFiles(file);
    if (it != uses_.end()) uses_.erase(it);
    return;
  }
  it->second.dropped = true;
  dropEpoch_.fetch_add(1, std::memory_order_acq_rel);
}

bool TableFileUsers::removeIfOnlyUser(const fs::path& file, const std::function<void()>& letGo) {
  qxsync::MutexLock lk(mu_);
  auto it = uses_.find(file);
  if (it == uses_.end() || it->second.users != 1) return false;
  letGo();
  removeFiles(file);
  uses_.erase(it);
  return true;
}

bool TableFileUsers::dropped(const fs::path& file) const {
  qxsync::MutexLock lk(mu_);
  auto it = uses_.find(file);
  return it != uses_.end() && it->second.dropped;
}

void TableFileUsers::removeFiles(const fs::path& file) {
  std::error_code ec;
  // The file first: its removal is the drop. A crash before the rest are gone leaves files
  // beside no database, which the next start removes before any table can be made again.
  fs::remove(file, ec);
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    fs::remove(fs::path(file.string() + suffix), ec);
}

}  // namespace qxdb

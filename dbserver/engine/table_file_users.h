// Which table files the sessions of one catalog have open, and the removal of a dropped table's
// files once none has. A file holds one table, so once its table is dropped nothing in it is
// worth keeping: its file, write-ahead log and lock files are removed, and the space returns.
// Owned by the CatalogState; thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>

#include "sync/mutex.h"

namespace qxdb {

class TableFileUsers {
 public:
  // Counts one more user of `file` (an attach, or a connection of its own). A file whose table
  // was dropped while others had it open is refused (false: its table is gone), unless `create`:
  // a new table of that name takes the file back.
  bool use(const std::filesystem::path& file, bool create);
  // One user less. The last user of a dropped table's file removes it.
  void release(const std::filesystem::path& file);

  // Call once a drop of the file's table has committed: removes the files now when no one uses
  // them, else when the last user releases them; users notice by dropEpoch() and let go.
  void markDropped(const std::filesystem::path& file);
  // When the caller is the file's only user, runs `letGo` (which must end the caller's use
  // without calling release()) and removes the files, all before anyone else may use them.
  // False, with nothing done, when others use the file too.
  bool removeIfOnlyUser(const std::filesystem::path& file, const std::function<void()>& letGo);

  bool dropped(const std::filesystem::path& file) const;
  // Changes whenever markDropped() leaves a file for its users to let go.
  std::uint64_t dropEpoch() const { return dropEpoch_.load(std::memory_order_acquire); }

  // Removes a table's file and the files SQLite keeps beside it (write-ahead log, WAL index,
  // rollback journal). Missing ones are fine.
  static void removeFiles(const std::filesystem::path& file);

 private:
  struct Use {
    int users = 0;
    bool dropped = false;
  };
  mutable qxsync::Mutex mu_;
  std::map<std::filesystem::path, Use> uses_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> dropEpoch_{0};
};

}  // namespace qxdb

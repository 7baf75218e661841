// An SQLite VFS that takes the locks of database files and of their WAL index inside this
// process (mutexes and counters) instead of with fcntl(): every commit of a statement otherwise
// costs about six lock system calls. Owned by the dialect engine; thread-safe.
// Sound only while no other process opens the same files: the Catalog holds an exclusive lock
// on the data directory (see DataDirLock) for as long as any catalog of it exists in the process.
#pragma once

#include <filesystem>
#include <memory>

namespace qxdb::store {

// Registers the VFS once; returns its name for sqlite3_open_v2.
const char* inProcessVfs();

// An exclusive flock() on DIR/db/.lock, shared by every Catalog of DIR in this process. Throws
// EngineError when another process holds it.
class DataDirLock {
 public:
  explicit DataDirLock(const std::filesystem::path& dataDir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  std::string key_;
};

}  // namespace qxdb::store

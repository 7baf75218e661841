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

// Cuts the write-ahead log of database file `file` back to the frames committed, as its WAL index
// in memory says. After a write failed on a full disk, what the failed transaction wrote past the
// last commit is space given back. Call only while no connection of the file has a write
// transaction open and none can start one (the caller holds the table's write lock). Does
// nothing when no connection has the file's WAL index.
void trimWalToCommitted(const std::filesystem::path& file);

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

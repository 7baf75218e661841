// What the Catalog shares between sessions: the data directory, the lock manager and the
// registry of open table components. Owned by the Catalog; thread-safe as noted per member.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "dbserver/engine/inproc_vfs.h"
#include "dbserver/engine/lock_manager.h"
#include "dbserver/engine/table_file_users.h"
#include "sync/mutex.h"

namespace qxdb::detail {

struct CatalogState {
  explicit CatalogState(std::filesystem::path dir) : dataDir(std::move(dir)) {}

  // The alias as its file is named, matched case-insensitively; nullopt when there is none.
  // Reads the directory: aliases created by `qxdb init` while serving are seen too.
  std::optional<std::string> findAlias(const std::string& alias) const;
  std::filesystem::path aliasFile(const std::string& canonicalAlias) const {
    return dataDir / "db" / (canonicalAlias + ".sqlite");
  }
  // Every shared table of an alias lives in a file of its own in this folder, so that writers of
  // different tables never queue behind one SQLite writer (see database.h).
  std::filesystem::path tablesDir(const std::string& canonicalAlias) const {
    return dataDir / "db" / (canonicalAlias + ".tables");
  }

  const std::filesystem::path dataDir;
  // Held by a serving catalog: storage locks are taken in-process, so no other process may use
  // the files at the same time.
  std::unique_ptr<store::DataDirLock> dirLock;
  LockManager locks;     // thread-safe itself
  TableFileUsers files;  // thread-safe itself
  // Open databases whose temporary tables live in memory rather than in a temp file: at most
  // kMemoryTempDatabases at once (see Database's constructor).
  static constexpr int kMemoryTempDatabases = 8;
  std::atomic<int> memoryTempDatabases{0};
  std::atomic<std::uint64_t> nextSession{1};

  // Open table components, keyed by "alias/table" in lower case.
  struct TableOpens {
    int shared = 0;
    bool exclusive = false;
  };
  qxsync::Mutex tablesMu;
  std::map<std::string, TableOpens> tableOpens GUARDED_BY(tablesMu);
};

}  // namespace qxdb::detail

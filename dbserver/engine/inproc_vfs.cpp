// The in-process locking VFS: a shim over the platform's default VFS that forwards all I/O and
// keeps the database-file locks (SHARED ... EXCLUSIVE) and the eight WAL-index lock slots in
// memory, with the same conflict rules as SQLite's own unix VFS. Conflicts answer SQLITE_BUSY,
// which SQLite retries as it does for file locks.
// The WAL index itself lives in process memory too, shared by every connection of a file,
// instead of in a memory-mapped "-shm" file: opening a table needs no disk space (a full disk
// leaves every table readable), and there is no such file to create, size and remove. When the
// last connection lets go of it, the next one finds it zeroed and rebuilds it from the WAL, as
// SQLite does for a fresh -shm file.
#include "dbserver/engine/inproc_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dbserver/engine/engine.h"
#include "dbserver/engine/time_account.h"
#include "protocol/error_codes.h"
#include "sync/mutex.h"

namespace qxdb::store {

namespace {

constexpr int kShmSlots = SQLITE_SHM_NLOCK;

struct ShimFile;

// Guards the registry of lock states (gFiles below) and each state's count of users.
qxsync::Mutex gRegistryMu;

// The lock state of one database file, shared by every connection of the process.
struct FileLocks {
  qxsync::Mutex mu;
  int shared GUARDED_BY(mu) = 0;  // connections holding at least SHARED
  const ShimFile* reserved GUARDED_BY(mu) = nullptr;
  const ShimFile* pending GUARDED_BY(mu) = nullptr;  // PENDING or EXCLUSIVE
  const ShimFile* exclusive GUARDED_BY(mu) = nullptr;
  int shmShared[kShmSlots] GUARDED_BY(mu) = {};
  const ShimFile* shmExclusive[kShmSlots] GUARDED_BY(mu) = {};
  // The WAL index: regions of SQLite's size, zeroed when made, freed when no connection maps it.
  std::vector<void*> shmRegions GUARDED_BY(mu);
  int shmMappers GUARDED_BY(mu) = 0;
  int users GUARDED_BY(gRegistryMu) = 0;  // open main-database files using this entry

  void freeShm() REQUIRES(mu) {
    for (void* r : shmRegions) std::free(r);
    shmRegions.clear();
  }
  ~FileLocks() NO_THREAD_SAFETY_ANALYSIS { freeShm(); }  // its last user has closed the file
};

constexpr int kWalFrameHeader = 24;

struct ShimFile {
  sqlite3_file base;  // must be first: SQLite sees this
  FileLocks* locks;   // null for files other than main databases
  std::string key;
  int level;  // SQLITE_LOCK_NONE ... SQLITE_LOCK_EXCLUSIVE
  unsigned shmSharedMask, shmExclusiveMask;
  bool shmMapped;  // counted in locks->shmMappers
  // WAL files: SQLite writes each frame as a 24-byte header and then its page, right behind it.
  // The header waits here and goes out with the page in one write: one system call per frame.
  bool isWal;
  sqlite3_int64 heldOffset;  // -1: nothing held
  unsigned char held[kWalFrameHeader];
  std::string frame;  // header + page, reused
  // SQLite syncs a WAL's header as soon as it writes it, so that after a restart of the log a
  // power loss cannot mix the old frames behind it with the new ones. A log that was empty
  // holds no old frame: that sync (and the folder's sync that comes with a new file's first)
  // protects nothing, and is skipped. The first one that matters, before a checkpoint, still
  // syncs the file and its folder.
  bool skipHeaderSync;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

std::map<std::string, FileLocks*> gFiles GUARDED_BY(gRegistryMu);  // entries live while used
sqlite3_vfs* gReal = nullptr;
sqlite3_vfs gVfs;
sqlite3_io_methods gMethods;

ShimFile* shim(sqlite3_file* f) {
  return reinterpret_cast<ShimFile*>(f);
}

int xLock(sqlite3_file* f, int level) {
  ShimFile* s = shim(f);
  if (!s->locks) return s->real()->pMethods->xLock(s->real(), level);
  FileLocks& l = *s->locks;
  qxsync::MutexLock g(l.mu);
  if (s->level >= level) return SQLITE_OK;
  if (level == SQLITE_LOCK_SHARED) {
    if (l.pending && l.pending != s) return SQLITE_BUSY;
    ++l.shared;
    s->level = SQLITE_LOCK_SHARED;
    return SQLITE_OK;
  }
  if (level == SQLITE_LOCK_RESERVED) {
    if (l.reserved && l.reserved != s) return SQLITE_BUSY;
    l.reserved = s;
    s->level = SQLITE_LOCK_RESERVED;
    return SQLITE_OK;
  }
  // EXCLUSIVE (by way of PENDING, which keeps new readers out while the current ones finish).
  if (l.pending && l.pending != s) return SQLITE_BUSY;
  l.pending = s;
  if (l.shared > 1) {
    s->level = SQLITE_LOCK_PENDING;
    return SQLITE_BUSY;
  }
  l.exclusive = s;
  s->level = SQLITE_LOCK_EXCLUSIVE;
  return SQLITE_OK;
}

void unlockTo(FileLocks& l, ShimFile* s, int level) REQUIRES(l.mu) {
  if (s->level <= level) return;
  if (s->level > SQLITE_LOCK_SHARED) {
    if (l.reserved == s) l.reserved = nullptr;
    if (l.pending == s) l.pending = nullptr;
    if (l.exclusive == s) l.exclusive = nullptr;
    s->level = SQLITE_LOCK_SHARED;
  }
  if (level == SQLITE_LOCK_NONE && s->level == SQLITE_LOCK_SHARED) {
    --l.shared;
    s->level = SQLITE_LOCK_NONE;
  }
}

int xUnlock(sqlite3_file* f, int level) {
  ShimFile* s = shim(f);
  if (!s->locks) return s->real()->pMethods->xUnlock(s->real(), level);
  qxsync::MutexLock g(s->locks->mu);
  unlockTo(*s->locks, s, level);
  return SQLITE_OK;
}

int xCheckReservedLock(sqlite3_file* f, int* out) {
  ShimFile* s = shim(f);
  if (!s->locks) return s->real()->pMethods->xCheckReservedLock(s->real(), out);
  qxsync::MutexLock g(s->locks->mu);
  *out = s->locks->reserved || s->locks->pending || s->locks->exclusive;
  return SQLITE_OK;
}

void shmRelease(FileLocks& l, ShimFile* s) REQUIRES(l.mu) {
  for (int i = 0; i < kShmSlots; ++i) {
    if (s->shmSharedMask & (1u << i)) --l.shmShared[i];
    if (l.shmExclusive[i] == s) l.shmExclusive[i] = nullptr;
  }
  s->shmSharedMask = s->shmExclusiveMask = 0;
}

void shmUnmap(FileLocks& l, ShimFile* s) REQUIRES(l.mu) {
  shmRelease(l, s);
  if (!s->shmMapped) return;
  s->shmMapped = false;
  if (--l.shmMappers == 0) l.freeShm();
}

int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  ShimFile* s = shim(f);
  if (!s->locks) return s->real()->pMethods->xShmLock(s->real(), offset, n, flags);
  FileLocks& l = *s->locks;
  qxsync::MutexLock g(l.mu);
  unsigned mask = ((1u << (offset + n)) - 1) & ~((1u << offset) - 1);
  if (flags & SQLITE_SHM_UNLOCK) {
    for (int i = offset; i < offset + n; ++i) {
      if ((flags & SQLITE_SHM_SHARED) && (s->shmSharedMask & (1u << i))) --l.shmShared[i];
      if ((flags & SQLITE_SHM_EXCLUSIVE) && l.shmExclusive[i] == s) l.shmExclusive[i] = nullptr;
    }
    if (flags & SQLITE_SHM_SHARED)
      s->shmSharedMask &= ~mask;
    else
      s->shmExclusiveMask &= ~mask;
    return SQLITE_OK;
  }
  if (flags & SQLITE_SHM_SHARED) {
    for (int i = offset; i < offset + n; ++i)
      if (l.shmExclusive[i] && l.shmExclusive[i] != s) return SQLITE_BUSY;
    for (int i = offset; i < offset + n; ++i)
      if (!(s->shmSharedMask & (1u << i))) ++l.shmShared[i];
    s->shmSharedMask |= mask;
    return SQLITE_OK;
  }
  for (int i = offset; i < offset + n; ++i) {
    if (l.shmExclusive[i] && l.shmExclusive[i] != s) return SQLITE_BUSY;
    int mine = (s->shmSharedMask & (1u << i)) ? 1 : 0;
    if (l.shmShared[i] > mine) return SQLITE_BUSY;
  }
  for (int i = offset; i < offset + n; ++i) l.shmExclusive[i] = s;
  s->shmExclusiveMask |= mask;
  return SQLITE_OK;
}

// Writes a held frame header on its own (before any operation other than its page's write).
int flushHeld(ShimFile* s) {
  if (s->heldOffset < 0) return SQLITE_OK;
  sqlite3_int64 at = s->heldOffset;
  s->heldOffset = -1;
  TimedSpan span(&TimeAccount::writeNs, &TimeAccount::writes);
  return s->real()->pMethods->xWrite(s->real(), s->held, kWalFrameHeader, at);
}

int xClose(sqlite3_file* f) {
  ShimFile* s = shim(f);
  int flushed = flushHeld(s);
  if (s->locks) {
    {
      qxsync::MutexLock g(s->locks->mu);
      unlockTo(*s->locks, s, SQLITE_LOCK_NONE);
      shmUnmap(*s->locks, s);
    }
    qxsync::MutexLock r(gRegistryMu);
    if (--s->locks->users == 0) {
      delete s->locks;
      gFiles.erase(s->key);
    }
  }
  int rc = s->real()->pMethods ? s->real()->pMethods->xClose(s->real()) : SQLITE_OK;
  s->key.~basic_string();
  s->frame.~basic_string();
  return flushed != SQLITE_OK ? flushed : rc;
}

int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  ShimFile* s = shim(f);
  if (!s->locks) return s->real()->pMethods->xShmUnmap(s->real(), deleteFlag);
  qxsync::MutexLock g(s->locks->mu);
  shmUnmap(*s->locks, s);
  return SQLITE_OK;
}

int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  ShimFile* s = shim(f);
  if (!s->locks) return s->real()->pMethods->xShmMap(s->real(), region, size, extend, out);
  FileLocks& l = *s->locks;
  qxsync::MutexLock g(l.mu);
  *out = nullptr;
  if (!s->shmMapped) {
    s->shmMapped = true;
    ++l.shmMappers;
  }
  auto at = static_cast<std::size_t>(region);
  if (at >= l.shmRegions.size() || !l.shmRegions[at]) {
    if (!extend) return SQLITE_OK;  // not there yet: SQLite asks again with extend when it writes
    if (at >= l.shmRegions.size()) l.shmRegions.resize(at + 1, nullptr);
    l.shmRegions[at] = std::calloc(1, static_cast<std::size_t>(size));
    if (!l.shmRegions[at]) return SQLITE_NOMEM;
  }
  *out = l.shmRegions[at];
  return SQLITE_OK;
}

constexpr int kWalHeader = 32;

int xWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  ShimFile* s = shim(f);
  if (s->isWal) {
    if (o == 0 && n == kWalHeader) {
      sqlite3_int64 size = -1;
      s->skipHeaderSync =
          s->real()->pMethods->xFileSize(s->real(), &size) == SQLITE_OK && size == 0;
    }
    if (n == kWalFrameHeader && s->heldOffset < 0) {
      std::memcpy(s->held, b, kWalFrameHeader);
      s->heldOffset = o;
      return SQLITE_OK;
    }
    if (s->heldOffset >= 0 && o == s->heldOffset + kWalFrameHeader) {
      s->frame.assign(reinterpret_cast<const char*>(s->held), kWalFrameHeader);
      s->frame.append(static_cast<const char*>(b), static_cast<std::size_t>(n));
      sqlite3_int64 at = s->heldOffset;
      s->heldOffset = -1;
      TimedSpan span(&TimeAccount::writeNs, &TimeAccount::writes);
      return s->real()->pMethods->xWrite(s->real(), s->frame.data(),
                                         static_cast<int>(s->frame.size()), at);
    }
    if (int rc = flushHeld(s); rc != SQLITE_OK) return rc;
  }
  TimedSpan span(&TimeAccount::writeNs, &TimeAccount::writes);
  return s->real()->pMethods->xWrite(s->real(), b, n, o);
}

// Plain forwarding of everything else (after a held frame header, where order matters).
int xRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  if (int rc = flushHeld(shim(f)); rc != SQLITE_OK) return rc;
  return shim(f)->real()->pMethods->xRead(shim(f)->real(), b, n, o);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = flushHeld(shim(f)); rc != SQLITE_OK) return rc;
  return shim(f)->real()->pMethods->xTruncate(shim(f)->real(), size);
}
int xSync(sqlite3_file* f, int flags) {
  ShimFile* s = shim(f);
  if (int rc = flushHeld(s); rc != SQLITE_OK) return rc;
  if (s->skipHeaderSync) {
    s->skipHeaderSync = false;
    return SQLITE_OK;
  }
  TimedSpan span(&TimeAccount::syncNs, &TimeAccount::syncs);
  return s->real()->pMethods->xSync(s->real(), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = flushHeld(shim(f)); rc != SQLITE_OK) return rc;
  return shim(f)->real()->pMethods->xFileSize(shim(f)->real(), size);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return shim(f)->real()->pMethods->xFileControl(shim(f)->real(), op, arg);
}
int xSectorSize(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xSectorSize(shim(f)->real());
}
int xDeviceCharacteristics(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xDeviceCharacteristics(shim(f)->real());
}
void xShmBarrier(sqlite3_file* f) {
  if (!shim(f)->locks) return shim(f)->real()->pMethods->xShmBarrier(shim(f)->real());
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
int xFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return shim(f)->real()->pMethods->xFetch(shim(f)->real(), o, n, p);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return shim(f)->real()->pMethods->xUnfetch(shim(f)->real(), o, p);
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  ShimFile* s = shim(f);
  s->base.pMethods = nullptr;
  new (&s->key) std::string();
  new (&s->frame) std::string();
  s->isWal = (flags & SQLITE_OPEN_WAL) != 0;
  s->skipHeaderSync = false;
  s->heldOffset = -1;
  s->locks = nullptr;
  s->level = SQLITE_LOCK_NONE;
  s->shmSharedMask = s->shmExclusiveMask = 0;
  s->shmMapped = false;
  int rc = gReal->xOpen(gReal, name, s->real(), flags, outFlags);
  if (rc != SQLITE_OK || !s->real()->pMethods) {
    s->key.~basic_string();
    s->frame.~basic_string();
    return rc;
  }
  if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
    s->key = name;
    qxsync::MutexLock r(gRegistryMu);
    auto& entry = gFiles[s->key];
    if (!entry) entry = new FileLocks;
    ++entry->users;
    s->locks = entry;
  }
  s->base.pMethods = &gMethods;
  return SQLITE_OK;
}

void registerVfs() {
  // Allocation statistics cost a global mutex on every malloc; nothing reads them. Only possible
  // before SQLite initialises; a refusal then changes nothing else.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  gReal = sqlite3_vfs_find(nullptr);
  gVfs = *gReal;
  gVfs.zName = "qxdb-inproc";
  gVfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + gReal->szOsFile;
  gVfs.xOpen = xOpen;
  gVfs.pNext = nullptr;
  gMethods = sqlite3_io_methods{};
  gMethods.iVersion = 3;
  gMethods.xClose = xClose;
  gMethods.xRead = xRead;
  gMethods.xWrite = xWrite;
  gMethods.xTruncate = xTruncate;
  gMethods.xSync = xSync;
  gMethods.xFileSize = xFileSize;
  gMethods.xLock = xLock;
  gMethods.xUnlock = xUnlock;
  gMethods.xCheckReservedLock = xCheckReservedLock;
  gMethods.xFileControl = xFileControl;
  gMethods.xSectorSize = xSectorSize;
  gMethods.xDeviceCharacteristics = xDeviceCharacteristics;
  gMethods.xShmMap = xShmMap;
  gMethods.xShmLock = xShmLock;
  gMethods.xShmBarrier = xShmBarrier;
  gMethods.xShmUnmap = xShmUnmap;
  gMethods.xFetch = xFetch;
  gMethods.xUnfetch = xUnfetch;
  if (sqlite3_vfs_register(&gVfs, 0) != SQLITE_OK)
    throw EngineError(qxproto::err::kInternal, "Cannot register the storage VFS");
}

struct DirLock {
  int fd = -1;
  int users = 0;
};
qxsync::Mutex gDirMu;
std::map<std::string, DirLock> gDirs GUARDED_BY(gDirMu);

}  // namespace

const char* inProcessVfs() {
  static std::once_flag once;
  std::call_once(once, registerVfs);
  return "qxdb-inproc";
}

void trimWalToCommitted(const std::filesystem::path& file) {
  inProcessVfs();
  char full[4096];
  if (gReal->xFullPathname(gReal, file.c_str(), sizeof full, full) != SQLITE_OK) return;
  // The WAL index header, as SQLite's documented WAL format lays it out: two copies of 48
  // bytes in native byte order; isInit at 12, the page size at 14 (1 for 65536), the number of
  // the last committed frame at 16.
  unsigned char hdr[96];
  {
    qxsync::MutexLock r(gRegistryMu);
    auto it = gFiles.find(full);
    if (it == gFiles.end()) return;
    qxsync::MutexLock g(it->second->mu);
    if (it->second->shmRegions.empty() || !it->second->shmRegions[0]) return;
    std::memcpy(hdr, it->second->shmRegions[0], sizeof hdr);
  }
  if (std::memcmp(hdr, hdr + 48, 48) != 0 || hdr[12] == 0) return;
  std::uint16_t rawPage;
  std::uint32_t lastFrame;
  std::memcpy(&rawPage, hdr + 14, sizeof rawPage);
  std::memcpy(&lastFrame, hdr + 16, sizeof lastFrame);
  const off_t pageSize = rawPage == 1 ? 65536 : rawPage;
  const off_t committed = kWalHeader + static_cast<off_t>(lastFrame) * (kWalFrameHeader + pageSize);
  const std::string wal = std::string(full) + "-wal";
  struct stat st;
  if (::stat(wal.c_str(), &st) == 0 && st.st_size > committed) {
    // Failing only leaves the space taken, as before.
    [[maybe_unused]] int rc = ::truncate(wal.c_str(), committed);
  }
}

DataDirLock::DataDirLock(const std::filesystem::path& dataDir) {
  std::filesystem::create_directories(dataDir / "db");
  key_ = std::filesystem::canonical(dataDir / "db").string();
  qxsync::MutexLock g(gDirMu);
  DirLock& d = gDirs[key_];
  if (d.users == 0) {
    int fd = ::open((key_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (fd >= 0) ::close(fd);
      gDirs.erase(key_);
      throw EngineError(qxproto::err::kInternal, "The data directory " + dataDir.string() +
                                                     " is in use by another process.");
    }
    d.fd = fd;
  }
  ++d.users;
}

DataDirLock::~DataDirLock() {
  qxsync::MutexLock g(gDirMu);
  auto it = gDirs.find(key_);
  if (it == gDirs.end()) return;
  if (--it->second.users == 0) {
    ::close(it->second.fd);
    gDirs.erase(it);
  }
}

}  // namespace qxdb::store

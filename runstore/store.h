// The run store: every kept run in one SQLite file (docs/report.md, "The run store"). One
// RunStore is one connection; use it from one thread at a time. Any number of programs may hold
// the same file: a save is one transaction, so it is wholly there or wholly absent, and a second
// saver waits for the first (at most the lock wait, then kLocked). Never holds a password.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runstore/run.h"

// The SQLite connection, known here by name only: its header stays with store.cpp.
struct sqlite3;

namespace qxruns {

// The store's schema version (PRAGMA user_version). A file of an older version is brought up to
// this one when it is opened; a newer one is refused.
inline constexpr int kStoreSchemaVersion = 5;

// What went wrong with the file, decided once from SQLite's result code.
enum class StoreFault {
  kNotOurs,   // an SQLite file of another program
  kCorrupt,   // not a database, or a damaged one
  kNewer,     // made by a newer version of the tool
  kReadOnly,  // the file or its folder cannot be written
  kLocked,    // another program held its write lock past the lock wait
  kFull,      // the disk is full
  kOther,     // anything else: SQLite's own text says what
};

class StoreError : public std::runtime_error {
 public:
  StoreError(StoreFault fault, const std::string& message)
      : std::runtime_error(message), fault_(fault) {}
  StoreFault fault() const { return fault_; }

 private:
  StoreFault fault_;
};

// One line of a listing.
struct RunSummary {
  std::int64_t id = 0;
  std::string startedUtc;
  std::string serverType;
  std::string host;
  int port = 0;
  std::string alias;
  int clients = 0;
  std::string outcome;
  std::string scoreLabel;
};

// The store file: $QX_RUNS, else ${XDG_DATA_HOME:-~/.local/share}/qxtest/runs.sqlite.
std::filesystem::path defaultStorePath();

class RunStore {
 public:
  static constexpr std::chrono::milliseconds kLockWait{5000};

  // Opens the file, creating it (and its folder) when missing. Throws StoreError, whose message
  // names the file and the reason.
  explicit RunStore(const std::filesystem::path& file,
                    std::chrono::milliseconds lockWait = kLockWait);
  ~RunStore();
  RunStore(const RunStore&) = delete;
  RunStore& operator=(const RunStore&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // Keeps `run` in one transaction and returns its id. Throws StoreError; nothing of the run is
  // kept then, and nothing kept before is changed.
  std::int64_t save(const Run& run);

  // Keeps `run` unless the same run is kept already, in one transaction; returns its id and
  // whether it was kept now. The same run: the same start and end (to the millisecond), client
  // machine, server (type, host, port), alias, N, series and repeat, and overall score: what a
  // run's own report says of where and when it was made, which an import of it carries unchanged.
  std::pair<std::int64_t, bool> saveOnce(const Run& run);

  // Removes the runs `ids` in one transaction, all or none: when one of them is not kept,
  // nothing is removed and the ids not kept are returned. Throws StoreError.
  std::vector<std::int64_t> remove(const std::vector<std::int64_t>& ids);

  // The kept runs, newest first (by id); only those of `serverType` when it is given.
  std::vector<RunSummary> list(const std::string& serverType = {});

  // The run with `id`, or nothing when there is none.
  std::optional<Run> load(std::int64_t id);

  // Every run of `series`, in repeat order.
  std::vector<Run> loadSeries(const std::string& series);

 private:
  [[noreturn]] void fail(int code, const std::string& doing);
  void prepareSchema();
  void exec(const char* sql, const std::string& doing);
  std::int64_t insert(const Run& run, const std::string& doing);
  std::optional<std::int64_t> findSame(const Run& run, const std::string& doing);

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
};

}  // namespace qxruns

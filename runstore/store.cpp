// The run store on SQLite. Every value goes in as a bound parameter: no text of a run (an alias,
// a server's error or version) ever becomes part of a statement. The schema is created by the
// first migration step, so a fresh file and an old one take the same path to the current
// version.
#include "runstore/store.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <utility>

#include "runstore/report.h"

namespace qxruns {
namespace {

// PRAGMA application_id of our files ("QXRS"): tells a store of ours from another SQLite file.
constexpr int kApplicationId = 0x51585253;

// Step v brings a file of schema version v to v + 1; step 0 creates the schema.
const char* const kMigrations[] = {
    R"(CREATE TABLE runs(
         id INTEGER PRIMARY KEY,
         started_utc TEXT NOT NULL, ended_utc TEXT NOT NULL,
         outcome TEXT NOT NULL, failure TEXT NOT NULL,
         server_type TEXT NOT NULL, host TEXT NOT NULL, port INTEGER NOT NULL,
         server_name TEXT NOT NULL, alias TEXT NOT NULL, server_version TEXT NOT NULL,
         tool_version TEXT NOT NULL, client_host TEXT NOT NULL, client_cores INTEGER NOT NULL,
         client_kernel TEXT NOT NULL, clients INTEGER NOT NULL, work_divisor INTEGER NOT NULL,
         series TEXT NOT NULL, repeat_index INTEGER NOT NULL, score TEXT NOT NULL);
       CREATE INDEX runs_by_series ON runs(series) WHERE series <> '';
       CREATE TABLE scripts(run_id INTEGER NOT NULL, test INTEGER NOT NULL, name TEXT NOT NULL,
         PRIMARY KEY(run_id, test)) WITHOUT ROWID;
       CREATE TABLE records(run_id INTEGER NOT NULL, seq INTEGER NOT NULL, host TEXT NOT NULL,
         time REAL NOT NULL, pass INTEGER NOT NULL, thread INTEGER NOT NULL,
         test INTEGER NOT NULL, error TEXT NOT NULL, PRIMARY KEY(run_id, seq)) WITHOUT ROWID;
       CREATE TABLE durations(run_id INTEGER NOT NULL, seq INTEGER NOT NULL,
         clients INTEGER NOT NULL, seconds INTEGER NOT NULL,
         PRIMARY KEY(run_id, seq)) WITHOUT ROWID;
       CREATE TABLE levels(run_id INTEGER NOT NULL, clients INTEGER NOT NULL,
         test INTEGER NOT NULL, count INTEGER NOT NULL, avg REAL NOT NULL, min REAL NOT NULL,
         max REAL NOT NULL, p50 REAL NOT NULL, p95 REAL NOT NULL,
         PRIMARY KEY(run_id, clients, test)) WITHOUT ROWID;
       CREATE TABLE scores(run_id INTEGER NOT NULL, clients INTEGER NOT NULL,
         score INTEGER NOT NULL, PRIMARY KEY(run_id, clients)) WITHOUT ROWID;)",
    // 2: where each level's time went, one row per level and script (the report's object).
    R"(CREATE TABLE breakdowns(run_id INTEGER NOT NULL, seq INTEGER NOT NULL,
         json TEXT NOT NULL, PRIMARY KEY(run_id, seq)) WITHOUT ROWID;)",
    // 3: how the run's connections were secured; no row for a run kept before.
    R"(CREATE TABLE tls(run_id INTEGER PRIMARY KEY, mode TEXT NOT NULL,
         encrypted INTEGER NOT NULL, protocol TEXT NOT NULL, cipher TEXT NOT NULL);)",
    // 4: the cluster of a run on one, its nodes and their losses (the report's object).
    R"(CREATE TABLE clusters(run_id INTEGER PRIMARY KEY, json TEXT NOT NULL);)",
    // 5: when the server stopped answering during the run, and for how long.
    R"(ALTER TABLE runs ADD COLUMN stalled_utc TEXT NOT NULL DEFAULT '';
       ALTER TABLE runs ADD COLUMN stall_silence_ms INTEGER NOT NULL DEFAULT 0;)",
};
// Ties the array to the version number: a step added without raising kStoreSchemaVersion, or the
// reverse, stops the build. Otherwise the loop in prepareSchema would run past the array or leave
// the new step out.
static_assert(std::size(kMigrations) == kStoreSchemaVersion);

// The order is shared: insert binds these as ?1 to ?21 and load reads them as columns 0 to 20, so
// port is ?7 in one and column 6 in the other. A new column goes at the end and needs a change in
// both methods. The id is left out, so SQLite assigns it.
const char kRunColumns[] =
    "started_utc, ended_utc, outcome, failure, server_type, host, port, server_name, alias, "
    "server_version, tool_version, client_host, client_cores, client_kernel, clients, "
    "work_divisor, series, repeat_index, score, stalled_utc, stall_silence_ms";

// One prepared statement; finalized when it goes.
class Statement {
 public:
  // `fail` is expected to throw; the methods here go on as if each call had succeeded. It is kept
  // as a copy, but the lambdas passed in capture locals by reference, so a Statement must not
  // outlive the method that makes it.
  Statement(sqlite3* db, const std::string& sql, const std::function<void(int)>& fail)
      : fail_(fail) {
    // Only the first statement of `sql` is compiled; text with several statements goes through
    // RunStore::exec. On an error SQLite leaves stmt_ null, so nothing leaks when fail_ throws and
    // the destructor does not run.
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) fail_(rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same sqlite3_stmt twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, const std::string& v) {
    // Parameters count from 1, while the columns read below count from 0. SQLITE_TRANSIENT makes
    // SQLite take its own copy, so `v` need not outlive the call, and the explicit length keeps
    // text with an embedded NUL whole.
    check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  // Without this overload an int argument would be ambiguous between the 64-bit and the double
  // one.
  Statement& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Statement& bind(int i, double v) {
    check(sqlite3_bind_double(stmt_, i, v));
    return *this;
  }
  // Runs a statement that returns no row, ready to be bound again.
  void run() {
    // A failure has already thrown inside step, so reaching the reset means the statement ran to
    // its end. The reset keeps the old bindings; the loops that reuse a statement bind each
    // parameter again.
    step();
    sqlite3_reset(stmt_);
  }
  // Ready to be bound and run again.
  void reset() { sqlite3_reset(stmt_); }
  // The next row: false at the end.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // Anything but a row or the end is an error. Since fail_ throws, false means the rows ran out,
    // not that the read broke off.
    if (rc != SQLITE_DONE) {
      sqlite3_reset(stmt_);
      fail_(rc);
    }
    return false;
  }
  std::string text(int col) const {
    // The text call must come before sqlite3_column_bytes, so that the length is that of the UTF-8
    // text. SQLite's pointer lasts only until the next step, reset or finalize, hence the copy; a
    // null column gives an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  int number(int col) const { return sqlite3_column_int(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail_(rc);
  }
  std::function<void(int)> fail_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

std::filesystem::path defaultStorePath() {
  // A variable that is set but empty counts as unset, here and for XDG_DATA_HOME. This value is
  // the whole path of the file: no folder or file name is added to it.
  if (const char* runs = std::getenv("QX_RUNS"); runs != nullptr && *runs != '\0') return runs;
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // Without HOME the path is relative to the working directory:
    // ./.local/share/qxtest/runs.sqlite.
    data = std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share";
  }
  return data / "qxtest" / "runs.sqlite";
}

RunStore::RunStore(const std::filesystem::path& file, std::chrono::milliseconds lockWait)
    : file_(file) {
  std::error_code ec;
  // An error here is not reported by itself: if the folder is still missing, the open below fails
  // and names the file.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  // SQLite reads the file's content only when first asked for it, so a file that is not a database
  // can open without error here and be found out in prepareSchema.
  const int rc =
      sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The handle holds the message of a failed open; it is closed when this constructor throws.
    try {
      fail(rc, "opening it");
    } catch (...) {
      sqlite3_close(db_);
      throw;
    }
  }
  // From here on result codes carry detail above their low byte, which is why fail masks them.
  sqlite3_extended_result_codes(db_, 1);
  // Set before prepareSchema, because its BEGIN IMMEDIATE may have to wait for another program
  // too.
  sqlite3_busy_timeout(db_, static_cast<int>(lockWait.count()));
  try {
    prepareSchema();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the connection has to
    // be closed here.
    sqlite3_close(db_);
    throw;
  }
}

RunStore::~RunStore() {
  // sqlite3_close refuses while a statement is still open. Every Statement is local to a method,
  // so none is left by now.
  sqlite3_close(db_);
}

void RunStore::fail(int code, const std::string& doing) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  const int primary = code & 0xff;
  // The result code alone can be too coarse: an open refused for lack of permission comes back as
  // SQLITE_CANTOPEN, and only the system's errno (EACCES) shows why. The handle is null when
  // SQLite could not allocate one.
  const int sysErrno = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
  StoreFault fault = StoreFault::kOther;
  std::string reason;
  // Tested first, so a corrupt file is reported as such whatever errno holds. load also passes
  // SQLITE_CORRUPT itself, for stored JSON that does not parse.
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) {
    fault = StoreFault::kCorrupt;
    reason = "the file is corrupt or not a database";
  } else if (primary == SQLITE_READONLY || sysErrno == EROFS || sysErrno == EACCES) {
    fault = StoreFault::kReadOnly;
    reason = "the file is read-only";
  } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    fault = StoreFault::kLocked;
    reason = "another program held its write lock for more than a few seconds";
  } else if (primary == SQLITE_FULL || sysErrno == ENOSPC) {
    fault = StoreFault::kFull;
    reason = "the disk is full";
  } else {
    reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  }
  // The message reads, for example, "runs.sqlite: the disk is full (saving the run)".
  throw StoreError(fault, file_.string() + ": " + reason + " (" + doing + ")");
}

// Runs every statement in `sql` in turn and stops at the first that fails, which the migration
// steps rely on. It takes no parameters, so only fixed text and numbers made in this file belong
// here. It opens no transaction of its own.
void RunStore::exec(const char* sql, const std::string& doing) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, doing);
}

// Reads the file's state first without a write lock, so opening a store that is already current
// does not wait behind a saver. Only a fresh or older file goes on to the locked part.
void RunStore::prepareSchema() {
  const std::string doing = "reading its schema";
  auto failHere = [&](int rc) { fail(rc, doing); };
  // One SELECT fetches all three values, so they belong to the same moment. The statement is
  // finalized when the lambda returns, so no read is still open when the transaction begins.
  auto state = [&](int& appId, int& version, int& objects) {
    Statement s(db_,
                "SELECT (SELECT application_id FROM pragma_application_id),"
                " (SELECT user_version FROM pragma_user_version),"
                " (SELECT count(*) FROM sqlite_schema)",
                failHere);
    s.step();
    appId = s.number(0);
    version = s.number(1);
    objects = s.number(2);
  };
  int appId = 0, version = 0, objects = 0;
  state(appId, version, objects);
  // A new or empty file gives 0 for all three. Another program's database may also have
  // application id 0, but its tables make `objects` non-zero, so it is refused below rather than
  // given our tables.
  const bool fresh = appId == 0 && version == 0 && objects == 0;
  if (!fresh && appId != kApplicationId) {
    throw StoreError(StoreFault::kNotOurs,
                     file_.string() +
                         ": the file is not a run store (another program's SQLite "
                         "database)");
  }
  if (version > kStoreSchemaVersion) {
    throw StoreError(StoreFault::kNewer, file_.string() + ": made by a newer version (schema " +
                                             std::to_string(version) + ")");
  }
  if (version == kStoreSchemaVersion) return;

  // Brought up to date in one transaction; another program may be doing the same.
  exec("BEGIN IMMEDIATE", "preparing it");
  try {
    // Read again now that the write lock is held: another program may have done the work while
    // this one waited. If the first read gave 3 and this one gives 5, the loop below runs no step.
    state(appId, version, objects);
    // A file at version 3 runs kMigrations[3] and kMigrations[4]; a fresh one runs all five from
    // 0.
    for (int v = version; v < kStoreSchemaVersion; ++v) exec(kMigrations[v], "preparing it");
    const std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                "; PRAGMA user_version = " + std::to_string(kStoreSchemaVersion);
    exec(pragmas.c_str(), "preparing it");
    exec("COMMIT", "preparing it");
  } catch (...) {
    // Called directly with its result ignored: exec could throw and hide the error being reported.
    // SQLite may also have rolled back by itself, for instance on a full disk, and then this
    // ROLLBACK fails harmlessly.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::int64_t RunStore::save(const Run& run) {
  const std::string doing = "saving the run";
  // IMMEDIATE takes the write lock at once, so any wait for another program happens here and not
  // halfway through the inserts. It stands outside the try because a failed BEGIN leaves nothing
  // to roll back.
  exec("BEGIN IMMEDIATE", doing);
  try {
    const std::int64_t id = insert(run, doing);
    exec("COMMIT", doing);
    return id;
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::pair<std::int64_t, bool> RunStore::saveOnce(const Run& run) {
  const std::string doing = "saving the run";
  // Looked for and kept under one write lock: two imports of one report keep it once.
  exec("BEGIN IMMEDIATE", doing);
  try {
    if (const auto id = findSame(run, doing)) {
      // Nothing was written; the commit only ends the transaction and lets go of the lock.
      exec("COMMIT", doing);
      return {*id, false};
    }
    const std::int64_t id = insert(run, doing);
    exec("COMMIT", doing);
    return {id, true};
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Must run inside the caller's transaction for its answer to still hold at the insert. save makes
// no such check, so several equal runs may exist; the lowest id is then returned.
std::optional<std::int64_t> RunStore::findSame(const Run& run, const std::string& doing) {
  Statement s(db_,
              "SELECT id FROM runs WHERE started_utc = ?1 AND ended_utc = ?2 AND client_host = ?3"
              " AND server_type = ?4 AND host = ?5 AND port = ?6 AND alias = ?7 AND clients = ?8"
              " AND series = ?9 AND repeat_index = ?10 AND score = ?11 ORDER BY id LIMIT 1",
              [&](int rc) { fail(rc, doing); });
  s.bind(1, run.startedUtc)
      .bind(2, run.endedUtc)
      .bind(3, run.clientHost)
      .bind(4, run.serverType)
      .bind(5, run.host)
      .bind(6, run.port)
      .bind(7, run.alias)
      .bind(8, run.clients)
      .bind(9, run.series)
      .bind(10, run.repeatIndex)
      .bind(11, run.scoreLabel);
  if (!s.step()) return std::nullopt;
  return s.integer(0);
}

// An empty result means success. With ids {3, 9} and no run 9, it returns {9} and run 3 stays. An
// id given twice does no harm, since its second delete matches no row; an empty list removes
// nothing.
std::vector<std::int64_t> RunStore::remove(const std::vector<std::int64_t>& ids) {
  const std::string doing = "removing runs";
  auto failHere = [&](int rc) { fail(rc, doing); };
  exec("BEGIN IMMEDIATE", doing);
  try {
    std::vector<std::int64_t> missing;
    {
      Statement exists(db_, "SELECT 1 FROM runs WHERE id = ?1", failHere);
      for (const std::int64_t id : ids) {
        exists.bind(1, id);
        if (!exists.step()) missing.push_back(id);
        // For an id that exists the statement still stands on its row, and SQLite refuses to bind
        // a statement in that state.
        exists.reset();
      }
    }
    if (!missing.empty()) {
      exec("ROLLBACK", doing);
      return missing;
    }
    // The schema declares no foreign keys, so a run's rows go only because their table is listed
    // here: a new table with a run_id must be added. Table names cannot be bound, hence the joined
    // text, which comes from this fixed list.
    for (const char* table :
         {"scripts", "records", "durations", "levels", "scores", "breakdowns", "tls", "clusters"}) {
      Statement rows(db_, std::string("DELETE FROM ") + table + " WHERE run_id = ?1", failHere);
      for (const std::int64_t id : ids) rows.bind(1, id).run();
    }
    Statement runs(db_, "DELETE FROM runs WHERE id = ?1", failHere);
    for (const std::int64_t id : ids) runs.bind(1, id).run();
    exec("COMMIT", doing);
    return {};
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Writes the run's row first and then its rows in the other tables under the new id. It opens no
// transaction, so save and saveOnce must hold one, or a failure midway would leave part of a run
// behind.
std::int64_t RunStore::insert(const Run& run, const std::string& doing) {
  auto failHere = [&](int rc) { fail(rc, doing); };
  Statement(db_,
            std::string("INSERT INTO runs(") + kRunColumns +
                ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                "?16, ?17, ?18, ?19, ?20, ?21)",
            failHere)
      .bind(1, run.startedUtc)
      .bind(2, run.endedUtc)
      .bind(3, run.outcome)
      .bind(4, run.failure)
      .bind(5, run.serverType)
      .bind(6, run.host)
      .bind(7, run.port)
      .bind(8, run.serverName)
      .bind(9, run.alias)
      .bind(10, run.serverVersion)
      .bind(11, run.toolVersion)
      .bind(12, run.clientHost)
      .bind(13, run.clientCores)
      .bind(14, run.clientKernel)
      .bind(15, run.clients)
      .bind(16, run.workDivisor)
      .bind(17, run.series)
      .bind(18, run.repeatIndex)
      .bind(19, run.scoreLabel)
      .bind(20, run.stalledUtc)
      .bind(21, run.stallSilenceMs)
      .run();
  // Gives the rowid of this connection's latest insert, so it is read straight after the one into
  // runs.
  const std::int64_t id = sqlite3_last_insert_rowid(db_);

  // This and the inserts below name no columns: the values follow the order in CREATE TABLE, and a
  // column added to one of these tables needs its insert changed too.
  Statement scripts(db_, "INSERT INTO scripts VALUES(?1, ?2, ?3)", failHere);
  for (std::size_t k = 0; k < run.scriptNames.size(); ++k) {
    // Scripts are numbered from 1, so scriptNames[0] is stored as test 1; load gets the order back
    // by sorting on it.
    scripts.bind(1, id).bind(2, static_cast<int>(k + 1)).bind(3, run.scriptNames[k]).run();
  }
  Statement records(db_, "INSERT INTO records VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", failHere);
  // The position in the list, from 0, starting over for each table. It completes the primary key
  // and is what load sorts by.
  std::int64_t seq = 0;
  for (const TClient& r : run.records) {
    records.bind(1, id)
        .bind(2, seq++)
        .bind(3, r.Host)
        .bind(4, static_cast<double>(r.Time))
        .bind(5, r.Pass)
        .bind(6, r.Thread)
        .bind(7, r.Test)
        .bind(8, r.Error)
        .run();
  }
  Statement durations(db_, "INSERT INTO durations VALUES(?1, ?2, ?3, ?4)", failHere);
  seq = 0;
  for (const Duration& d : run.durations) {
    durations.bind(1, id).bind(2, seq++).bind(3, d.clients).bind(4, d.seconds).run();
  }
  Statement levels(db_, "INSERT INTO levels VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)", failHere);
  // The levels and scores rows are worked out from the run at this point. load does not read them
  // back, so a change to how they are computed leaves the rows of runs already kept as they were.
  for (const auto& [key, s] : levelStats(run)) {
    levels.bind(1, id)
        .bind(2, key.first)
        .bind(3, key.second)
        .bind(4, s.count)
        .bind(5, s.avg)
        .bind(6, s.min)
        .bind(7, s.max)
        .bind(8, s.p50)
        .bind(9, s.p95)
        .run();
  }
  Statement scores(db_, "INSERT INTO scores VALUES(?1, ?2, ?3)", failHere);
  for (const auto& [level, score] : levelScores(run)) {
    scores.bind(1, id).bind(2, level).bind(3, score).run();
  }
  // A run without this record gets no row, and load then leaves run.tls unset, the same as for a
  // run kept before the table existed.
  if (run.tls) {
    Statement(db_, "INSERT INTO tls VALUES(?1, ?2, ?3, ?4, ?5)", failHere)
        .bind(1, id)
        .bind(2, run.tls->mode)
        .bind(3, run.tls->encrypted ? 1 : 0)
        .bind(4, run.tls->protocol)
        .bind(5, run.tls->cipher)
        .run();
  }
  Statement breakdowns(db_, "INSERT INTO breakdowns VALUES(?1, ?2, ?3)", failHere);
  seq = 0;
  for (const TimeBreakdown& b : run.breakdown)
    breakdowns.bind(1, id).bind(2, seq++).bind(3, renderBreakdown(b)).run();
  if (!run.cluster.nodes.empty()) {
    Statement(db_, "INSERT INTO clusters VALUES(?1, ?2)", failHere)
        .bind(1, id)
        .bind(2, renderCluster(run.cluster))
        .run();
  }
  return id;
}

std::vector<RunSummary> RunStore::list(const std::string& serverType) {
  auto failHere = [&](int rc) { fail(rc, "listing its runs"); };
  Statement s(db_,
              "SELECT id, started_utc, server_type, host, port, alias, clients, outcome, score "
              "FROM runs WHERE ?1 = '' OR server_type = ?1 ORDER BY id DESC",
              failHere);
  s.bind(1, serverType);
  std::vector<RunSummary> out;
  while (s.step()) {
    // The SELECT's columns stand in the order of RunSummary's members; changing one order means
    // changing the other.
    out.push_back(RunSummary{s.integer(0), s.text(1), s.text(2), s.text(3), s.number(4), s.text(5),
                             s.number(6), s.text(7), s.text(8)});
  }
  return out;
}

std::optional<Run> RunStore::load(std::int64_t id) {
  auto failHere = [&](int rc) { fail(rc, "reading run " + std::to_string(id)); };
  Statement s(db_, std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = ?1", failHere);
  s.bind(1, id);
  // The statement stays on its row until the method returns, which keeps SQLite's read transaction
  // open. The SELECTs below therefore see the same state of the file, even if another program is
  // removing this run.
  if (!s.step()) return std::nullopt;
  Run run;
  run.startedUtc = s.text(0);
  run.endedUtc = s.text(1);
  run.outcome = s.text(2);
  run.failure = s.text(3);
  run.serverType = s.text(4);
  run.host = s.text(5);
  run.port = s.number(6);
  run.serverName = s.text(7);
  run.alias = s.text(8);
  run.serverVersion = s.text(9);
  run.toolVersion = s.text(10);
  run.clientHost = s.text(11);
  run.clientCores = s.number(12);
  run.clientKernel = s.text(13);
  run.clients = s.number(14);
  run.workDivisor = s.number(15);
  run.series = s.text(16);
  run.repeatIndex = s.number(17);
  run.scoreLabel = s.text(18);
  run.stalledUtc = s.text(19);
  run.stallSilenceMs = s.integer(20);

  Statement tls(db_, "SELECT mode, encrypted, protocol, cipher FROM tls WHERE run_id = ?1",
                failHere);
  tls.bind(1, id);
  if (tls.step()) run.tls = TlsRecord{tls.text(0), tls.number(1) != 0, tls.text(2), tls.text(3)};
  Statement scripts(db_, "SELECT name FROM scripts WHERE run_id = ?1 ORDER BY test", failHere);
  scripts.bind(1, id);
  while (scripts.step()) run.scriptNames.push_back(scripts.text(0));
  Statement records(db_,
                    "SELECT host, time, pass, thread, test, error FROM records WHERE run_id = ?1 "
                    "ORDER BY seq",
                    failHere);
  records.bind(1, id);
  while (records.step()) {
    // The constructor's order differs from the SELECT's: test (column 4) comes before pass (2) and
    // thread (3).
    TClient c(records.text(0), records.number(4), records.number(2), records.number(3));
    c.Time = records.real(1);
    c.Error = records.text(5);
    run.records.push_back(std::move(c));
  }
  Statement durations(db_, "SELECT clients, seconds FROM durations WHERE run_id = ?1 ORDER BY seq",
                      failHere);
  durations.bind(1, id);
  while (durations.step()) {
    run.durations.push_back(Duration{durations.number(0), durations.integer(1)});
  }
  Statement breakdowns(db_, "SELECT json FROM breakdowns WHERE run_id = ?1 ORDER BY seq", failHere);
  breakdowns.bind(1, id);
  try {
    while (breakdowns.step()) run.breakdown.push_back(parseBreakdown(breakdowns.text(0)));
    Statement cluster(db_, "SELECT json FROM clusters WHERE run_id = ?1", failHere);
    cluster.bind(1, id);
    if (cluster.step()) run.cluster = parseCluster(cluster.text(0));
  } catch (const ReportError& e) {
    // Turns a parser's error into a StoreError of kind kCorrupt, so callers have one exception
    // type to handle. The parser's own text ends up in the brackets of the message.
    fail(SQLITE_CORRUPT, std::string("reading run ") + std::to_string(id) + ": " + e.what());
  }
  return run;
}

std::vector<Run> RunStore::loadSeries(const std::string& series) {
  std::vector<std::int64_t> ids;
  {
    // The test for a non-empty name repeats the condition of the partial index runs_by_series,
    // without which SQLite could not use it; it also means an empty name finds nothing. Equal
    // repeat indexes fall back to id order.
    Statement s(db_,
                "SELECT id FROM runs WHERE series = ?1 AND series <> '' ORDER BY repeat_index, id",
                [&](int rc) { fail(rc, "reading the series " + series); });
    s.bind(1, series);
    while (s.step()) ids.push_back(s.integer(0));
  }
  std::vector<Run> runs;
  for (const std::int64_t id : ids) {
    // Each run is loaded in a read of its own, so one that another program removes after the ids
    // were listed is left out rather than reported as an error.
    if (auto run = load(id)) runs.push_back(std::move(*run));
  }
  return runs;
}

}  // namespace qxruns

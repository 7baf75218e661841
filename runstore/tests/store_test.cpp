// The run store: a run kept and read back whole (hostile text included, as data), listings, and
// the faults as a table: a corrupt file, another program's SQLite file, a newer store, a
// read-only file, a held write lock. Then a saver killed mid-save and two savers at once, each
// in child processes.
#include "runstore/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "runstore/report.h"
#include "runstore/tests/run_builder.h"
#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace qxruns {
namespace {

using namespace std::chrono_literals;
using qxrunstest::makeRun;
using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// A store file in a fresh folder of its own, removed with the fixture.
class TempStore {
 public:
  std::filesystem::path file() const { return dir_ / "runs.sqlite"; }

 private:
  qxtestsupport::TempDir dir_{"qxruns-test"};
};

void sql(const std::filesystem::path& file, const char* text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

Run hostileRun() {
  Run run = makeRun({{1, {12, 16, 3, 0}}, {2, {10, 20, 4, 2}}});
  run.alias = "Bench'); DROP TABLE runs; --";
  run.serverVersion = "\x1b]0;owned\x07 qxdb";
  run.records[1].Error = "Lock time out. \x1b[2J";
  run.failure = "bad \xFF byte";
  run.series = "s1";
  run.repeatIndex = 1;
  run.workDivisor = 100;
  run.tls = TlsRecord{"verify-full", true, "TLSv1.3", "TLS_\x1b[2J'); --"};
  run.breakdown = {TimeBreakdown{1,
                                 2,
                                 "Disk Write",
                                 {{"CPU", 41.5}, {"I/O", 58.5}},
                                 612,
                                 false,
                                 {{"WAL bytes", 8192}},
                                 {"not available: \xFF'); --"}},
                   TimeBreakdown{2, 1, "Processor Test", {}, 0, true, {}, {}}};
  run.cluster = {
      3,
      {{"127.0.0.1:13306", "MariaDB 10.11.19", "Primary Synced", ""},
       {"db2'); --:3306", "MariaDB \x1b[2J", "Primary Synced", "2026-12-17T14:00:31.250Z"}}};
  return run;
}

TEST(RunStore, KeepsARunWholeAndListsNewestFirst) {
  TempStore dir;
  RunStore store(dir.file());
  const qxruns::Run run = hostileRun();
  const std::int64_t first = store.save(run);
  const std::int64_t second = store.save(makeRun({{1, {1, 1, 1, 1}}}, "PostgreSQL"));
  const auto loaded = store.load(first);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(renderReport(*loaded), renderReport(run));
  EXPECT_EQ(loaded->failure, run.failure);  // the raw bytes, as the server sent them
  EXPECT_FALSE(store.load(second + 1).has_value());

  const auto all = store.list();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, second);
  EXPECT_EQ(all[1].alias, run.alias);
  ASSERT_EQ(store.list("qxdb").size(), 1u);
  EXPECT_EQ(store.loadSeries("s1").size(), 1u);
  EXPECT_TRUE(store.loadSeries("").empty());

  RunStore again(dir.file());  // a second opening finds the schema in place
  EXPECT_EQ(again.list().size(), 2u);
}

// An import of a report kept already finds it; a run that differs only in where or when it was
// made is another run.
TEST(RunStore, KeepsTheSameRunOnce) {
  TempStore dir;
  RunStore store(dir.file());
  const qxruns::Run run = hostileRun();
  const auto [id, kept] = store.saveOnce(run);
  EXPECT_TRUE(kept);
  const auto again = store.saveOnce(parseReport(renderReport(*store.load(id))));
  EXPECT_EQ(again, std::make_pair(id, false));
  for (const auto& change : std::vector<std::function<void(qxruns::Run&)>>{
           [](qxruns::Run& r) { r.startedUtc = "2026-12-17T14:00:00.001Z"; },
           [](qxruns::Run& r) { r.clientHost = "other-machine"; },
           [](qxruns::Run& r) { r.repeatIndex = 2; }, [](qxruns::Run& r) { r.port = 16001; }}) {
    qxruns::Run other = run;
    change(other);
    EXPECT_TRUE(store.saveOnce(other).second);
  }
  EXPECT_EQ(store.list().size(), 5u);
}

// All or none: an unknown id among them removes nothing; removed runs leave no row behind.
TEST(RunStore, RemovesRunsAllOrNone) {
  TempStore dir;
  std::int64_t a = 0, b = 0, c = 0;
  {
    RunStore store(dir.file());
    a = store.save(hostileRun());
    b = store.save(hostileRun());
    c = store.save(makeRun({{1, {1, 1, 1, 1}}}));
    EXPECT_EQ(store.remove({a, c + 1, c + 7}), (std::vector<std::int64_t>{c + 1, c + 7}));
    EXPECT_EQ(store.list().size(), 3u);
    EXPECT_TRUE(store.remove({a, c}).empty());
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].id, b);
    EXPECT_FALSE(store.load(a).has_value());
    EXPECT_EQ(store.loadSeries("s1").size(), 1u);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file().c_str(), &db), SQLITE_OK);
  for (const char* table :
       {"scripts", "records", "durations", "levels", "scores", "breakdowns", "tls"}) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(
            db, (std::string("SELECT count(*) FROM ") + table + " WHERE run_id <> ?1").c_str(), -1,
            &st, nullptr),
        SQLITE_OK);
    sqlite3_bind_int64(st, 1, b);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0) << table;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

// What turns a current file into one made before runs recorded a stall (schema 5's columns).
constexpr const char* kWithoutStall =
    "ALTER TABLE runs DROP COLUMN stalled_utc; ALTER TABLE runs DROP COLUMN stall_silence_ms; ";

// A store made before runs recorded their TLS (schema 2: no tls table) is brought up to date
// when opened: its runs load without a record, and a run kept now keeps its own.
TEST(RunStore, AStoreOfTheSchemaBeforeTlsStillLoadsItsRuns) {
  TempStore dir;
  std::int64_t old = 0;
  {
    RunStore store(dir.file());
    qxruns::Run run = hostileRun();
    run.tls.reset();
    old = store.save(run);
  }
  sql(dir.file(),
      (std::string(kWithoutStall) + "DROP TABLE tls; DROP TABLE clusters; PRAGMA user_version = 2")
          .c_str());

  RunStore store(dir.file());
  const auto loaded = store.load(old);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->tls.has_value());
  EXPECT_EQ(loaded->records.size(), hostileRun().records.size());
  const std::int64_t now = store.save(hostileRun());
  const auto kept = store.load(now);
  ASSERT_TRUE(kept.has_value() && kept->tls.has_value());
  EXPECT_EQ(kept->tls->cipher, hostileRun().tls->cipher);
  EXPECT_TRUE(kept->tls->encrypted);
}

TEST(RunStore, AStoreOfTheSchemaBeforeClustersLoadsAndKeepsOne) {
  TempStore dir;
  std::int64_t old = 0;
  {
    RunStore store(dir.file());
    old = store.save(makeRun({{1, {1, 2, 3, 4}}}));
  }
  // As version 3 left it.
  sql(dir.file(),
      (std::string(kWithoutStall) + "DROP TABLE clusters; PRAGMA user_version = 3").c_str());
  RunStore store(dir.file());
  const auto loaded = store.load(old);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->cluster.nodes.empty());
  const qxruns::Run run = hostileRun();
  EXPECT_EQ(store.load(store.save(run))->cluster, run.cluster);
}

// A store made before runs recorded a stall (schema 4: no stall columns): its runs load without
// one, and a run kept now keeps its stall.
TEST(RunStore, AStoreOfTheSchemaBeforeTheStallLoadsAndKeepsOne) {
  TempStore dir;
  std::int64_t old = 0;
  qxruns::Run stalled = hostileRun();
  stalled.stalledUtc = "2026-12-18T06:40:01.250Z";
  stalled.stallSilenceMs = 15250;
  {
    RunStore store(dir.file());
    old = store.save(stalled);
  }
  sql(dir.file(), (std::string(kWithoutStall) + "PRAGMA user_version = 4").c_str());
  RunStore store(dir.file());
  const auto loaded = store.load(old);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->stalledUtc, "");
  EXPECT_EQ(loaded->stallSilenceMs, 0);
  const auto kept = store.load(store.save(stalled));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->stalledUtc, stalled.stalledUtc);
  EXPECT_EQ(kept->stallSilenceMs, stalled.stallSilenceMs);
}

TEST(RunStore, DefaultPathFollowsTheEnvironment) {
  ::setenv("QX_RUNS", "/x/runs.sqlite", 1);
  EXPECT_EQ(defaultStorePath(), "/x/runs.sqlite");
  ::unsetenv("QX_RUNS");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(defaultStorePath(), "/data/qxtest/runs.sqlite");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(defaultStorePath(), "/home/u/.local/share/qxtest/runs.sqlite");
}

// Runs `body` in a child process, as the user "nobody" when `dropRoot` and this is root (root
// writes read-only files). The child's exit status: 0 when body returned, 10 + the fault of a
// StoreError, 99 for anything else.
int inChild(bool dropRoot, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (dropRoot && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(98);
    try {
      body();
      _exit(0);
    } catch (const StoreError& e) {
      _exit(10 + static_cast<int>(e.fault()));
    } catch (...) {
      _exit(99);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct FaultCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> setup;
  StoreFault fault;
  std::string reason;
  bool asOtherUser = false;
  bool holdWriteLock = false;
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

// The save fails with one message naming the file and the reason, and the file keeps every
// byte it had.
TEST_P(Faults, FailTheSaveAndLeaveTheFileAsItWas) {
  const FaultCase& c = GetParam();
  TempStore dir;
  c.setup(dir.file());
  auto bytes = [&] {
    std::ifstream in(dir.file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();

  sqlite3* holder = nullptr;
  if (c.holdWriteLock) {
    ASSERT_EQ(sqlite3_open(dir.file().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const int status = inChild(c.asOtherUser, [&] {
    RunStore store(dir.file(), 200ms);
    store.save(hostileRun());
  });
  if (holder != nullptr) {
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
  }
  EXPECT_EQ(status, 10 + static_cast<int>(c.fault));
  // The message, from this process: the same opening, without the child.
  if (c.fault != StoreFault::kReadOnly && c.fault != StoreFault::kLocked) {
    try {
      RunStore store(dir.file(), 200ms);
      store.save(hostileRun());
      ADD_FAILURE() << "saved";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find(dir.file().string() + ": " + c.reason),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(bytes(), before);
}

void oneRunStore(const std::filesystem::path& file) {
  RunStore(file).save(makeRun({{1, {1, 2, 3, 0}}}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(FaultCase{"CorruptFile",
                                [](const std::filesystem::path& f) {
                                  std::ofstream(f, std::ios::binary) << std::string(4096, 'x');
                                },
                                StoreFault::kCorrupt, "the file is corrupt or not a database"},
                      FaultCase{"DamagedStore",
                                [](const std::filesystem::path& f) {
                                  oneRunStore(f);
                                  std::fstream io(f,
                                                  std::ios::binary | std::ios::in | std::ios::out);
                                  io.seekp(16);  // the page size and the header after it
                                  io << std::string(84, '\xff');
                                },
                                StoreFault::kCorrupt, "the file is corrupt or not a database"},
                      FaultCase{"ForeignSqliteFile",
                                [](const std::filesystem::path& f) {
                                  sql(f, "CREATE TABLE notes(t TEXT)");
                                },
                                StoreFault::kNotOurs, "the file is not a run store"},
                      FaultCase{"NewerStore",
                                [](const std::filesystem::path& f) {
                                  oneRunStore(f);
                                  sql(f, "PRAGMA user_version = 9");
                                },
                                StoreFault::kNewer, "made by a newer version (schema 9)"},
                      FaultCase{"ReadOnlyFile",
                                [](const std::filesystem::path& f) {
                                  oneRunStore(f);
                                  ::chmod(f.c_str(), 0444);
                                },
                                StoreFault::kReadOnly, "the file is read-only", true},
                      FaultCase{"HeldWriteLock", oneRunStore, StoreFault::kLocked,
                                "another program held its write lock", false, true}),
    qxtestsupport::CaseName());

// A run of N = 30 (1,860 records): big enough that a kill lands inside a save.
Run bigRun() {
  qxrunstest::Figures f;
  for (int level = 1; level <= 30; ++level) f[level] = {1.5, 2.5, 0.5, 1};
  return makeRun(f);
}

TEST(RunStore, AKilledSaveIsWhollyThereOrWhollyAbsent) {
  TempStore dir;
  oneRunStore(dir.file());
  const std::size_t records = bigRun().records.size();
  for (int round = 0; round < 4; ++round) {
    // The child says when each save is done; the kill comes a while after the first, in the
    // middle of a later one, however slow the build (a sanitizer's) makes a save.
    int saved[2];
    ASSERT_EQ(::pipe(saved), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(saved[0]);
      RunStore store(dir.file());
      const qxruns::Run run = bigRun();
      for (;;) {
        store.save(run);
        if (::write(saved[1], "s", 1) != 1) _exit(1);
      }
    }
    ::close(saved[1]);
    char done = 0;
    EXPECT_EQ(::read(saved[0], &done, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(saved[0]);
  }
  RunStore store(dir.file());
  const auto runs = store.list();
  ASSERT_GT(runs.size(), 1u);
  for (const auto& summary : runs) {
    const auto run = store.load(summary.id);
    ASSERT_TRUE(run.has_value());
    if (run->clients == 30) {
      EXPECT_EQ(run->records.size(), records) << summary.id;
      EXPECT_EQ(run->durations.size(), 30u) << summary.id;
    }
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_close(db);
}

TEST(RunStore, TwoSaversAtOnceBothSucceed) {
  TempStore dir;  // both children find no file: they also race to create the schema
  auto saver = [&] {
    RunStore store(dir.file());
    for (int i = 0; i < 10; ++i) store.save(bigRun());
  };
  const pid_t first = ::fork();
  if (first == 0) _exit(inChild(false, saver));
  const int second = inChild(false, saver);
  int status = 0;
  ::waitpid(first, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(RunStore(dir.file()).list().size(), 20u);
}

}  // namespace
}  // namespace qxruns

// Sessions against each other: write locks and their time-outs, deadlocks, the script time-out,
// cancel, temporary tables, table components, and what survives a killed server process.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "dbserver/engine/engine.h"
#include "dbserver/engine/tests/bench_scripts.h"
#include "dbserver/engine/tests/error_code.h"
#include "dbserver/engine/tests/killed_child.h"
#include "dbserver/engine/tests/render.h"
#include "dbserver/engine/tests/temp_data_dir.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"

namespace qxdb {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

namespace err = qxproto::err;
using namespace enginetest;
using namespace std::chrono_literals;

const std::string kInsert = "INSERT INTO SpeedTest (companyName) VALUES ('TEST');";

class Sessions : public ::testing::Test {
 protected:
  Sessions() {
    SessionEngine setup(catalog_);
    auto db = setup.openDatabase("Bench");
    setup.execute(db, kCreateLockingTable, 0);
    setup.execute(db, kRecreateSpeedTest, 0);
  }
  std::int64_t rows(SessionEngine& s, std::uint32_t db, const std::string& table = "SpeedTest") {
    return static_cast<std::int64_t>(s.execute(db, "SELECT * FROM " + table + ";", 0).rows.size());
  }

  TempDataDir dir_{{"Bench", "Other"}};
  Catalog catalog_{dir_.path()};
};

TEST_F(Sessions, WriterWaitsForTheLockAndGoesOnWhenItFrees) {
  SessionEngine a(catalog_), b(catalog_);
  auto da = a.openDatabase("Bench"), dbb = b.openDatabase("Bench");
  a.startTransaction(da);
  a.execute(da, kLocking, 10000);  // 500 rows, lock held until commit
  auto waiter = std::async(std::launch::async, [&] { return b.execute(dbb, kInsert, 10000); });
  // Give b time to reach the lock so that the test exercises the wait; the outcome is the
  // same without it, since b cannot write before a commits.
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  a.commit(da);
  EXPECT_NO_THROW(waiter.get());
  auto last = b.execute(dbb, "SELECT customerID FROM SpeedTest WHERE customerID > 500;", 0);
  EXPECT_EQ(render(last), "customerID: 501");
}

TEST_F(Sessions, WaiterTimesOutWithLockTimeoutAndStaysUsable) {
  SessionEngine a(catalog_), b(catalog_);
  auto da = a.openDatabase("Bench"), dbb = b.openDatabase("Bench");
  a.startTransaction(da);
  a.execute(da, kInsert, 0);
  b.startTransaction(dbb);
  std::string message;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorCode([&] { b.execute(dbb, kLocking, 300); }, &message), err::kLockTimeout);
  EXPECT_EQ(message, "Lock time out.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  b.rollback(dbb);
  a.commit(da);
  b.startTransaction(dbb);
  b.execute(dbb, kLocking, 10000);
  b.commit(dbb);
  EXPECT_EQ(rows(b, dbb), 501);
}

TEST_F(Sessions, CrossedWritersOnTwoDatabasesDetectTheDeadlock) {
  SessionEngine a(catalog_), b(catalog_);
  auto aBench = a.openDatabase("Bench"), aOther = a.openDatabase("Other");
  auto bBench = b.openDatabase("Bench"), bOther = b.openDatabase("Other");
  b.execute(
      bOther,
      "CREATE TABLE SpeedTest (customerID AUTOINC NOT NULL PRIMARY KEY, companyName VARCHAR(5));",
      0);
  a.startTransaction(aBench);
  a.execute(aBench, kInsert, 0);
  b.startTransaction(bOther);
  b.execute(bOther, kInsert, 0);
  // Each now writes where the other holds the lock: whichever closes the cycle is refused.
  auto cross = [](SessionEngine& s, std::uint32_t txnDb, std::uint32_t target) {
    s.startTransaction(target);
    int code = errorCode([&] { s.execute(target, kInsert, 10000); });
    if (code) {
      s.rollback(target);
      s.rollback(txnDb);
    } else {
      s.commit(target);
      s.commit(txnDb);
    }
    return code;
  };
  auto fa = std::async(std::launch::async, cross, std::ref(a), aBench, aOther);
  auto fb = std::async(std::launch::async, cross, std::ref(b), bOther, bBench);
  int ca = fa.get(), cb = fb.get();
  EXPECT_EQ(std::min(ca, cb), 0);
  EXPECT_EQ(std::max(ca, cb), err::kDeadlock);
}

TEST_F(Sessions, OneSessionWritingThroughTwoHandlesIsADeadlock) {
  SessionEngine a(catalog_);
  auto first = a.openDatabase("Bench"), second = a.openDatabase("Bench");
  a.startTransaction(first);
  a.execute(first, kInsert, 0);
  std::string message;
  EXPECT_EQ(errorCode([&] { a.execute(second, kInsert, 0); }, &message), err::kDeadlock);
  EXPECT_EQ(message, "A deadlock was detected. You need to rollback this transaction.");
  a.commit(first);
  EXPECT_NO_THROW(a.execute(second, kInsert, 0));
}

struct TimeoutCase {
  const char* name;
  std::string script;
  std::uint32_t queryTimeoutMs;
};

class ScriptTimeout : public Sessions, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ScriptTimeout, EndsARunawayLoop) {
  SessionEngine s(catalog_);
  auto db = s.openDatabase("Bench");
  std::string message;
  EXPECT_EQ(
      errorCode([&] { s.execute(db, GetParam().script, GetParam().queryTimeoutMs); }, &message),
      err::kTimeout);
  EXPECT_EQ(message, "The operation could not be completed in the allotted time.");
  // Rows the loop inserted before the time-out had each committed on their own.
  auto before = rows(s, db);
  EXPECT_GT(before, 0);
  EXPECT_NO_THROW(s.execute(db, kInsert, 0));
  EXPECT_EQ(rows(s, db), before + 1);
}

const std::string kRunaway =
    "DECLARE I INTEGER;\r\nSET I = 0;\r\nWHILE I >= 0 do\r\n  INSERT INTO SpeedTest (companyName) "
    "VALUES ('x');\r\n"
    "  SET I = 1;\r\nEND WHILE;\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptTimeout,
    ::testing::Values(TimeoutCase{"SwitchInScript", "#T 300;\r\n" + kRunaway, 0},
                      TimeoutCase{"QueryTimeout", kRunaway, 300},
                      TimeoutCase{"EarlierOfBoth", "#T 600000;\r\n" + kRunaway, 300}),
    qxtestsupport::CaseName());

TEST_F(Sessions, CancelEndsARunningScriptAndALockWait) {
  SessionEngine a(catalog_), looping(catalog_), waiting(catalog_);
  auto da = a.openDatabase("Bench"), dl = looping.openDatabase("Bench"),
       dw = waiting.openDatabase("Bench");
  a.startTransaction(da);
  a.execute(da, kInsert, 0);
  auto loop = std::async(std::launch::async, [&] {
    return errorCode([&] {
      looping.execute(dl, "DECLARE I INTEGER; SET I = 0; WHILE I >= 0 do SET I = 1; END WHILE;", 0);
    });
  });
  auto wait = std::async(std::launch::async,
                         [&] { return errorCode([&] { waiting.execute(dw, kInsert, 0); }); });
  EXPECT_EQ(loop.wait_for(100ms), std::future_status::timeout);
  looping.cancel();
  waiting.cancel();
  EXPECT_EQ(loop.get(), err::kTimeout);
  EXPECT_EQ(wait.get(), err::kTimeout);
  EXPECT_EQ(errorCode([&] { looping.execute(dl, "SELECT 1 AS x;", 0); }), err::kTimeout);
  a.commit(da);
  EXPECT_EQ(rows(a, da), 1);
}

TEST_F(Sessions, TemporaryTablesArePrivateAndEndWithTheirDatabase) {
  auto a = std::make_unique<SessionEngine>(catalog_);
  SessionEngine b(catalog_);
  auto da = a->openDatabase("Bench"), dbb = b.openDatabase("Bench");
  a->execute(da,
             "CREATE TABLE #Mine (id AUTOINC NOT NULL PRIMARY KEY, n INTEGER); INSERT INTO #mine "
             "(n) VALUES (1);",
             0);
  EXPECT_EQ(rows(*a, da, "#MINE"), 1);
  EXPECT_EQ(errorCode([&] { rows(b, dbb, "#Mine"); }), err::kSqlUnknownName);
  // b may have its own table of the same name.
  b.execute(dbb, "CREATE TABLE #Mine (n INTEGER);", 0);
  EXPECT_EQ(rows(b, dbb, "#Mine"), 0);
  EXPECT_TRUE(b.execute(dbb, "SELECT * FROM #TABLES WHERE TABLE_NAME = '#Mine';", 0).rows.empty());

  a.reset();  // the session ends
  SessionEngine c(catalog_);
  auto dc = c.openDatabase("Bench");
  EXPECT_EQ(errorCode([&] { rows(c, dc, "#Mine"); }), err::kSqlUnknownName);
  b.closeDatabase(dbb);
  dbb = b.openDatabase("Bench");
  EXPECT_EQ(errorCode([&] { rows(b, dbb, "#Mine"); }), err::kSqlUnknownName);
}

// A temporary table larger than the session's temp cache goes on in a temp file: two sessions
// fill tables of the same name at once and each reads back exactly its own rows. The first
// eight open databases keep temporary tables in memory; the holder takes those places.
TEST_F(Sessions, TemporaryTablesPastTheirCacheKeepEveryRowPrivate) {
  SessionEngine holder(catalog_);
  for (int i = 0; i < 8; ++i) holder.openDatabase("Bench");
  constexpr int kRows = 60000;  // about 6 MB with this row, past the 1 MB temp cache
  auto fill = [&](int tag) {
    SessionEngine s(catalog_);
    auto db = s.openDatabase("Bench");
    s.execute(db,
              "CREATE TABLE #Big (id AUTOINC NOT NULL PRIMARY KEY, tag INTEGER, pad VARCHAR(80)); "
              "DECLARE I INTEGER; "
              "SET I = 0; WHILE I < " +
                  std::to_string(kRows) + " do INSERT INTO #Big (tag, pad) VALUES (" +
                  std::to_string(tag) +
                  ", 'PADDING PADDING PADDING PADDING PADDING PADDING PADDING PADDING'); "
                  "SET I = I + 1; END WHILE;",
              0);
    auto all = s.execute(db, "SELECT tag FROM #Big;", 0);
    EXPECT_EQ(all.rows.size(), static_cast<std::size_t>(kRows));
    for (const auto& r : all.rows) ASSERT_EQ(r[0], qxproto::Value(std::int64_t{tag}));
    EXPECT_EQ(
        render(s.execute(db, "SELECT id FROM #Big WHERE id = " + std::to_string(kRows) + ";", 0)),
        "id: " + std::to_string(kRows));
  };
  auto a = std::async(std::launch::async, fill, 1);
  auto b = std::async(std::launch::async, fill, 2);
  a.get();
  b.get();
}

TEST_F(Sessions, FailedStatementsLeaveOnlyWhatCommitted) {
  SessionEngine s(catalog_);
  auto db = s.openDatabase("Bench");
  // Outside a transaction each statement commits on its own: the first insert stays.
  EXPECT_EQ(errorCode([&] {
              s.execute(db, kInsert + " INSERT INTO SpeedTest (companyName) VALUES ('TOOLONG');",
                        0);
            }),
            err::kSqlConstraint);
  EXPECT_EQ(rows(s, db), 1);
  // Inside one, the rollback removes everything.
  s.startTransaction(db);
  s.execute(db, kInsert, 0);
  EXPECT_EQ(errorCode([&] { s.execute(db, "SELECT 1 / 0 AS x;", 0); }), err::kSqlDivisionByZero);
  s.rollback(db);
  EXPECT_EQ(rows(s, db), 1);
  EXPECT_EQ(errorCode([&] { s.commit(db); }), err::kSqlTransaction);
  EXPECT_EQ(errorCode([&] { s.execute(db + 100, "SELECT 1 AS x;", 0); }), err::kBadHandle);
}

TEST_F(Sessions, TableComponentsGuardTheirTable) {
  SessionEngine a(catalog_), b(catalog_);
  auto da = a.openDatabase("Bench"), dbb = b.openDatabase("Bench");
  EXPECT_EQ(errorCode([&] { a.openTable(da, "Missing", false); }), err::kNoSuchTable);
  auto shared = a.openTable(da, "speedtestlocking", false);
  auto alsoShared = b.openTable(dbb, "SpeedTestLocking", false);
  EXPECT_EQ(errorCode([&] { b.openTable(dbb, "SpeedTestLocking", true); }), err::kRecordLocked);
  EXPECT_EQ(errorCode([&] { b.execute(dbb, "DROP TABLE SpeedTestLocking;", 0); }),
            err::kRecordLocked);
  a.closeTable(shared);
  b.closeTable(alsoShared);
  auto exclusive = b.openTable(dbb, "SpeedTestLocking", true);
  EXPECT_EQ(errorCode([&] { a.openTable(da, "SpeedTestLocking", false); }), err::kRecordLocked);
  b.closeTable(exclusive);
  EXPECT_NO_THROW(a.dropTable(da, "SpeedTestLocking"));
  EXPECT_EQ(errorCode([&] { a.dropTable(da, "SpeedTestLocking"); }), err::kNoSuchTable);
}

// Writers and readers at once on one file, long enough for background checkpoints to run
// between commits: every committed row is seen, none twice.
TEST_F(Sessions, ConcurrentWritersAndReadersSeeEveryCommittedRow) {
  constexpr int kWriters = 4, kRowsEach = 1500;
  std::vector<std::future<void>> writers;
  std::atomic<bool> done{false};
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w] {
      SessionEngine s(catalog_);
      auto db = s.openDatabase("Bench");
      std::string table = "w" + std::to_string(w);
      s.execute(db, "CREATE TABLE " + table + " (id AUTOINC NOT NULL PRIMARY KEY, n INTEGER);", 0);
      s.execute(db,
                "DECLARE I INTEGER; SET I = 0; WHILE I < " + std::to_string(kRowsEach) +
                    " do INSERT INTO " + table +
                    " (n) VALUES (I); INSERT INTO SpeedTest (companyName) VALUES ('w'); SET I = I "
                    "+ 1; END WHILE;",
                0);
    }));
  }
  auto reader = std::async(std::launch::async, [&] {
    SessionEngine s(catalog_);
    auto db = s.openDatabase("Bench");
    std::int64_t last = 0;
    while (!done) {
      auto n = static_cast<std::int64_t>(
          s.execute(db, "SELECT customerID FROM SpeedTest;", 0).rows.size());
      EXPECT_GE(n, last);  // commits only ever add rows
      last = n;
    }
  });
  for (auto& w : writers) w.get();
  done = true;
  reader.get();
  SessionEngine s(catalog_);
  auto db = s.openDatabase("Bench");
  EXPECT_EQ(rows(s, db), kWriters * kRowsEach);
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(render(s.execute(db,
                               "SELECT (SELECT n FROM w" + std::to_string(w) + " WHERE id = " +
                                   std::to_string(kRowsEach) + ") AS last FROM #Dummy;",
                               0)),
              "last: " + std::to_string(kRowsEach - 1));
}

// The server process is a forked child; the parent holds no catalog while it runs, since one
// process at a time serves a data directory.
TEST(CrashSurvival, CommittedRowsSurviveAKilledProcess) {
  TempDataDir dir;
  // Commits 501 rows, leaves one uncommitted, then waits to be killed.
  KilledChild child([&](const KilledChild::WaitForKill& waitForKill) {
    Catalog catalog(dir.path());
    SessionEngine s(catalog);
    auto db = s.openDatabase("Bench");
    s.execute(db, kRecreateSpeedTest, 0);
    s.execute(db, kInsert, 0);
    s.startTransaction(db);
    s.execute(db, kLocking, 0);
    s.commit(db);
    s.startTransaction(db);
    s.execute(db, kInsert, 0);
    waitForKill();
  });
  ASSERT_TRUE(child.ready());
  // While the child serves, the directory is refused to another process.
  EXPECT_THROW(Catalog busy(dir.path()), EngineError);
  ASSERT_TRUE(child.kill());

  Catalog after(dir.path());
  SessionEngine s(after);
  auto db = s.openDatabase("Bench");
  EXPECT_EQ(s.execute(db, "SELECT * FROM SpeedTest;", 0).rows.size(), 501u);
  EXPECT_NO_THROW(s.execute(db, kInsert, 0));  // no lock left behind by the dead process
}

}  // namespace
}  // namespace qxdb

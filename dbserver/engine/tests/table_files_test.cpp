// Shared tables in files of their own: writers of different tables do not wait for each other,
// writers of one table still queue, table-lock waits join deadlock detection, transactions over
// several tables stay atomic (also across a killed process), and a session may use more tables
// than SQLite attaches at once. A dropped table's files are removed once no session has them
// attached, and what a crash kept from going is removed at the next start.
#include "dbserver/engine/table_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
#include <future>

#include "dbserver/engine/engine.h"
#include "dbserver/engine/tests/bench_scripts.h"
#include "dbserver/engine/tests/error_code.h"
#include "dbserver/engine/tests/killed_child.h"
#include "dbserver/engine/tests/render.h"
#include "dbserver/engine/tests/temp_data_dir.h"
#include "dbserver/engine/text.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"

namespace qxdb {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

namespace err = qxproto::err;
using namespace enginetest;

std::string create(const std::string& table) {
  return "CREATE TABLE " + table +
         " (customerID AUTOINC NOT NULL PRIMARY KEY, companyName VARCHAR(5));";
}
std::string insert(const std::string& table) {
  return "INSERT INTO " + table + " (companyName) VALUES ('x');";
}

class TableFiles : public ::testing::Test {
 protected:
  TableFiles() {
    SessionEngine setup(catalog_);
    auto db = setup.openDatabase("Bench");
    for (const char* t : {"speedtest3_1", "speedtest3_2"}) setup.execute(db, create(t), 0);
  }
  std::int64_t rows(SessionEngine& s, std::uint32_t db, const std::string& table) {
    return static_cast<std::int64_t>(s.execute(db, "SELECT * FROM " + table + ";", 0).rows.size());
  }
  // The table's file or anything SQLite keeps beside it.
  bool anyFileOf(const std::string& table) const {
    const auto file = dir_.path() / "db" / "Bench.tables" / tablefile::fileName(table);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      if (std::filesystem::exists(file.string() + suffix)) return true;
    return false;
  }

  TempDataDir dir_{{"Bench"}};
  Catalog catalog_{dir_.path()};
};

// The first session keeps a transaction open on its table for the whole case: a second writer
// that needed its lock could only time out, so success proves it never waited.
struct WriterCase {
  const char* name;
  const char* second;  // the table the second session writes
  int code;            // what its write ends with (time-out 300 ms)
};

class SecondWriter : public TableFiles, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(SecondWriter, WaitsOnlyForItsOwnTable) {
  SessionEngine a(catalog_), b(catalog_);
  auto da = a.openDatabase("Bench"), dbb = b.openDatabase("Bench");
  a.startTransaction(da);
  a.execute(da, insert("speedtest3_1"), 0);
  for (bool explicitTxn : {false, true}) {
    if (explicitTxn) b.startTransaction(dbb);
    std::string message;
    EXPECT_EQ(errorCode([&] { b.execute(dbb, insert(GetParam().second), 300); }, &message),
              GetParam().code)
        << message;
    if (explicitTxn) GetParam().code ? b.rollback(dbb) : b.commit(dbb);
  }
  a.commit(da);
  EXPECT_EQ(rows(a, da, "speedtest3_1"), 1);
  EXPECT_EQ(rows(a, da, GetParam().second), GetParam().code ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondWriter,
    ::testing::Values(WriterCase{"OtherTable", "speedtest3_2", 0},
                      WriterCase{"SameTable", "speedtest3_1", err::kLockTimeout},
                      WriterCase{"SameTableOtherCase", "SPEEDTEST3_1", err::kLockTimeout}),
    qxtestsupport::CaseName());

TEST_F(TableFiles, CrossedWritersOfTwoTablesDetectTheDeadlock) {
  SessionEngine a(catalog_), b(catalog_);
  auto da = a.openDatabase("Bench"), dbb = b.openDatabase("Bench");
  a.startTransaction(da);
  a.execute(da, insert("speedtest3_1"), 0);
  b.startTransaction(dbb);
  b.execute(dbb, insert("speedtest3_2"), 0);
  auto cross = [](SessionEngine& s, std::uint32_t db, const std::string& table) {
    int code = errorCode([&] { s.execute(db, insert(table), 10000); });
    code ? s.rollback(db) : s.commit(db);
    return code;
  };
  auto fa = std::async(std::launch::async, cross, std::ref(a), da, "speedtest3_2");
  auto fb = std::async(std::launch::async, cross, std::ref(b), dbb, "speedtest3_1");
  int ca = fa.get(), cb = fb.get();
  EXPECT_EQ(std::min(ca, cb), 0);
  EXPECT_EQ(std::max(ca, cb), err::kDeadlock);
  // The survivor committed both of its rows, the victim none.
  EXPECT_EQ(rows(a, da, "speedtest3_1") + rows(a, da, "speedtest3_2"), 2);
}

TEST_F(TableFiles, TransactionOverTwoTablesCommitsOrRollsBackBoth) {
  SessionEngine s(catalog_), other(catalog_);
  auto db = s.openDatabase("Bench"), dOther = other.openDatabase("Bench");
  const std::string both = insert("speedtest3_1") + insert("speedtest3_2") + create("speedtest3_3");
  s.startTransaction(db);
  s.execute(db, both, 0);
  s.rollback(db);
  EXPECT_EQ(rows(other, dOther, "speedtest3_1") + rows(other, dOther, "speedtest3_2"), 0);
  EXPECT_EQ(errorCode([&] { rows(other, dOther, "speedtest3_3"); }), err::kSqlUnknownName);

  s.startTransaction(db);
  s.execute(db, both, 0);
  // Not visible to another session before the commit.
  EXPECT_EQ(rows(other, dOther, "speedtest3_1"), 0);
  s.commit(db);
  EXPECT_EQ(rows(other, dOther, "speedtest3_1"), 1);
  EXPECT_EQ(rows(other, dOther, "speedtest3_2"), 1);
  EXPECT_EQ(rows(other, dOther, "speedtest3_3"), 0);
}

TEST_F(TableFiles, TableCreatedByAnotherSessionIsFoundAfterAFailedLookUp) {
  SessionEngine a(catalog_), b(catalog_);
  auto da = a.openDatabase("Bench"), dbb = b.openDatabase("Bench");
  const std::string dropAndCount = "DROP TABLE IF EXISTS late; SELECT * FROM speedtest3_1;";
  EXPECT_EQ(errorCode([&] { rows(a, da, "late"); }), err::kSqlUnknownName);
  a.execute(da, dropAndCount, 0);  // no table yet: nothing to drop
  b.execute(dbb, create("late") + insert("late"), 0);
  EXPECT_EQ(rows(a, da, "late"), 1);
  // The same cached text now finds the table and drops it.
  a.execute(da, dropAndCount, 0);
  EXPECT_EQ(errorCode([&] { rows(b, dbb, "late"); }), err::kSqlUnknownName);
}

TEST_F(TableFiles, TablesListsEveryFilesTableAndNoDroppedOne) {
  SessionEngine a(catalog_), b(catalog_);
  auto da = a.openDatabase("Bench"), dbb = b.openDatabase("Bench");
  b.execute(dbb, create("Odd$Name") + create("gone") + "DROP TABLE gone;", 0);
  a.startTransaction(da);
  a.execute(da, create("Mine"), 0);  // uncommitted: listed to its own session only
  EXPECT_EQ(render(a.execute(da, "SELECT * FROM #TABLES;", 0)),
            "TABLE_NAME: 'Mine'; 'Odd$Name'; 'speedtest3_1'; 'speedtest3_2'");
  EXPECT_EQ(render(b.execute(dbb, "SELECT * FROM #TABLES WHERE TABLE_NAME = 'ODD$NAME';", 0)),
            "TABLE_NAME: 'Odd$Name'");
  EXPECT_TRUE(b.execute(dbb, "SELECT * FROM #TABLES WHERE TABLE_NAME = 'Mine';", 0).rows.empty());
  a.commit(da);
}

// A drop while another session still has the table's file attached: the table is gone for
// everyone at once, the file when that session lets go, in each way it can.
struct LetGoCase {
  const char* name;
  std::function<void(std::unique_ptr<SessionEngine>&, std::uint32_t)> letGo;
};

class DroppedWhileAttached : public TableFiles, public ::testing::WithParamInterface<LetGoCase> {};

TEST_P(DroppedWhileAttached, FileGoesWhenTheLastSessionLetsGo) {
  SessionEngine a(catalog_);
  auto da = a.openDatabase("Bench");
  auto b = std::make_unique<SessionEngine>(catalog_);
  auto dbb = b->openDatabase("Bench");
  b->execute(dbb, insert("speedtest3_1") + "SELECT * FROM speedtest3_1;", 0);
  a.execute(da, "DROP TABLE speedtest3_1;", 0);
  EXPECT_TRUE(anyFileOf("speedtest3_1"));
  EXPECT_EQ(errorCode([&] { rows(a, da, "speedtest3_1"); }), err::kSqlUnknownName);
  GetParam().letGo(b, dbb);
  EXPECT_FALSE(anyFileOf("speedtest3_1"));
  EXPECT_TRUE(anyFileOf("speedtest3_2"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedWhileAttached,
    ::testing::Values(
        LetGoCase{
            "NextStatement",
            [](auto& s, std::uint32_t db) { s->execute(db, "SELECT * FROM speedtest3_2;", 0); }},
        LetGoCase{"ClosesTheDatabase", [](auto& s, std::uint32_t db) { s->closeDatabase(db); }},
        LetGoCase{"ClosesInactive", [](auto& s, std::uint32_t) { s->closeInactive(); }},
        LetGoCase{"SessionEnds", [](auto& s, std::uint32_t) { s.reset(); }}),
    qxtestsupport::CaseName());

TEST_F(TableFiles, DroppedTableComesBackNewWhileItsOldFileIsStillAttached) {
  SessionEngine a(catalog_), b(catalog_);
  auto da = a.openDatabase("Bench"), dbb = b.openDatabase("Bench");
  a.execute(da, insert("speedtest3_1") + insert("speedtest3_1"), 0);
  EXPECT_EQ(rows(b, dbb, "speedtest3_1"), 2);
  a.execute(da, "DROP TABLE speedtest3_1;" + create("speedtest3_1") + insert("speedtest3_1"), 0);
  EXPECT_EQ(rows(b, dbb, "speedtest3_1"), 1);
  b.closeDatabase(dbb);
  EXPECT_EQ(rows(a, da, "speedtest3_1"), 1);  // still there: the file was taken back
}

TEST_F(TableFiles, DropInsideATransactionRemovesTheFileOnlyOnCommit) {
  SessionEngine s(catalog_);
  auto db = s.openDatabase("Bench");
  s.execute(db, insert("speedtest3_1"), 0);
  s.startTransaction(db);
  s.execute(db, "DROP TABLE speedtest3_1;", 0);
  s.rollback(db);
  EXPECT_EQ(rows(s, db, "speedtest3_1"), 1);
  s.startTransaction(db);
  s.execute(db, "DROP TABLE speedtest3_1;", 0);
  EXPECT_TRUE(anyFileOf("speedtest3_1"));
  s.commit(db);
  EXPECT_FALSE(anyFileOf("speedtest3_1"));
  EXPECT_EQ(errorCode([&] { s.execute(db, "DROP TABLE speedtest3_1;", 0); }), err::kNoSuchTable);
  EXPECT_NO_THROW(s.execute(db, "DROP TABLE IF EXISTS speedtest3_1;", 0));
}

int attachLimit() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  int n = sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, -1);
  sqlite3_close(db);
  return n;
}

// "t0", "t1", ...: built by appending, since GCC 12 at -O3 wrongly warns (-Wrestrict) on
// numberedTable(i).
std::string numberedTable(int i) {
  std::string name = "t";
  name += std::to_string(i);
  return name;
}

TEST_F(TableFiles, SessionUsesMoreTablesThanSqliteAttachesAtOnce) {
  const int tables = attachLimit() + 5;
  SessionEngine s(catalog_);
  auto db = s.openDatabase("Bench");
  std::string script;
  for (int i = 0; i < tables; ++i) script += create(numberedTable(i)) + insert(numberedTable(i));
  s.execute(db, script, 0);
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < tables; ++i) EXPECT_EQ(rows(s, db, numberedTable(i)), 1) << i;

  // One transaction cannot hold more files than SQLite attaches: refused with a clear error,
  // and what it wrote is rolled back with it.
  s.startTransaction(db);
  std::string message;
  std::string all;
  for (int i = 0; i < tables; ++i) all += insert(numberedTable(i));
  EXPECT_EQ(errorCode([&] { s.execute(db, all, 0); }, &message), err::kInternal);
  EXPECT_EQ(message, "A transaction can use at most " + std::to_string(attachLimit()) + " tables.");
  s.rollback(db);
  EXPECT_EQ(rows(s, db, "t0"), 1);
}

TEST(TableFileNames, RoundTripAndRefuseForeignFiles) {
  struct Case {
    const char* table;
    const char* file;
  };
  for (const Case& c :
       {Case{"SpeedTest3_1", "speedtest3_1.sqlite"}, Case{"Odd Name.x", "odd%20name%2Ex.sqlite"},
        Case{"%41", "%2541.sqlite"}, Case{"a/b", "a%2Fb.sqlite"}}) {
    EXPECT_EQ(tablefile::fileName(c.table), c.file);
    EXPECT_EQ(tablefile::tableOf(c.file), text::lower(c.table)) << c.table;
  }
  for (const char* foreign : {".sqlite", "a.sqlite-wal", "A.sqlite", "%41.sqlite", "%61.sqlite",
                              "a%2.sqlite", "%zz.sqlite"})
    EXPECT_EQ(tablefile::tableOf(foreign), std::nullopt) << foreign;
}

// Runs SQL on a file with plain SQLite, as another program would.
void sqliteExec(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string text = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

// The server is a forked child that commits one transaction over two tables, leaves a second
// one open, and is killed; the parent then opens the directory.
TEST(TableFilesCrash, TransactionOverTwoTablesSurvivesAKilledProcessWhole) {
  TempDataDir dir;
  KilledChild child([&](const KilledChild::WaitForKill& waitForKill) {
    Catalog catalog(dir.path());
    SessionEngine s(catalog);
    auto db = s.openDatabase("Bench");
    s.execute(db, create("a") + create("b"), 0);
    s.startTransaction(db);
    s.execute(db, insert("a") + insert("b") + insert("b"), 0);
    s.commit(db);
    s.startTransaction(db);
    s.execute(db, insert("b") + insert("a") + create("c"), 0);
    waitForKill();
  });
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.kill());

  Catalog after(dir.path());
  SessionEngine s(after);
  auto db = s.openDatabase("Bench");
  EXPECT_EQ(s.execute(db, "SELECT * FROM a;", 0).rows.size(), 1u);
  EXPECT_EQ(s.execute(db, "SELECT * FROM b;", 0).rows.size(), 2u);
  EXPECT_EQ(errorCode([&] { s.execute(db, "SELECT * FROM c;", 0); }), err::kSqlUnknownName);
  // No lock of the dead process is left on either table.
  s.startTransaction(db);
  EXPECT_NO_THROW(s.execute(db, insert("a") + insert("b"), 0));
  s.commit(db);
}

// A drop cut short by a crash while another session still had the file attached, beside what
// servers that kept dropped tables' files left behind: the next start removes every file that
// holds no table, every log beside no file and every -shm file (never read now), and nothing else.
TEST(TableFilesCrash, NextStartRemovesWhatNoTableNeedsAndNothingElse) {
  TempDataDir dir;
  const auto tables = dir.path() / "db" / "Bench.tables";
  auto file = [&](const std::string& name) { return tables / name; };
  KilledChild child([&](const KilledChild::WaitForKill& waitForKill) {
    Catalog catalog(dir.path());
    SessionEngine a(catalog), b(catalog);
    auto da = a.openDatabase("Bench"), dbb = b.openDatabase("Bench");
    a.execute(da, create("kept") + insert("kept") + insert("kept") + create("gone"), 0);
    b.execute(dbb, "SELECT * FROM gone;", 0);
    a.execute(da, "DROP TABLE gone;", 0);
    waitForKill();
  });
  ASSERT_TRUE(child.ready());
  ASSERT_TRUE(child.kill());
  ASSERT_TRUE(std::filesystem::exists(file("gone.sqlite")));
  sqliteExec(file("empty.sqlite"), "CREATE TABLE empty (x); DROP TABLE empty;");
  sqliteExec(file("speedtest1_1.sqlite"), "CREATE TABLE speedtest1_1 (x);");
  for (const char* name : {"lost.sqlite-wal", "lost.sqlite-shm", "kept.sqlite-shm", "notes.txt",
                           "Upper.sqlite", "garbage.sqlite"})
    std::ofstream(file(name)) << "not a database, not ours to remove";

  Catalog after(dir.path());
  for (const char* name : {"gone.sqlite", "gone.sqlite-wal", "empty.sqlite", "lost.sqlite-wal",
                           "lost.sqlite-shm", "kept.sqlite-shm"})
    EXPECT_FALSE(std::filesystem::exists(file(name))) << name;
  for (const char* name :
       {"kept.sqlite", "speedtest1_1.sqlite", "notes.txt", "Upper.sqlite", "garbage.sqlite"})
    EXPECT_TRUE(std::filesystem::exists(file(name))) << name;
  SessionEngine s(after);
  auto db = s.openDatabase("Bench");
  EXPECT_EQ(s.execute(db, "SELECT * FROM kept;", 0).rows.size(), 2u);
  EXPECT_EQ(errorCode([&] { s.execute(db, "SELECT * FROM gone;", 0); }), err::kSqlUnknownName);
}

// A data directory from before tables had files of their own: its tables are in the alias file.
// The first catalog moves them, also when a crash left a table copied but not yet dropped.
class OldLayout : public ::testing::TestWithParam<bool> {};

TEST_P(OldLayout, TablesOfTheAliasFileMoveToFilesOfTheirOwn) {
  const bool copiedBeforeCrash = GetParam();
  TempDataDir dir;
  const std::string table =
      "CREATE TABLE \"SpeedTest\" (\"ID\" INTEGER NOT NULL PRIMARY KEY, \"Name\" TEXT);"
      "INSERT INTO \"SpeedTest\" VALUES (1, 'a'), (2, 'b'), (3, 'c');";
  sqliteExec(dir.path() / "db" / "Bench.sqlite", table);
  if (copiedBeforeCrash) {
    std::filesystem::create_directories(dir.path() / "db" / "Bench.tables");
    sqliteExec(dir.path() / "db" / "Bench.tables" / tablefile::fileName("SpeedTest"), table);
  }
  {
    Catalog catalog(dir.path());
    SessionEngine s(catalog);
    auto db = s.openDatabase("Bench");
    EXPECT_EQ(render(s.execute(db, "SELECT ID, Name FROM speedtest;", 0)),
              "ID,Name: 1,'a'; 2,'b'; 3,'c'");
    EXPECT_EQ(render(s.execute(db, "SELECT * FROM #TABLES;", 0)), "TABLE_NAME: 'SpeedTest'");
    s.execute(db, "INSERT INTO SpeedTest (ID, Name) VALUES (4, 'd');", 0);
  }
  // Nothing is left in the alias file, and a second start moves nothing twice.
  sqliteExec(dir.path() / "db" / "Bench.sqlite",
             "CREATE TABLE \"SpeedTest\" (\"x\");DROP TABLE \"SpeedTest\";");
  Catalog again(dir.path());
  SessionEngine s(again);
  auto db = s.openDatabase("Bench");
  EXPECT_EQ(s.execute(db, "SELECT * FROM SpeedTest;", 0).rows.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Cases, OldLayout, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "CopiedBeforeACrash" : "InTheAliasFileOnly");
});

}  // namespace
}  // namespace qxdb

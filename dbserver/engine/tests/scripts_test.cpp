// The four benchmark scripts and the fixed-table statements, run on a real engine over a
// temporary data directory exactly as the load-test tool sends them.
#include <gtest/gtest.h>

#include <cmath>

#include "dbserver/engine/engine.h"
#include "dbserver/engine/tests/bench_scripts.h"
#include "dbserver/engine/tests/temp_data_dir.h"

namespace qxdb {
namespace {

using namespace enginetest;

class BenchScripts : public ::testing::Test {
 protected:
  TempDataDir dir_;
  Catalog catalog_{dir_.path()};
  SessionEngine session_{catalog_};
  std::uint32_t db_ = session_.openDatabase("Bench");

  void reopen() {
    session_.closeDatabase(db_);
    db_ = session_.openDatabase("Bench");
  }
  double result(const qxproto::ResultSet& rs) {
    EXPECT_EQ(rs.columns.size(), 1u);
    EXPECT_EQ(rs.columns.at(0).name, "result");
    EXPECT_EQ(rs.rows.size(), 1u);
    const auto& v = rs.rows.at(0).at(0).storage();
    EXPECT_TRUE(std::holds_alternative<double>(v));
    return std::get<double>(v);
  }
  std::int64_t count(const std::string& table, const std::string& where = "") {
    auto rs = session_.execute(db_, "SELECT * FROM " + table + where + ";", 0);
    return static_cast<std::int64_t>(rs.rows.size());
  }
};

TEST_F(BenchScripts, ProcessorTestReturnsPositiveSeconds) {
  EXPECT_GT(result(session_.execute(db_, kProcessorTest, 0)), 0.0);
}

TEST_F(BenchScripts, DiskWriteFillsTheWorkerTableAndDiskCacheReadsIt) {
  std::string write = prepareScript(kDiskWrite, 1, 1);
  double seconds = result(session_.execute(db_, write, 0));
  EXPECT_TRUE(std::isfinite(seconds));
  auto rows = session_.execute(db_, "SELECT * FROM speedtest1_1;", 0);
  ASSERT_EQ(rows.rows.size(), 165000u);
  ASSERT_EQ(rows.columns.size(), 7u);
  EXPECT_EQ(rows.columns[0].name, "customerID");
  EXPECT_EQ(rows.rows.front()[0], qxproto::Value(std::int64_t{1}));
  EXPECT_EQ(rows.rows.back()[0], qxproto::Value(std::int64_t{165000}));
  for (const auto& r : rows.rows) ASSERT_EQ(r[1], qxproto::Value("speedtest1_1"));
  EXPECT_EQ(rows.rows.back()[6], qxproto::Value("TEST COUNTRY"));

  // Each worker opens the database afresh; its temporary tables belong to that open database.
  // A later worker for the same table finds the leftover, drops it and fills it anew.
  reopen();
  result(session_.execute(db_, write, 0));
  EXPECT_EQ(count("speedtest1_1"), 165000);

  reopen();
  double cache = result(session_.execute(db_, prepareScript(kDiskCache, 1, 1), 0));
  EXPECT_TRUE(std::isfinite(cache));
}

TEST_F(BenchScripts, LockingInsertsFiveHundredRowsPerExecutionInATransaction) {
  session_.execute(db_, kCreateLockingTable, 0);
  session_.execute(db_, kRecreateSpeedTest, 0);
  for (int pass = 1; pass <= 3; ++pass) {
    session_.startTransaction(db_);
    auto rs = session_.execute(db_, kLocking, 10000);
    session_.commit(db_);
    EXPECT_TRUE(rs.columns.empty() && rs.rows.empty());
    EXPECT_EQ(count("SpeedTest"), 500 * pass);
  }
  EXPECT_EQ(count("SpeedTest", " WHERE companyName = 'TEST'"), 1500);
}

TEST_F(BenchScripts, FixedTableStatementsKeepLockingTableAndRecreateSpeedTest) {
  session_.execute(db_, kCreateLockingTable, 0);
  session_.execute(db_, "INSERT INTO SpeedTestLocking (companyName) VALUES ('keep');", 0);
  session_.execute(db_, kRecreateSpeedTest, 0);
  session_.execute(db_, "INSERT INTO SpeedTest (companyName) VALUES ('gone');", 0);

  // A second alias step: the locking table exists and keeps its rows; SpeedTest starts empty.
  session_.execute(db_, kCreateLockingTable, 0);
  session_.execute(db_, kRecreateSpeedTest, 0);
  EXPECT_EQ(count("SpeedTestLocking"), 1);
  EXPECT_EQ(count("SpeedTest"), 0);
  auto tables = session_.execute(db_, "SELECT TABLE_NAME FROM #TABLES;", 0);
  EXPECT_EQ(tables.rows.size(), 2u);

  std::uint32_t held = session_.openTable(db_, "SpeedTestLocking", false);
  session_.closeTable(held);
  session_.execute(db_, kClosingStatement, 0);
  EXPECT_TRUE(session_.execute(db_, "SELECT * FROM #TABLES;", 0).rows.empty());
}

}  // namespace
}  // namespace qxdb

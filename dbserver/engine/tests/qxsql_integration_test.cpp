// Every statement the load-test tool sends, run through qxsql against a real qxdb on loopback:
// the four scripts prepared for a worker, the fixed-table statements and the closing statement.
#include <gtest/gtest.h>

#include <fstream>

#include "dbserver/engine/tests/bench_scripts.h"
#include "tests/support/process.h"
#include "tests/support/qxdb_server.h"

namespace qxdb {
namespace {

using namespace enginetest;
using qxtestsupport::ProcessResult;

class ThroughQxsql : public ::testing::Test {
 protected:
  // Runs one statement text (from a file, byte for byte) and returns what qxsql printed.
  ProcessResult run(const std::string& sql) {
    std::filesystem::path file = server_.dataDir() / "statement.sql";
    std::ofstream(file, std::ios::binary) << sql;
    return qxtestsupport::runProcess({qxtestsupport::qxsqlBinary(), "--host", "127.0.0.1", "--port",
                                      std::to_string(server_.port()), "--user", "Administrator",
                                      "--alias", "Bench", "-f", file.string()},
                                     {{"QX_PASSWORD", server_.adminPassword()}}, 120000);
  }
  // The single value printed below the header line.
  static std::string value(const ProcessResult& r) {
    auto nl = r.out.find('\n');
    std::string rest = nl == std::string::npos ? "" : r.out.substr(nl + 1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
    return rest;
  }

  qxtestsupport::QxdbServer server_;
};

TEST_F(ThroughQxsql, TheToolsStatementsGiveWhatItCountsOn) {
  ProcessResult r = run(kCreateLockingTable);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  ASSERT_EQ(run(kRecreateSpeedTest).exitStatus, 0);

  r = run(kProcessorTest);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("result\n")) << r.out;
  EXPECT_GT(std::stod(value(r)), 0.0);

  r = run(prepareScript(kDiskWrite, 1, 1));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("result\n")) << r.out;
  // 165000 rows with ascending keys, all named after their table (the whole table would not fit
  // one reply; the engine's own tests read it whole).
  r = run("SELECT customerID, companyName FROM speedtest1_1 WHERE customerID >= 165000;");
  EXPECT_EQ(r.out, "customerID,companyName\n165000,speedtest1_1\n") << r.err;
  r = run("SELECT customerID FROM speedtest1_1 WHERE companyName <> 'speedtest1_1';");
  EXPECT_EQ(r.out, "customerID\n") << r.err;

  r = run(prepareScript(kDiskCache, 1, 1));
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("result\n")) << r.out;

  r = run(kLocking);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = run("SELECT * FROM SpeedTest;");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 501);

  ASSERT_EQ(run(kClosingStatement).exitStatus, 0);
  r = run("SELECT TABLE_NAME FROM #TABLES;");
  EXPECT_EQ(r.out, "TABLE_NAME\nspeedtest1_1\n");
}

TEST_F(ThroughQxsql, ErrorsArriveWithCodeAndPosition) {
  ProcessResult r = run("DECLARE X INTEGER;\r\nSET X = ;\r\n");
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_NE(r.err.find("12001"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("near \";\": syntax error at line 2, column 9"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qxdb

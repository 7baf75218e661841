// Hostile input a logged-in client can send: nesting deep enough to exhaust a thread's stack,
// very long flat scripts, and table names that are not names of ours (SQLite's own tables,
// control characters) through the script and through the table requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dbserver/engine/engine.h"
#include "dbserver/engine/tests/error_code.h"
#include "dbserver/engine/tests/render.h"
#include "dbserver/engine/tests/temp_data_dir.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"

namespace qxdb {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

namespace err = qxproto::err;
using enginetest::errorCode;
using enginetest::render;
using enginetest::TempDataDir;
using ::testing::HasSubstr;

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct NestingCase {
  const char* name;
  std::function<std::string(int depth)> script;  // nested `depth` levels deep
  const char* shallowResult;                     // render() of the script at a small depth
};

const NestingCase kNesting[] = {
    {"Parentheses",
     [](int n) { return "SELECT " + repeat("(", n) + "1" + repeat(")", n) + " AS x;"; }, "x: 1"},
    {"UnaryMinus", [](int n) { return "SELECT " + repeat("- ", n) + "1 AS x;"; }, "x: 1"},
    {"MinusInBrackets",
     [](int n) { return "SELECT " + repeat("-(", n) + "1" + repeat(")", n) + " AS x;"; }, "x: 1"},
    {"Not", [](int n) { return "SELECT " + repeat("NOT ", n) + "TRUE AS x;"; }, "x: TRUE"},
    // Operator chains nest to the left without the parser recursing.
    {"AdditionChain", [](int n) { return "SELECT 0" + repeat(" + 0", n) + " AS x;"; }, "x: 0"},
    {"OrChain", [](int n) { return "SELECT FALSE" + repeat(" OR FALSE", n) + " AS x;"; },
     "x: FALSE"},
    {"ScalarSubqueries",
     [](int n) { return "SELECT " + repeat("(SELECT ", n) + "1" + repeat(")", n) + " AS x;"; },
     "x: 1"},
    {"FunctionArguments",
     [](int n) { return "SELECT " + repeat("ABS(", n) + "1" + repeat(")", n) + " AS x;"; }, "x: 1"},
    {"IfBlocks",
     [](int n) {
       return "DECLARE I INTEGER; SET I = 0; " + repeat("IF TRUE THEN ", n) + "SET I = 1; " +
              repeat("END IF; ", n) + "SELECT I AS x;";
     },
     "x: 1"},
    {"WhileBlocks",
     [](int n) {
       return "DECLARE I INTEGER; SET I = 0; " + repeat("WHILE I < 1 DO ", n) + "SET I = 1; " +
              repeat("END WHILE; ", n) + "SELECT I AS x;";
     },
     "x: 1"},
};

class Nesting : public ::testing::TestWithParam<NestingCase> {
 protected:
  TempDataDir dir_;
  Catalog catalog_{dir_.path()};
  SessionEngine session_{catalog_};
  std::uint32_t db_ = session_.openDatabase("Bench");
};

TEST_P(Nesting, ModerateDepthRuns) {
  EXPECT_EQ(render(session_.execute(db_, GetParam().script(60), 0)), GetParam().shallowResult);
}

// Far past any stack: a syntax error with a position, and the session goes on.
TEST_P(Nesting, HostileDepthIsASyntaxError) {
  try {
    auto rs = session_.execute(db_, GetParam().script(20000), 0);
    FAIL() << "no error; result " << render(rs);
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), err::kSqlSyntax);
    EXPECT_THAT(e.message(), HasSubstr("nesting deeper than 200 levels at line 1, column "));
  }
  EXPECT_EQ(render(session_.execute(db_, "SELECT 1 AS ok;", 0)), "ok: 1");
}

INSTANTIATE_TEST_SUITE_P(Constructs, Nesting, ::testing::ValuesIn(kNesting),
                         qxtestsupport::CaseName());

TEST(Limits, ErrorPointsAtTheFirstTokenTooDeep) {
  TempDataDir dir;
  Catalog catalog(dir.path());
  SessionEngine session(catalog);
  auto db = session.openDatabase("Bench");
  try {
    session.execute(db, "SELECT\r\n" + repeat("(", 1000) + "1" + repeat(")", 1000) + ";", 0);
    FAIL() << "no error";
  } catch (const EngineError& e) {
    // SELECT and its item take two levels; the 200th bracket opens the 201st.
    EXPECT_EQ(e.message(), "near \"(\": nesting deeper than 200 levels at line 2, column 200");
  }
}

// A query that SQLite runs nests less deeply than the dialect allows: an error of the script.
TEST(Limits, QueryTooDeepForSqliteIsASyntaxError) {
  TempDataDir dir;
  Catalog catalog(dir.path());
  SessionEngine session(catalog);
  auto db = session.openDatabase("Bench");
  session.execute(db, "CREATE TABLE t (a INTEGER); INSERT INTO t (a) VALUES (2);", 0);
  try {
    session.execute(db, "SELECT " + repeat("-(", 95) + "a" + repeat(")", 95) + " AS x FROM t;", 0);
    FAIL() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), err::kSqlSyntax);
    EXPECT_EQ(e.message(),
              "Expression nested too deeply for a query on a table at line 1, column 1");
  }
  EXPECT_EQ(render(session.execute(
                db, "SELECT " + repeat("-(", 10) + "a" + repeat(")", 10) + " AS x FROM t;", 0)),
            "x: 2");
}

// Long flat scripts are lists, not nesting: no stage may recurse per statement.
TEST(Limits, LongFlatScriptsRun) {
  TempDataDir dir;
  Catalog catalog(dir.path());
  SessionEngine session(catalog);
  auto db = session.openDatabase("Bench");
  const int n = 100000;
  const std::string body = repeat("SET I = I + 1; ", n);
  EXPECT_EQ(
      render(session.execute(db, "DECLARE I INTEGER; SET I = 0; " + body + "SELECT I AS x;", 0)),
      "x: " + std::to_string(n));
  EXPECT_EQ(
      render(session.execute(
          db, "DECLARE I INTEGER; SET I = 0; IF TRUE THEN " + body + "END IF; SELECT I AS x;", 0)),
      "x: " + std::to_string(n));
}

// Names no table of ours can have, through the table requests (which carry a bare name).
struct NameCase {
  const char* name;
  std::string table;
};

class ForeignTableNames : public ::testing::TestWithParam<NameCase> {
 protected:
  ForeignTableNames() {
    session_.execute(
        db_, "CREATE TABLE SpeedTest (a INTEGER); INSERT INTO SpeedTest (a) VALUES (1);", 0);
  }
  std::string tables() {
    return render(session_.execute(db_, "SELECT TABLE_NAME FROM #TABLES;", 0));
  }

  TempDataDir dir_;
  Catalog catalog_{dir_.path()};
  SessionEngine session_{catalog_};
  std::uint32_t db_ = session_.openDatabase("Bench");
};

TEST_P(ForeignTableNames, DoNotExistAndTouchNothing) {
  const std::string& table = GetParam().table;
  EXPECT_EQ(errorCode([&] { session_.dropTable(db_, table); }), err::kNoSuchTable);
  EXPECT_EQ(errorCode([&] { session_.openTable(db_, table, true); }), err::kNoSuchTable);
  EXPECT_EQ(tables(), "TABLE_NAME: 'SpeedTest'");
  EXPECT_EQ(render(session_.execute(db_, "SELECT a FROM SpeedTest;", 0)), "a: 1");
}

INSTANTIATE_TEST_SUITE_P(Names, ForeignTableNames,
                         ::testing::Values(NameCase{"SqliteMaster", "sqlite_master"},
                                           NameCase{"SqliteSchema", "SQLITE_SCHEMA"},
                                           NameCase{"SqliteTempMaster", "sqlite_temp_master"},
                                           NameCase{"SqliteSequence", "sqlite_sequence"},
                                           NameCase{"EmbeddedNul", std::string("SpeedTest\0x", 11)},
                                           NameCase{"TrailingNul", std::string("SpeedTest\0", 10)},
                                           NameCase{"LineBreak", "SpeedTest\n"}),
                         qxtestsupport::CaseName());

// A NUL inside a quoted name of a script stops the script before any SQL is built from it.
TEST(Limits, NulInAQuotedNameOfAScriptIsRefused) {
  TempDataDir dir;
  Catalog catalog(dir.path());
  SessionEngine session(catalog);
  auto db = session.openDatabase("Bench");
  session.execute(db, "CREATE TABLE SpeedTest (a INTEGER);", 0);
  for (const std::string& script : {std::string("DROP TABLE \"SpeedTest\0x\";", 25),
                                    std::string("CREATE TABLE \"t\0\" (a INTEGER);", 30)}) {
    SCOPED_TRACE(script);
    try {
      session.execute(db, script, 0);
      FAIL() << "no error";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.code(), err::kSqlSyntax);
      EXPECT_THAT(e.message(), HasSubstr("a name cannot contain control characters"));
    }
  }
  EXPECT_EQ(render(session.execute(db, "SELECT TABLE_NAME FROM #TABLES;", 0)),
            "TABLE_NAME: 'SpeedTest'");
}

}  // namespace
}  // namespace qxdb

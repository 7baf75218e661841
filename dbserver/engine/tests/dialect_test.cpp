// The dialect as data: each case is a script and either its result (rendered by render.h) or its
// exact error code and text. Every case runs in a fresh database of its own.
#include <gtest/gtest.h>

#include "dbserver/engine/engine.h"
#include "dbserver/engine/tests/render.h"
#include "dbserver/engine/tests/temp_data_dir.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"

namespace qxdb {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

namespace err = qxproto::err;
using enginetest::render;
using enginetest::TempDataDir;

// Runs the SQL dialect through a real session, with the expectations held as table rows and one
// parameterised test that interprets them. A row with a rendered result must execute without an
// error and match it. A row without one must throw an EngineError with the given code and text,
// after which the same session and database handle must still run a plain SELECT. Since each row
// builds its own data directory, catalog and session, rows share no tables and can run alone or in
// any order.
struct DialectCase {
  // Identifies the row in test output. gtest needs parameterised test names to be unique within
  // the suite and made of letters, digits and underscores.
  const char* name;
  // Held as a C string, so a NUL byte would end the script early; a case that needs one has to
  // pass a std::string with an explicit length instead.
  const char* script;
  // Column names joined by commas, a colon, then the rows separated by semicolons, as in "id,n:
  // 1,0; 2,10; 3,20". A script without a SELECT renders as ":", which is a result to compare and
  // not the same as nullptr.
  const char* rows;  // expected render(), or nullptr when an error is expected
  // Read only when rows is nullptr, so rows that expect a result leave it out.
  int code = 0;
  // Must be set whenever rows is nullptr: the test compares the message with this text, and a null
  // pointer is not a valid C string to compare with.
  const char* error = nullptr;
};

// The rendered values also pin types: 7 / 2 stays an integer and gives 3, while 7.0 / 2 gives 3.5,
// and POWER(2,30) prints with .0 until a BIGINT variable takes it. In the timestamp case, day
// 25569 after 1899-12-30 is 1970-01-01, so 25569.5 is noon that day and renders as 43200000000,
// the microseconds in twelve hours. Text is rendered with its quotes undoubled, so 'O''Brien'
// comes out as 'O'Brien'.
const DialectCase kCases[] = {
    // Expressions and types.
    {"Precedence", "SELECT 1 + 2 * 3 - -4 AS r FROM #Dummy;", "r: 11"},
    {"IntegerAndDoubleDivision", "SELECT 7 / 2 AS a, 7.0 / 2 AS b, 1e2 AS c;",
     "a,b,c: 3,3.5,100.0"},
    {"PowerIsDoubleAndBigintTakesIt",
     "DECLARE F BIGINT; SET F=POWER(2,30); SELECT POWER(2,30) AS p, F AS f FROM #Dummy;",
     "p,f: 1073741824.0,1073741824"},
    {"ComparisonsAndLogic",
     "SELECT 1 < 2 AND NOT (2 <= 1) OR 1 = 0 AS t, 'a' <> 'b' AS u, 3 != 3 AS v;",
     "t,u,v: TRUE,TRUE,FALSE"},
    {"NullPropagates", "DECLARE X INTEGER; SELECT X + 1 AS a, X = X AS b;", "a,b: NULL,NULL"},
    {"Concatenation", "SELECT 'a' || 'b' || 1 AS s;", "s: 'ab1'"},
    {"QuotedStringKeepsQuotes", "SELECT 'O''Brien' AS s;", "s: 'O'Brien'"},
    {"UnaliasedColumnIsNamedByItsText", "SELECT 1+1, POWER(2, 2);", "1+1,POWER(2, 2): 2,4.0"},
    // Timestamps: CAST to DOUBLE PRECISION counts days since 1899-12-30.
    {"TimestampCastsToDays",
     "DECLARE T TIMESTAMP; SET T = CAST(25569.5 AS TIMESTAMP); "
     "SELECT CAST(T AS DOUBLE PRECISION) AS days, T AS t FROM #Dummy;",
     "days,t: 25569.5,ts:43200000000"},
    {"CurrentTimestampMovesBetweenStatements",
     "DECLARE T, U TIMESTAMP; DECLARE I INTEGER; SET T = Current_TimeStamp; SET I = 0;\r\n"
     "WHILE I < 200000 do SET I = I + 1; END WHILE; SET U = Current_TimeStamp;\r\n"
     "SELECT (Cast(U as double precision) - Cast(T as double precision)) * 24 * 3600 > 0 AS "
     "later,\r\n"
     "Cast(T as double precision) > 45000 AS recent FROM #Dummy;",
     "later,recent: TRUE,TRUE"},
    // Variables, loops, branches, comments, names.
    {"NamesIgnoreCase",
     "declare Counter integer; SET COUNTER = 4; select counter * 2 as \"X\" from #dummy;", "X: 8"},
    {"WhileRunsEveryStep",
     "DECLARE I, S INTEGER; SET I = 0; SET S = 0;\r\nWHILE I < 10 do\r\n  SET I = I + 1;\r\n  SET "
     "S = S + I;\r\nEND WHILE;\r\nSELECT S AS s;",
     "s: 55"},
    {"IfElse",
     "DECLARE A VARCHAR(3); IF 1 > 2 THEN SET A = 'no'; ELSE SET A = 'yes'; END IF; SELECT A AS a;",
     "a: 'yes'"},
    {"Comments",
     "// line\r\n-- line\r\n/* block\r\n over lines */ SELECT 1 AS one; // trailing\r\n", "one: 1"},
    {"LastSelectIsTheResult", "SELECT 1 AS a; SELECT 2 AS b;", "b: 2"},
    {"NoSelectNoResult", "DECLARE X INTEGER; SET X = 1;", ":"},
    // Tables.
    {"TempTableRoundTrip",
     "CREATE TABLE #t (id AUTOINC NOT NULL PRIMARY KEY, name VARCHAR(10));\r\n"
     "INSERT INTO #T (name) VALUES ('x'); INSERT INTO #t (NAME) VALUES ('y');\r\n"
     "SELECT * FROM #t WHERE id > 1;",
     "id,name: 2,'y'"},
    {"LoopInsertsEveryIteration",
     "DECLARE I INTEGER; CREATE TABLE #t (id AUTOINC NOT NULL PRIMARY KEY, n INTEGER); SET I = "
     "0;\r\n"
     "WHILE I < 3 do INSERT INTO #t (n) VALUES (I * 10); SET I = I + 1; END WHILE;\r\n"
     "SELECT id, n FROM #t;",
     "id,n: 1,0; 2,10; 3,20"},
    {"VariablesInQueriesAndScalarSubquery",
     "DECLARE K INTEGER; DECLARE N VARCHAR(10); CREATE TABLE t (id AUTOINC NOT NULL PRIMARY KEY, "
     "name VARCHAR(10));\r\n"
     "INSERT INTO t (name) VALUES ('a'); INSERT INTO t (name) VALUES ('b'); SET K = 2;\r\n"
     "SET N = (SELECT name FROM t WHERE id = K); SELECT N AS n, (SELECT 5 FROM #Dummy) AS five;",
     "n,five: 'b',5"},
    {"QuotedTableAndColumnNames",
     "CREATE TABLE \"My Table\" (\"Col A\" INTEGER); INSERT INTO \"my table\" (\"col a\") VALUES "
     "(5);\r\n"
     "SELECT \"Col A\" FROM \"My Table\";",
     "Col A: 5"},
    {"IfExistsOnTablesIgnoresCase",
     "CREATE TABLE Abc (a INTEGER); DECLARE R VARCHAR(5); SET R = 'none';\r\n"
     "IF EXISTS (SELECT * FROM #TABLES WHERE TABLE_NAME = 'ABC') THEN SET R = 'yes'; END IF;\r\n"
     "IF NOT EXISTS (SELECT * FROM #TABLES WHERE TABLE_NAME = 'Other') THEN SET R = R || '+'; END "
     "IF;\r\n"
     "SELECT R AS r;",
     "r: 'yes+'"},
    {"DropIfExistsOfMissingTable", "DROP TABLE IF EXISTS nothing; SELECT 1 AS ok;", "ok: 1"},
    {"TimeoutSwitchFirst", "#T 5000;\r\nSELECT 1 AS ok;", "ok: 1"},

    // Errors: code and exact text, with line and column.
    {"SyntaxError", "SELECT 1 +;", nullptr, err::kSqlSyntax,
     "near \";\": syntax error at line 1, column 11"},
    {"SyntaxErrorOnLaterLine", "DECLARE X INTEGER;\r\nSET X = ;", nullptr, err::kSqlSyntax,
     "near \";\": syntax error at line 2, column 9"},
    {"SyntaxErrorAtEnd", "WHILE 1 < 2 do", nullptr, err::kSqlSyntax,
     "near end of script: syntax error at line 1, column 15"},
    {"UnterminatedString", "SELECT 'abc;\r\n", nullptr, err::kSqlSyntax,
     "unterminated string at line 1, column 8"},
    {"UnknownVariable", "SET Y = 1;", nullptr, err::kSqlUnknownName,
     "Unknown variable \"Y\" at line 1, column 1"},
    {"UnknownFunction", "SELECT SQUARE(2) AS x;", nullptr, err::kSqlUnknownName,
     "Unknown function \"SQUARE\" at line 1, column 8"},
    {"UnknownTable", "SELECT * FROM nope;", nullptr, err::kSqlUnknownName,
     "Unknown table \"nope\" at line 1, column 1"},
    {"UnknownColumn", "CREATE TABLE t (a INTEGER);\r\nSELECT b FROM t;", nullptr,
     err::kSqlUnknownName, "Unknown column \"b\" at line 2, column 1"},
    {"UnknownInsertColumn", "CREATE TABLE t (a INTEGER);\r\nINSERT INTO t (b) VALUES (1);", nullptr,
     err::kSqlUnknownName, "Unknown column \"b\" at line 2, column 1"},
    {"DivisionByZero", "DECLARE Z INTEGER; SET Z = 0; SELECT 1 / Z AS d;", nullptr,
     err::kSqlDivisionByZero, "Division by zero at line 1, column 38"},
    {"DivisionByZeroInQuery",
     "CREATE TABLE t (a INTEGER); INSERT INTO t (a) VALUES (0); SELECT 1 / a FROM t;", nullptr,
     err::kSqlDivisionByZero, "Division by zero at line 1, column 59"},
    {"TypeError", "SELECT 'a' + 1 AS x;", nullptr, err::kSqlType,
     "Cannot apply '+' to string and integer at line 1, column 8"},
    {"ConditionMustBeBoolean", "WHILE 1 do END WHILE;", nullptr, err::kSqlType,
     "A condition must be boolean, not integer at line 1, column 7"},
    {"IntegerOutOfRange", "DECLARE I INTEGER; SET I = 3000000000;", nullptr, err::kSqlType,
     "Numeric value out of range at line 1, column 20"},
    {"VarcharTooLong", "DECLARE S VARCHAR(2); SET S = 'abc';", nullptr, err::kSqlType,
     "String of 3 characters does not fit VARCHAR(2) at line 1, column 23"},
    {"ColumnTooLong", "CREATE TABLE t (c VARCHAR(5)); INSERT INTO t (c) VALUES ('TOOLONG');",
     nullptr, err::kSqlConstraint,
     "CHECK constraint failed: length(\"c\") <= 5 at line 1, column 32"},
    {"DropMissingTable", "DROP TABLE nope;", nullptr, err::kNoSuchTable, "Table does not exist."},
    {"CreateExistingTable", "CREATE TABLE t (a INTEGER);\r\nCREATE TABLE T (a INTEGER);", nullptr,
     err::kSqlTableExists, "Table \"T\" already exists at line 2, column 1"},
    {"SystemTableIsReadOnly", "INSERT INTO #Dummy (a) VALUES (1);", nullptr, err::kSqlSyntax,
     "\"#Dummy\" is a system table and cannot be changed at line 1, column 13"},
    // SQLite's own tables are not tables of ours, whatever the statement and the case.
    {"DropSqliteMaster", "DROP TABLE sqlite_master;", nullptr, err::kNoSuchTable,
     "Table does not exist."},
    {"DropSqliteSchemaAnyCase", "DROP TABLE SQLite_Schema;", nullptr, err::kNoSuchTable,
     "Table does not exist."},
    {"DropSqliteTempMasterQuoted", "DROP TABLE \"sqlite_temp_master\";", nullptr, err::kNoSuchTable,
     "Table does not exist."},
    {"DropSqliteSequence", "DROP TABLE sqlite_sequence;", nullptr, err::kNoSuchTable,
     "Table does not exist."},
    {"DropIfExistsOfSqliteTableDoesNothing",
     "CREATE TABLE Kept (a INTEGER); DROP TABLE IF EXISTS sqlite_master;\r\n"
     "SELECT TABLE_NAME FROM #TABLES;",
     "TABLE_NAME: 'Kept'"},
    {"SelectFromSqliteMaster", "SELECT * FROM sqlite_master;", nullptr, err::kNoSuchTable,
     "Table does not exist."},
    {"SubqueryOnSqliteSchema", "SELECT (SELECT name FROM sqlite_schema) AS n;", nullptr,
     err::kNoSuchTable, "Table does not exist."},
    {"InsertIntoSqliteMaster", "INSERT INTO sqlite_master (name) VALUES ('x');", nullptr,
     err::kNoSuchTable, "Table does not exist."},
    {"CreateSqliteNamedTable", "CREATE TABLE sqlite_mine (a INTEGER);", nullptr, err::kSqlSyntax,
     "Table names starting with \"sqlite_\" are reserved at line 1, column 14"},
    // Names with control characters are refused before anything runs.
    {"TabInTableName", "CREATE TABLE \"a\tb\" (x INTEGER);", nullptr, err::kSqlSyntax,
     "a name cannot contain control characters at line 1, column 14"},
    {"LineBreakInColumnName", "CREATE TABLE t (\"x\ny\" INTEGER);", nullptr, err::kSqlSyntax,
     "a name cannot contain control characters at line 1, column 17"},
};

// Empty on purpose of the parameter alone: the test body creates the directory, catalog and
// session as locals, so a new test on this fixture has to build its own.
class Dialect : public ::testing::TestWithParam<DialectCase> {};

TEST_P(Dialect, RunsAsExpected) {
  const DialectCase& c = GetParam();
  // Declaration order matters: locals are destroyed in reverse, so the session goes before the
  // catalog it was built on, and the directory under both goes last.
  TempDataDir dir;
  Catalog catalog(dir.path());
  SessionEngine session(catalog);
  auto db = session.openDatabase("Bench");
  if (c.rows) {
    // An EngineError here is not caught by the test; gtest reports the escaping exception as a
    // failure of this row.
    EXPECT_EQ(render(session.execute(db, c.script, 0)), c.rows);
    return;
  }
  try {
    // The result is kept so that a script which wrongly succeeds shows what it returned in the
    // failure message.
    auto rs = session.execute(db, c.script, 0);
    // FAIL() returns from the test body, so the check after the catch block runs only when an
    // EngineError was thrown.
    FAIL() << "no error; result " << render(rs);
  } catch (const EngineError& e) {
    // Non-fatal checks: a wrong code still lets the text be compared and the session be tried
    // again below.
    EXPECT_EQ(e.code(), c.code);
    // The text includes the position, counted from 1, and where it points depends on the error.
    // Dividing by Z in the script reports column 38, where the expression 1 / Z starts (SELECT is
    // at 31). Dividing by a column of a table reports column 59, the start of the SELECT statement
    // itself. A script that ends too soon reports one past its last character: 14 characters give
    // column 15.
    EXPECT_EQ(e.message(), c.error);
  }
  // The session stays usable after the error.
  EXPECT_EQ(render(session.execute(db, "SELECT 1 AS ok;", 0)), "ok: 1");
}

// ValuesIn() copies the rows, which stay valid because their pointers refer to string literals. A
// row added to the table becomes a test of its own with no change here.
INSTANTIATE_TEST_SUITE_P(Cases, Dialect, ::testing::ValuesIn(kCases), qxtestsupport::CaseName());

}  // namespace
}  // namespace qxdb

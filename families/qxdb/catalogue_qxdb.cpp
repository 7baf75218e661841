// The four benchmark scripts in qxdb's dialect, line for line. Leading blanks, empty lines and the
// odd spellings inside them are part of what the server is measured on: do not reformat.
#include "families/qxdb/catalogue_qxdb.h"

namespace qxfamilies::qxdb {
namespace {

using qxscripts::Script;

// clang-format off
const char* const kScript1Lines[] = {
    "#T 800000;",
    "DECLARE T TIMESTAMP;",
    "DECLARE F BIGINT;",
    "DECLARE Counter Integer;",
    "SET T = Current_TimeStamp;",
    "SET Counter = 0;",
    "WHILE Counter < 5000000 do",
    "  SET F=POWER(2,30);",
    "  SET Counter = Counter + 1;",
    "END WHILE;",
    "Select (Cast(Current_TimeStamp as double precision) - Cast(T as double precision)) * 24  * 3600 as \"result\" from #Dummy;",
};
// clang-format on

// clang-format off
const char* const kScript2Lines[] = {
    "#T 3000000;",
    "",
    "DECLARE T TIMESTAMP;",
    "DECLARE M TIMESTAMP;",
    "DECLARE TTotal, MTotal Double precision;",
    "",
    "DROP TABLE IF EXISTS %s;",
    "DECLARE Counter Integer;",
    "",
    "",
    "SET M = Current_TimeStamp;",
    "CREATE TABLE #SpeedTest",
    "(",
    "customerID AUTOINC NOT NULL PRIMARY KEY,",
    "companyName VARCHAR(40),",
    "address1 VARCHAR(30),",
    "address2 VARCHAR(30),",
    "city VARCHAR(20),",
    "postalCode VARCHAR(15),",
    "country VARCHAR(20)",
    "       );",
    "SET Counter = 0;",
    "WHILE Counter < 165000 do",
    " INSERT INTO #speedtest (companyName,address1,address2,city,postalCode,country) VALUES ('TEST NAME', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');",
    "  SET Counter = Counter + 1;",
    "END WHILE;",
    "Set MTotal = (Select (Cast(Current_TimeStamp as double precision) - Cast(M as double precision)) from #Dummy);",
    "SET T = Current_TimeStamp;",
    "",
    "CREATE TABLE %s (",
    "customerID AUTOINC NOT NULL PRIMARY KEY,",
    "companyName VARCHAR(40),",
    "address1 VARCHAR(30),",
    "address2 VARCHAR(30),",
    "city VARCHAR(20),",
    "postalCode VARCHAR(15),",
    "country VARCHAR(20)",
    "      );",
    "",
    "",
    "SET Counter = 0;",
    "WHILE Counter < 165000 do",
    "INSERT INTO %s (companyName,address1,address2,city,postalCode,country) VALUES ('%s', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');",
    "",
    "  SET Counter = Counter + 1;",
    "END WHILE;",
    "",
    "",
    "Set TTotal = (Select (Cast(Current_TimeStamp as double precision) - Cast(T as double precision)) from #Dummy);",
    "Select (Cast(TTotal as double precision) - Cast(MTotal as double precision))*24 *3600 as \"result\" from #Dummy;",
};
// clang-format on

// clang-format off
const char* const kScript3Lines[] = {
    "#T 300000;",
    "",
    "DECLARE MyTable VARCHAR(30);",
    "",
    "//SET MyTable = 'speedtest%s'; %s",
    "",
    "DECLARE T, M TIMESTAMP;",
    "DECLARE Counter INTEGER;",
    "DECLARE TTotal, MTotal Double precision;",
    "",
    "",
    "CREATE TABLE #SpeedTest",
    "(",
    "customerID AUTOINC NOT NULL PRIMARY KEY,",
    "companyName VARCHAR(40),",
    "address1 VARCHAR(30),",
    "address2 VARCHAR(30),",
    "city VARCHAR(20),",
    "postalCode VARCHAR(15),",
    "country VARCHAR(20)",
    "       );",
    "",
    "",
    "SET Counter = 0;",
    "WHILE Counter < 165000 do",
    "",
    "  INSERT INTO #SpeedTest (companyName,address1,address2,city,postalCode,country) VALUES ('TEST NAME', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');",
    "  SET Counter = Counter + 1;",
    "END WHILE;",
    "",
    "SET M = Current_TimeStamp;",
    "SELECT * FROM #SpeedTest;",
    "",
    "Set MTotal = (Select (Cast(Current_TimeStamp as double precision) - Cast(M as double precision)) from #Dummy);",
    "",
    "",
    "SET T = Current_TimeStamp;",
    "",
    "",
    "",
    "SELECT * FROM %s;",
    "",
    "",
    "",
    "Set TTotal = (Select (Cast(Current_TimeStamp as double precision) - Cast(T as double precision)) from #Dummy);",
    "",
    "Select (Cast(TTotal as double precision) - Cast(MTotal as double precision))*24 *3600 as \"result\" from #Dummy;",
    "",
    "",
    "// DROP TABLE %s; absorb FORMAT",
};
// clang-format on

// clang-format off
const char* const kScript4Lines[] = {
    "DECLARE Counter Integer;",
    "DECLARE InnerCounter Integer;",
    "DECLARE F BIGINT;",
    "",
    "SET Counter = 0;",
    "WHILE Counter < 250 do",
    "Set InnerCounter = 0;",
    "INSERT INTO speedtest (companyName) VALUES ('TEST');",
    "while InnerCounter < 250 do",
    "  SET F=POWER(2,30);",
    "  SET InnerCounter = InnerCounter + 1;",
    "END WHILE;",
    "INSERT INTO speedtest (companyName) VALUES ('TEST');",
    "  SET Counter = Counter + 1;",
    "END WHILE;",
    "",
};
// clang-format on
template <std::size_t N>
std::vector<std::string_view> toLines(const char* const (&lines)[N]) {
  // N is deduced from the array itself, so a script can gain or lose lines without a count to
  // keep: kScript1Lines gives N = 11 and eleven views. Each view measures its literal up to the
  // terminator, and an empty line stays as a view of length 0, not dropped. The views own no text;
  // they stay valid because string literals live as long as the program.
  return std::vector<std::string_view>(lines, lines + N);
}

}  // namespace

// Lines come back as written, with their %s markers unfilled: four each in the second and third
// scripts, none in the first and fourth. Callers share one vector by reference, so the result can
// be kept without copying. The fourth script names speedtest outright and creates no table itself,
// so it depends on the one kQuery1Sql builds.
const std::vector<Script>& SQLStrings() {
  // Built once, on the first call; C++ makes that initialisation safe when threads race to it.
  // Position is the script's number, so a new entry in the middle would renumber those after it.
  // The second and third scripts report a difference, TTotal - MTotal, the named table's time less
  // the temporary table's, and multiply it by 24 * 3600 = 86400 to turn days into seconds. One run
  // of the fourth makes 250 * 2 = 500 inserts around 250 * 250 = 62500 inner steps.
  static const std::vector<Script> catalogue{
      {"Processor Test", toLines(kScript1Lines)},
      {"Disk Write", toLines(kScript2Lines)},
      {"Disk cache", toLines(kScript3Lines)},
      {"Locking", toLines(kScript4Lines)},
  };
  return catalogue;
}

// The fixed-table statements, byte for byte as the tool sends them.

const char* const kQuery2Sql =
    "IF NOT EXISTS (SELECT * FROM #TABLES WHERE TABLE_NAME = 'SpeedTestLocking')\r\n"
    "THEN\r\n"
    "CREATE TABLE SpeedTestLocking\r\n"
    "(\r\n"
    "customerID AUTOINC NOT NULL PRIMARY KEY,\r\n"
    "companyName VARCHAR(5)\r\n"
    "       );\r\n"
    "END IF;\r\n";

// The drop has to come first, since CREATE TABLE has no existence test here, unlike kQuery2Sql,
// which keeps a table it finds together with its rows. IF EXISTS lets the same text serve a
// database that has no such table yet. The fourth script's 'TEST' takes 4 of the 5 characters
// companyName allows.
const char* const kQuery1Sql =
    "DROP TABLE IF EXISTS SpeedTest;\r\n"
    "\r\n"
    "CREATE TABLE SpeedTest\r\n"
    "(\r\n"
    "customerID AUTOINC NOT NULL PRIMARY KEY,\r\n"
    "companyName VARCHAR(5)\r\n"
    "       );\r\n"
    "\r\n";

// Each drop has its own IF EXISTS, so the text also works when just one of the tables, or neither,
// is there. The names must match those created by kQuery2Sql and kQuery1Sql, or a table would be
// left behind.
const char* const kCloseDownSql =
    "DROP TABLE IF EXISTS SpeedTestLocking; DROP TABLE IF EXISTS SpeedTest;\r\n";

// Reads the same #TABLES that kQuery2Sql tests. There is no WHERE and no ORDER BY, so tables
// unrelated to the benchmark can appear and callers can't count on an order.
const char* const kListTablesSql = "SELECT TABLE_NAME FROM #TABLES;";

}  // namespace qxfamilies::qxdb

// The four benchmark scripts for MariaDB: the same work as the qxdb dialect's texts, statement
// for statement, as anonymous compound statements (BEGIN NOT ATOMIC ... END: no procedure to
// create, no DELIMITER, since the server splits the text itself).
//
// How the dialect's behaviour is carried over:
// - "#T n;" is "SET STATEMENT max_statement_time = n / 1000 FOR" in front of the block: it bounds
//   that statement only and leaves the session's own bound (the query's time-out) alone.
// - Scripts 1 to 3 return one row with the double column "result", from the block's last
//   SELECT. Outside an explicit transaction every qxdb statement commits on its own; so does
//   every statement inside a block with autocommit on, which the connection keeps.
// - Current_TimeStamp is the wall clock at the statement: UNIX_TIMESTAMP(SYSDATE(6)), in seconds
//   with microseconds (NOW(6) would be the statement's start, the same all through a block).
// - "#SpeedTest" is the temporary table speedtest_temp: a temporary table named SpeedTest would
//   hide the shared table of that name from the session. A session may run both script 2 and 3,
//   so each drops a leftover one before its timed work.
// - AUTOINC is AUTO_INCREMENT.
// - Script 3 reads every row on the server with FOR R IN (SELECT ...) DO ... END FOR, whose
//   body may not be empty (an empty BEGIN END), as qxdb reads every row of a SELECT. Both
//   tables are InnoDB's and the loop costs more than the reading, so the result lies near zero,
//   below it when the buffer pool cannot hold the temporary table's unflushed pages (README).
// - "Locking" runs inside the transaction the worker opens for each pass, so it is one block
//   without COMMIT. qxdb's writers take the table's write lock and hold it to the end of the
//   transaction; here the pass's first statement writes the gate row of SpeedTestLocking (which
//   the fixed-table setup inserts), taking its row lock to the end of the transaction, so
//   writers exclude each other as on qxdb. LOCK TABLES is refused inside a block. As on qxdb, a
//   pass that finds the gate held waits at most the query's time-out (innodb_lock_wait_timeout,
//   set by the connection) and then fails with a lock conflict (1205, counted as on qxdb).
//   The gate is written, not only locked (SELECT ... FOR UPDATE would take the same lock): on
//   a Galera cluster a row lock exists only on its own node, and only what a transaction writes
//   is certified, so passes on two nodes exclude each other only through a written gate; the
//   loser then fails at commit (1213, counted as a deadlock is). The write flips the case of
//   'GATE' (compared as bytes), since a row left as it was is no change to replicate.
// The loops read "WHILE Counter < n do" (lower-case do), the form a short level's scaling finds
// (loadtest/plan.h, scaleLoops).
// Table names keep their case (MariaDB's names are case-sensitive on Linux): SpeedTest and
// SpeedTestLocking everywhere. No text holds a "%" other than the "%s" placeholders:
// preparation runs them through a printf-style pass (scripts/prepare.h).
#include "families/mariadb/mariadb_scripts.h"

namespace qxmariadb {
namespace {

// clang-format off
const char* const kScript1Lines[] = {
    "SET STATEMENT max_statement_time = 800 FOR",
    "BEGIN NOT ATOMIC",
    "  DECLARE T DECIMAL(20,6);",
    "  DECLARE F BIGINT;",
    "  DECLARE Counter INTEGER;",
    "  SET T = UNIX_TIMESTAMP(SYSDATE(6));",
    "  SET Counter = 0;",
    "  WHILE Counter < 5000000 do",
    "    SET F = POWER(2,30);",
    "    SET Counter = Counter + 1;",
    "  END WHILE;",
    "  SELECT CAST(UNIX_TIMESTAMP(SYSDATE(6)) - T AS DOUBLE) AS result;",
    "END;",
};
// clang-format on

// clang-format off
const char* const kScript2Lines[] = {
    "SET STATEMENT max_statement_time = 3000 FOR",
    "BEGIN NOT ATOMIC",
    "  DECLARE T, M DECIMAL(20,6);",
    "  DECLARE TTotal, MTotal DOUBLE;",
    "  DECLARE Counter INTEGER;",
    "  DROP TABLE IF EXISTS %s;",
    "  DROP TEMPORARY TABLE IF EXISTS speedtest_temp;",
    "  SET M = UNIX_TIMESTAMP(SYSDATE(6));",
    "  CREATE TEMPORARY TABLE speedtest_temp",
    "  (",
    "  customerID INTEGER AUTO_INCREMENT NOT NULL PRIMARY KEY,",
    "  companyName VARCHAR(40),",
    "  address1 VARCHAR(30),",
    "  address2 VARCHAR(30),",
    "  city VARCHAR(20),",
    "  postalCode VARCHAR(15),",
    "  country VARCHAR(20)",
    "  );",
    "  SET Counter = 0;",
    "  WHILE Counter < 165000 do",
    "    INSERT INTO speedtest_temp (companyName,address1,address2,city,postalCode,country) VALUES ('TEST NAME', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');",
    "    SET Counter = Counter + 1;",
    "  END WHILE;",
    "  SET MTotal = UNIX_TIMESTAMP(SYSDATE(6)) - M;",
    "  SET T = UNIX_TIMESTAMP(SYSDATE(6));",
    "  CREATE TABLE %s (",
    "  customerID INTEGER AUTO_INCREMENT NOT NULL PRIMARY KEY,",
    "  companyName VARCHAR(40),",
    "  address1 VARCHAR(30),",
    "  address2 VARCHAR(30),",
    "  city VARCHAR(20),",
    "  postalCode VARCHAR(15),",
    "  country VARCHAR(20)",
    "  );",
    "  SET Counter = 0;",
    "  WHILE Counter < 165000 do",
    "    INSERT INTO %s (companyName,address1,address2,city,postalCode,country) VALUES ('%s', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');",
    "    SET Counter = Counter + 1;",
    "  END WHILE;",
    "  SET TTotal = UNIX_TIMESTAMP(SYSDATE(6)) - T;",
    "  SELECT TTotal - MTotal AS result;",
    "END;",
};
// clang-format on

// clang-format off
const char* const kScript3Lines[] = {
    "SET STATEMENT max_statement_time = 300 FOR",
    "BEGIN NOT ATOMIC",
    "  DECLARE T, M DECIMAL(20,6);",
    "  DECLARE TTotal, MTotal DOUBLE;",
    "  DECLARE Counter INTEGER;",
    "  DROP TEMPORARY TABLE IF EXISTS speedtest_temp;",
    "  CREATE TEMPORARY TABLE speedtest_temp",
    "  (",
    "  customerID INTEGER AUTO_INCREMENT NOT NULL PRIMARY KEY,",
    "  companyName VARCHAR(40),",
    "  address1 VARCHAR(30),",
    "  address2 VARCHAR(30),",
    "  city VARCHAR(20),",
    "  postalCode VARCHAR(15),",
    "  country VARCHAR(20)",
    "  );",
    "  SET Counter = 0;",
    "  WHILE Counter < 165000 do",
    "    INSERT INTO speedtest_temp (companyName,address1,address2,city,postalCode,country) VALUES ('TEST NAME', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');",
    "    SET Counter = Counter + 1;",
    "  END WHILE;",
    "  SET M = UNIX_TIMESTAMP(SYSDATE(6));",
    "  FOR R IN (SELECT * FROM speedtest_temp) DO",
    "    BEGIN END;",
    "  END FOR;",
    "  SET MTotal = UNIX_TIMESTAMP(SYSDATE(6)) - M;",
    "  SET T = UNIX_TIMESTAMP(SYSDATE(6));",
    "  FOR R IN (SELECT * FROM %s) DO",
    "    BEGIN END;",
    "  END FOR;",
    "  SET TTotal = UNIX_TIMESTAMP(SYSDATE(6)) - T;",
    "  SELECT TTotal - MTotal AS result;",
    "END;",
};
// clang-format on

// clang-format off
const char* const kScript4Lines[] = {
    "BEGIN NOT ATOMIC",
    "  DECLARE Counter INTEGER;",
    "  DECLARE InnerCounter INTEGER;",
    "  DECLARE F BIGINT;",
    "  UPDATE SpeedTestLocking SET companyName = IF(companyName = BINARY 'GATE', 'gate', 'GATE') WHERE customerID = 1;",
    "  SET Counter = 0;",
    "  WHILE Counter < 250 do",
    "    SET InnerCounter = 0;",
    "    INSERT INTO SpeedTest (companyName) VALUES ('TEST');",
    "    WHILE InnerCounter < 250 do",
    "      SET F = POWER(2,30);",
    "      SET InnerCounter = InnerCounter + 1;",
    "    END WHILE;",
    "    INSERT INTO SpeedTest (companyName) VALUES ('TEST');",
    "    SET Counter = Counter + 1;",
    "  END WHILE;",
    "END;",
};
// clang-format on

template <std::size_t N>
std::vector<std::string_view> toLines(const char* const (&lines)[N]) {
  return std::vector<std::string_view>(lines, lines + N);
}

// nxQuery2: the locking table, and its gate row, which the Locking passes lock.
const char* const kQuery2Sql =
    "CREATE TABLE IF NOT EXISTS SpeedTestLocking\r\n"
    "(\r\n"
    "customerID INTEGER AUTO_INCREMENT NOT NULL PRIMARY KEY,\r\n"
    "companyName VARCHAR(5)\r\n"
    "       );\r\n"
    "INSERT IGNORE INTO SpeedTestLocking (customerID, companyName) VALUES (1, 'GATE');\r\n";

const char* const kQuery1Sql =
    "DROP TABLE IF EXISTS SpeedTest;\r\n"
    "\r\n"
    "CREATE TABLE SpeedTest\r\n"
    "(\r\n"
    "customerID INTEGER AUTO_INCREMENT NOT NULL PRIMARY KEY,\r\n"
    "companyName VARCHAR(5)\r\n"
    "       );\r\n"
    "\r\n";

// nxQuery1 at close-down: drops both fixed tables.
const char* const kCloseDownSql =
    "DROP TABLE IF EXISTS SpeedTestLocking; DROP TABLE IF EXISTS SpeedTest;\r\n";

// The alias's own tables, for the worker tables a killed run left behind.
const char* const kListTablesSql =
    "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME";

}  // namespace

const std::vector<qxscripts::Script>& mariaDbScripts() {
  static const std::vector<qxscripts::Script> catalogue{
      {"Processor Test", toLines(kScript1Lines)},
      {"Disk Write", toLines(kScript2Lines)},
      {"Disk cache", toLines(kScript3Lines)},
      {"Locking", toLines(kScript4Lines)},
  };
  return catalogue;
}

qxscripts::FixedTableSql mariaDbFixedTables() {
  return {kQuery2Sql, kQuery1Sql, kCloseDownSql, kListTablesSql};
}

}  // namespace qxmariadb

// The four benchmark scripts of the load-test tool, byte for byte (every line ends in CR LF),
// and their preparation for one worker. Test fixture of the dialect engine; constants only.
#pragma once

#include <string>

#include <fmt/format.h>

namespace qxdb::enginetest {

// "Processor Test"
inline const std::string kProcessorTest =
    "#T 800000;\r\n"
    "DECLARE T TIMESTAMP;\r\n"
    "DECLARE F BIGINT;\r\n"
    "DECLARE Counter Integer;\r\n"
    "SET T = Current_TimeStamp;\r\n"
    "SET Counter = 0;\r\n"
    "WHILE Counter < 5000000 do\r\n"
    "  SET F=POWER(2,30);\r\n"
    "  SET Counter = Counter + 1;\r\n"
    "END WHILE;\r\n"
    "Select (Cast(Current_TimeStamp as double precision) - Cast(T as double precision)) * 24  * 3600 as \"result\" from #Dummy;\r\n";

// "Disk Write"
inline const std::string kDiskWrite =
    "#T 3000000;\r\n"
    "\r\n"
    "DECLARE T TIMESTAMP;\r\n"
    "DECLARE M TIMESTAMP;\r\n"
    "DECLARE TTotal, MTotal Double precision;\r\n"
    "\r\n"
    "DROP TABLE IF EXISTS %s;\r\n"
    "DECLARE Counter Integer;\r\n"
    "\r\n"
    "\r\n"
    "SET M = Current_TimeStamp;\r\n"
    "CREATE TABLE #SpeedTest\r\n"
    "(\r\n"
    "customerID AUTOINC NOT NULL PRIMARY KEY,\r\n"
    "companyName VARCHAR(40),\r\n"
    "address1 VARCHAR(30),\r\n"
    "address2 VARCHAR(30),\r\n"
    "city VARCHAR(20),\r\n"
    "postalCode VARCHAR(15),\r\n"
    "country VARCHAR(20)\r\n"
    "       );\r\n"
    "SET Counter = 0;\r\n"
    "WHILE Counter < 165000 do\r\n"
    " INSERT INTO #speedtest (companyName,address1,address2,city,postalCode,country) VALUES ('TEST NAME', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');\r\n"
    "  SET Counter = Counter + 1;\r\n"
    "END WHILE;\r\n"
    "Set MTotal = (Select (Cast(Current_TimeStamp as double precision) - Cast(M as double precision)) from #Dummy);\r\n"
    "SET T = Current_TimeStamp;\r\n"
    "\r\n"
    "CREATE TABLE %s (\r\n"
    "customerID AUTOINC NOT NULL PRIMARY KEY,\r\n"
    "companyName VARCHAR(40),\r\n"
    "address1 VARCHAR(30),\r\n"
    "address2 VARCHAR(30),\r\n"
    "city VARCHAR(20),\r\n"
    "postalCode VARCHAR(15),\r\n"
    "country VARCHAR(20)\r\n"
    "      );\r\n"
    "\r\n"
    "\r\n"
    "SET Counter = 0;\r\n"
    "WHILE Counter < 165000 do\r\n"
    "INSERT INTO %s (companyName,address1,address2,city,postalCode,country) VALUES ('%s', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');\r\n"
    "\r\n"
    "  SET Counter = Counter + 1;\r\n"
    "END WHILE;\r\n"
    "\r\n"
    "\r\n"
    "Set TTotal = (Select (Cast(Current_TimeStamp as double precision) - Cast(T as double precision)) from #Dummy);\r\n"
    "Select (Cast(TTotal as double precision) - Cast(MTotal as double precision))*24 *3600 as \"result\" from #Dummy;\r\n";

// "Disk cache"
inline const std::string kDiskCache =
    "#T 300000;\r\n"
    "\r\n"
    "DECLARE MyTable VARCHAR(30);\r\n"
    "\r\n"
    "//SET MyTable = 'speedtest%s'; %s\r\n"
    "\r\n"
    "DECLARE T, M TIMESTAMP;\r\n"
    "DECLARE Counter INTEGER;\r\n"
    "DECLARE TTotal, MTotal Double precision;\r\n"
    "\r\n"
    "\r\n"
    "CREATE TABLE #SpeedTest\r\n"
    "(\r\n"
    "customerID AUTOINC NOT NULL PRIMARY KEY,\r\n"
    "companyName VARCHAR(40),\r\n"
    "address1 VARCHAR(30),\r\n"
    "address2 VARCHAR(30),\r\n"
    "city VARCHAR(20),\r\n"
    "postalCode VARCHAR(15),\r\n"
    "country VARCHAR(20)\r\n"
    "       );\r\n"
    "\r\n"
    "\r\n"
    "SET Counter = 0;\r\n"
    "WHILE Counter < 165000 do\r\n"
    "\r\n"
    "  INSERT INTO #SpeedTest (companyName,address1,address2,city,postalCode,country) VALUES ('TEST NAME', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');\r\n"
    "  SET Counter = Counter + 1;\r\n"
    "END WHILE;\r\n"
    "\r\n"
    "SET M = Current_TimeStamp;\r\n"
    "SELECT * FROM #SpeedTest;\r\n"
    "\r\n"
    "Set MTotal = (Select (Cast(Current_TimeStamp as double precision) - Cast(M as double precision)) from #Dummy);\r\n"
    "\r\n"
    "\r\n"
    "SET T = Current_TimeStamp;\r\n"
    "\r\n"
    "\r\n"
    "\r\n"
    "SELECT * FROM %s;\r\n"
    "\r\n"
    "\r\n"
    "\r\n"
    "Set TTotal = (Select (Cast(Current_TimeStamp as double precision) - Cast(T as double precision)) from #Dummy);\r\n"
    "\r\n"
    "Select (Cast(TTotal as double precision) - Cast(MTotal as double precision))*24 *3600 as \"result\" from #Dummy;\r\n"
    "\r\n"
    "\r\n"
    "// DROP TABLE %s; absorb FORMAT\r\n";

// "Locking"
inline const std::string kLocking =
    "DECLARE Counter Integer;\r\n"
    "DECLARE InnerCounter Integer;\r\n"
    "DECLARE F BIGINT;\r\n"
    "\r\n"
    "SET Counter = 0;\r\n"
    "WHILE Counter < 250 do\r\n"
    "Set InnerCounter = 0;\r\n"
    "INSERT INTO speedtest (companyName) VALUES ('TEST');\r\n"
    "while InnerCounter < 250 do\r\n"
    "  SET F=POWER(2,30);\r\n"
    "  SET InnerCounter = InnerCounter + 1;\r\n"
    "END WHILE;\r\n"
    "INSERT INTO speedtest (companyName) VALUES ('TEST');\r\n"
    "  SET Counter = Counter + 1;\r\n"
    "END WHILE;\r\n"
    "\r\n";

// The tool's fixed-table statements: create the locking table when missing, re-create the shared
// table, and the closing statement.
inline const std::string kCreateLockingTable =
    "IF NOT EXISTS (SELECT * FROM #TABLES WHERE TABLE_NAME = 'SpeedTestLocking')\r\n"
    "THEN\r\n"
    "CREATE TABLE SpeedTestLocking\r\n"
    "(\r\n"
    "customerID AUTOINC NOT NULL PRIMARY KEY,\r\n"
    "companyName VARCHAR(5)\r\n"
    "       );\r\n"
    "END IF;\r\n";
inline const std::string kRecreateSpeedTest =
    "DROP TABLE IF EXISTS SpeedTest;\r\n"
    "\r\n"
    "CREATE TABLE SpeedTest\r\n"
    "(\r\n"
    "customerID AUTOINC NOT NULL PRIMARY KEY,\r\n"
    "companyName VARCHAR(5)\r\n"
    "       );\r\n"
    "\r\n";
inline const std::string kClosingStatement =
    "DROP TABLE IF EXISTS SpeedTestLocking; DROP TABLE IF EXISTS SpeedTest;\r\n";

// The tool's preparation: each "%s" becomes the per-worker table name "speedtest<level>_<client>"
// ("%%" a single "%"); a text without "%s" passes unchanged.
inline std::string prepareScript(const std::string& script, int level, int client) {
  if (script.find("%s") == std::string::npos) return script;
  std::string table = fmt::format("speedtest{}_{}", level, client);
  std::string out;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '%' && i + 1 < script.size() && (script[i + 1] == 's' || script[i + 1] == '%')) {
      out += script[i + 1] == 's' ? table : "%";
      ++i;
    } else {
      out += script[i];
    }
  }
  return out;
}

}  // namespace qxdb::enginetest

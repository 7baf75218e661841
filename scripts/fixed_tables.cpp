// The fixed-table statements, byte for byte as the tool sends them.
#include "scripts/fixed_tables.h"

namespace qxscripts {

// The lookup in #TABLES makes this safe to repeat: an existing SpeedTestLocking is left alone with
// its rows.
const char* const kQuery2Sql =
    "IF NOT EXISTS (SELECT * FROM #TABLES WHERE TABLE_NAME = 'SpeedTestLocking')\r\n"
    "THEN\r\n"
    "CREATE TABLE SpeedTestLocking\r\n"
    "(\r\n"
    "customerID AUTOINC NOT NULL PRIMARY KEY,\r\n"
    "companyName VARCHAR(5)\r\n"
    "       );\r\n"
    "END IF;\r\n";

// Dropping first lets this text run again and again, each time leaving an empty SpeedTest.
const char* const kQuery1Sql =
    "DROP TABLE IF EXISTS SpeedTest;\r\n"
    "\r\n"
    "CREATE TABLE SpeedTest\r\n"
    "(\r\n"
    "customerID AUTOINC NOT NULL PRIMARY KEY,\r\n"
    "companyName VARCHAR(5)\r\n"
    "       );\r\n"
    "\r\n";

// IF EXISTS lets either table be absent.
const char* const kCloseDownSql =
    "DROP TABLE IF EXISTS SpeedTestLocking; DROP TABLE IF EXISTS SpeedTest;\r\n";

}  // namespace qxscripts

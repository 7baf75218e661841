// The tool's fixed-table statements, sent as they stand on the chosen alias: create the locking
// table when missing, re-create the shared table, and drop both at close-down; for qxdb and for
// PostgreSQL. Immutable data.
#pragma once

#include "scripts/catalogue.h"

namespace qxscripts {

// nxQuery2: creates SpeedTestLocking unless it exists. Lines joined by CR LF.
extern const char* const kQuery2Sql;
// nxQuery1 as built: drops SpeedTest if present and creates it again, empty.
extern const char* const kQuery1Sql;
// nxQuery1 at close-down: drops both fixed tables. PostgreSQL runs the same text.
extern const char* const kCloseDownSql;

// PostgreSQL's nxQuery2 and nxQuery1: the same tables, AUTOINC as an identity column. PostgreSQL
// folds the unquoted names to lower case (speedtestlocking, speedtest), which is how the scripts,
// the table open and the drops name them too.
extern const char* const kPgQuery2Sql;
extern const char* const kPgQuery1Sql;

// The alias's tables as the server's own catalogue lists them, one name per row in the first
// column: where the alias step looks for worker tables that a killed run left behind.
extern const char* const kListTablesSql;
extern const char* const kPgListTablesSql;

// The statements of one dialect.
struct FixedTableSql {
  const char* query2;      // nxQuery2
  const char* query1;      // nxQuery1 as built
  const char* closeDown;   // nxQuery1 at close-down
  const char* listTables;  // the tables of the alias, names in the first column
};
FixedTableSql fixedTableSql(Dialect dialect);

}  // namespace qxscripts

// The shape of the tool's fixed-table statements, sent as they stand on the chosen alias: create
// the locking table when missing, re-create the shared table, drop both at close-down, and list
// the alias's tables. Each server family holds its own texts (families/). Plain values.
#pragma once

namespace qxscripts {

// The statements in one server's SQL.
struct FixedTableSql {
  const char* query2;      // nxQuery2: creates SpeedTestLocking unless it exists
  const char* query1;      // nxQuery1 as built: drops SpeedTest if present and creates it again
  const char* closeDown;   // nxQuery1 at close-down: drops both fixed tables
  const char* listTables;  // the alias's tables as the server's catalogue lists them, one name
                           // per row in the first column: where the alias step looks for worker
                           // tables that a killed run left behind
};

}  // namespace qxscripts

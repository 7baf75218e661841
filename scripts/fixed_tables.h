// The tool's fixed-table statements, sent as they stand on the chosen alias: create the locking
// table when missing, re-create the shared table, and drop both at close-down. Immutable data.
#pragma once

namespace qxscripts {

// nxQuery2: creates SpeedTestLocking unless it exists. Lines joined by CR LF.
extern const char* const kQuery2Sql;
// nxQuery1 as built: drops SpeedTest if present and creates it again, empty.
extern const char* const kQuery1Sql;
// nxQuery1 at close-down: drops both fixed tables.
extern const char* const kCloseDownSql;

}  // namespace qxscripts

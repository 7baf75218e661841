// qxdb's texts: the four benchmark scripts in its procedural dialect and the fixed-table
// statements, as the tool sends them. The family answers with them (family.h); qxdb's own tests
// use them directly. Immutable data: any thread.
#pragma once

#include <vector>

#include "scripts/catalogue.h"

namespace qxfamilies::qxdb {

// "Processor Test", "Disk Write", "Disk cache", "Locking", in that order: script number k
// (1-based) is SQLStrings()[k - 1].
const std::vector<qxscripts::Script>& SQLStrings();

// nxQuery2: creates SpeedTestLocking unless it exists. Lines joined by CR LF.
extern const char* const kQuery2Sql;
// nxQuery1 as built: drops SpeedTest if present and creates it again, empty.
extern const char* const kQuery1Sql;
// nxQuery1 at close-down: drops both fixed tables.
extern const char* const kCloseDownSql;
// The alias's tables, names in the first column.
extern const char* const kListTablesSql;

}  // namespace qxfamilies::qxdb

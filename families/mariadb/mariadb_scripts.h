// The MariaDB family's texts: the four benchmark scripts and the fixed-table statements in
// MariaDB's SQL, the same work, transactions and "result" column as qxdb's (the catalogue's
// comment tells how each behaviour is carried over). Immutable data, safe from any thread.
#pragma once

#include <vector>

#include "scripts/catalogue.h"
#include "scripts/fixed_tables.h"

namespace qxmariadb {

// "Processor Test", "Disk Write", "Disk cache", "Locking", in the catalogue's order.
const std::vector<qxscripts::Script>& mariaDbScripts();

// Creates SpeedTestLocking (and its gate row) unless it exists; re-creates SpeedTest; drops both;
// lists the alias's tables.
qxscripts::FixedTableSql mariaDbFixedTables();

}  // namespace qxmariadb

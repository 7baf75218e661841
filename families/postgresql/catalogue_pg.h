// PostgreSQL's texts: the four benchmark scripts in PL/pgSQL (the same work, transactions and
// "result" column as qxdb's; catalogue_pg.cpp tells how) and the fixed-table statements.
// Immutable data: any thread.
#pragma once

#include <vector>

#include "scripts/catalogue.h"

namespace qxfamilies::postgresql {

// The same four scripts, names and order as every family's.
const std::vector<qxscripts::Script>& SQLStrings();

// The fixed tables of qxdb's texts, AUTOINC as an identity column. PostgreSQL folds the unquoted
// names to lower case (speedtestlocking, speedtest), which is how the scripts, the table open and
// the drops name them too. nxQuery2, nxQuery1 as built, nxQuery1 at close-down.
extern const char* const kQuery2Sql;
extern const char* const kQuery1Sql;
extern const char* const kCloseDownSql;
// The alias's tables (of the schema the scripts create theirs in), names in the first column.
extern const char* const kListTablesSql;

}  // namespace qxfamilies::postgresql

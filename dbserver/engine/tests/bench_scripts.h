// The tool's four benchmark scripts and fixed-table statements as the engine's tests and benches
// run them: the product's own catalogue (scripts/), so the engine is proven on exactly what the
// tool sends. Constants only.
#pragma once

#include <string>

#include "scripts/catalogue.h"
#include "scripts/fixed_tables.h"
#include "scripts/prepare.h"

namespace qxdb::enginetest {

inline const std::string kProcessorTest = qxscripts::SQLStrings()[0].text();
inline const std::string kDiskWrite = qxscripts::SQLStrings()[1].text();
inline const std::string kDiskCache = qxscripts::SQLStrings()[2].text();
inline const std::string kLocking = qxscripts::SQLStrings()[3].text();

inline const std::string kCreateLockingTable = qxscripts::kQuery2Sql;
inline const std::string kRecreateSpeedTest = qxscripts::kQuery1Sql;
inline const std::string kClosingStatement = qxscripts::kCloseDownSql;

// The tool's preparation of a script for client `client` of load level `level`.
inline std::string prepareScript(const std::string& script, int level, int client) {
  return qxscripts::prepareScript(script, level, client).sql;
}

}  // namespace qxdb::enginetest

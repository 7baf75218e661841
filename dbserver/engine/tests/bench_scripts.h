// The tool's four benchmark scripts and fixed-table statements as the engine's tests and benches
// run them: the qxdb family's own texts (families/qxdb/), so the engine is proven on exactly what
// the tool sends. Constants only.
#pragma once

#include <string>

#include "families/qxdb/catalogue_qxdb.h"
#include "scripts/prepare.h"

namespace qxdb::enginetest {

inline const std::string kProcessorTest = qxfamilies::qxdb::SQLStrings()[0].text();
inline const std::string kDiskWrite = qxfamilies::qxdb::SQLStrings()[1].text();
inline const std::string kDiskCache = qxfamilies::qxdb::SQLStrings()[2].text();
inline const std::string kLocking = qxfamilies::qxdb::SQLStrings()[3].text();

inline const std::string kCreateLockingTable = qxfamilies::qxdb::kQuery2Sql;
inline const std::string kRecreateSpeedTest = qxfamilies::qxdb::kQuery1Sql;
inline const std::string kClosingStatement = qxfamilies::qxdb::kCloseDownSql;

// The tool's preparation of a script for client `client` of load level `level`.
inline std::string prepareScript(const std::string& script, int level, int client) {
  return qxscripts::prepareScript(script, level, client).sql;
}

}  // namespace qxdb::enginetest

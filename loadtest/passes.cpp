// The pass loop. One back-off generator per thread: workers never share one.
#include "loadtest/passes.h"

#include <chrono>
#include <random>
#include <thread>

#include "client/database.h"
#include "client/database_error.h"
#include "client/query.h"
#include "protocol/error_codes.h"

namespace qxloadtest {

namespace {

void conflictPause() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> ms(kConflictPauseMinMs, kConflictPauseMaxMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
}

}  // namespace

bool isConflictCode(int code) {
  namespace err = qxproto::err;
  return code == err::kRecordLocked || code == err::kLockTimeout || code == err::kDeadlock ||
         code == err::kTimeout;
}

long double runOnce(qxclient::Query& query, const std::string& resultField) {
  query.setTimeout(0);
  query.open();
  const double result = query.fieldByName(resultField).asFloat();
  return result < 0 ? 0 : result;
}

void runPasses(qxclient::Query& query, std::int32_t passes, long double& conflicts) {
  query.setTimeout(kPassTimeoutMs);
  qxclient::Database& db = *query.database();
  for (std::int32_t pass = 1; pass <= passes; ++pass) {
    try {
      db.startTransaction();
      query.execSql();
      db.commit();
    } catch (const qxclient::DatabaseError& e) {
      if (isConflictCode(e.errorCode())) {
        conflicts += 1;
        if (db.inTransaction()) db.rollback();
        conflictPause();
        continue;  // the failed pass is not repeated
      }
      if (db.inTransaction()) {
        try {
          db.rollback();
        } catch (...) {
          // The pass's own error is the one to report; a failed rollback adds nothing to it.
        }
      }
      throw;
    }
  }
}

}  // namespace qxloadtest

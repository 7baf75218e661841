// A worker's run of its script: once, reading its one number, or in passes, each in a
// transaction of its own, counting the passes that failed on a lock conflict. The one pass loop
// of the tool: TSQLThread runs it, and so does every bench program that runs scripts the way the
// tool's workers do. Runs in the calling thread on that thread's query; holds no lock.
#pragma once

#include <cstdint>
#include <string>

namespace qxclient {
class Query;
}

namespace qxloadtest {

// The query time-out of a pass of the several-pass mode, in milliseconds (single-pass scripts
// set their own time-out inside the text and run with 0, none).
inline constexpr std::int32_t kPassTimeoutMs = 10000;

// The back-off after a conflicted pass: a uniform pause from kConflictPauseMinMs to
// kConflictPauseMaxMs milliseconds, both included.
inline constexpr int kConflictPauseMinMs = 10;
inline constexpr int kConflictPauseMaxMs = 249;

// Error codes that count as a lock conflict of one pass rather than a failure of the worker:
// record locked, lock time-out, deadlock, the general time-out.
bool isConflictCode(int code);

// Single-pass mode: no query time-out, open the query and read the column `resultField` of its
// row; a negative number counts as 0. Raises what the query raises.
long double runOnce(qxclient::Query& query, const std::string& resultField);

// Several-pass mode: sets the query's time-out to kPassTimeoutMs, then runs passes 1..passes
// (none for 0 or less). A pass starts a transaction on the query's database, executes the query
// and commits. A pass failing with a conflict code adds 1 to `conflicts`, is rolled back and
// followed by the back-off; it is not repeated. Any other database error rolls the pass back
// and is raised again (the remaining passes are skipped); any other exception is raised as it
// is, without a rollback.
void runPasses(qxclient::Query& query, std::int32_t passes, long double& conflicts);

}  // namespace qxloadtest

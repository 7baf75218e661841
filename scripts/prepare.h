// How one catalogue script is prepared for one worker: table-name substitution, the name rule
// (no worker for a name beginning with "-") and the passes rule. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "scripts/catalogue.h"

namespace qxscripts {

// Thrown when a script text cannot be prepared: more placeholders than the four table-name
// arguments, or a "%" directive other than "%s" and "%%" in a text that holds "%s".
class PrepareError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The per-worker scratch table of client `client` at load level `level`:
// "speedtest<level>_<client>".
std::string workerTableName(int level, int client);

// True only for a name the tool itself gives a scratch table: "speedtest<level>_<client>" with
// 1 <= client <= level <= 100, the numbers written without leading zeros, letters in any case
// (the servers read unquoted names without regard to case). Everything else is someone's data.
bool isWorkerTableName(std::string_view name);

// A script text made ready for one worker.
struct PreparedScript {
  std::string sql;
  std::optional<std::string> table;  // set when the text held "%s": the table the worker names
};

// Prepares `text` for client `client` of load level `level`. A text holding "%s" goes through a
// printf-style pass with four string arguments, all the table name ("%%" becomes "%"); a text
// without "%s" comes back unchanged whatever other "%" it holds. Throws PrepareError.
PreparedScript prepareScript(const std::string& text, int level, int client);

// Appends `table` to `tablesToDelete` unless it is listed already (order of first use).
void addTableToDelete(std::vector<std::string>& tablesToDelete, const std::string& table);

// Name rule: a script whose name begins with "-" gets its records but no workers.
bool startsWorkers(const Script& script);

// Passes rule, by script number (1-based): 100 for script 4, 1 for every other one.
int passesFor(int scriptNumber);

}  // namespace qxscripts

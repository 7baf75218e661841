// The plan of a load level: for each catalogue script, the workers the level runs (their ids,
// prepared script texts and passes) and the scratch tables the level leaves to drop. The one
// plan of the tool: the driver, qxbench (through the driver), qxbench-harness and the bench
// programs all plan their workers here. Pure functions over the catalogue; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "scripts/catalogue.h"

namespace qxloadtest {

// The pause between creating a script's workers and releasing them together.
inline constexpr std::chrono::milliseconds kStartDelay{3000};

// The column a single-pass script returns its one number in.
inline constexpr const char* kResultColumn = "result";

// One planned worker: client `client` of script `test` at load level `level`.
struct PlannedWorker {
  int level = 0;
  int test = 0;
  int client = 0;
  std::string uid;     // the worker UID, the key of its record
  std::string sql;     // the script text prepared for this worker
  std::string table;   // the scratch table it names; empty when the text names none
  int passes = 1;      // 100 for "Locking", 1 for every other script
  bool starts = true;  // false for a script whose name begins with "-": a record, no worker
};

// The label of a worker's server session, by which the run's breakdown finds it (the session's
// label on the server, or the application name of its connections): "qxtest L3 S2 C1". Made
// from numbers only.
std::string workerLabel(const PlannedWorker& worker);
// What every label of the workers of `test` at `level` begins with: "qxtest L3 S2 C".
std::string labelPrefix(int level, int test);

// Plans client `client` of script `test` (1-based, in `scripts`) at load level `level`.
// Throws qxscripts::PrepareError when the text cannot be prepared.
PlannedWorker planWorker(const std::vector<qxscripts::Script>& scripts, int level, int test,
                         int client);

// A script text with its loop bounds (the families' forms: "< 5000000 do", "< 165000 do",
// Locking's "< 250 do", "... LOOP") divided by `divisor` (at least one step remains; 1 or less:
// unchanged): a short level for benches and tests on a small machine.
std::string scaleLoops(std::string text, long divisor);

// Every worker of one script at one level, client 1 first.
struct PlannedScript {
  int test = 0;
  std::string name;
  std::vector<PlannedWorker> workers;
};

// A whole level: its scripts in catalogue order and the scratch tables to drop at its end (each
// once, in order of first use).
struct LevelPlan {
  int level = 0;
  std::vector<PlannedScript> scripts;
  std::vector<std::string> tablesToDelete;
};

LevelPlan planLevel(const std::vector<qxscripts::Script>& scripts, int level);

// Adds the worker's scratch table, if it names one, to a level's list (order of first use).
void noteTable(std::vector<std::string>& tablesToDelete, const PlannedWorker& worker);

}  // namespace qxloadtest

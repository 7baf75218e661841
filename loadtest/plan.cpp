// The plan composes the catalogue's own rules (scripts/prepare.h): substitution, the name rule
// and the passes rule.
#include "loadtest/plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "scoring/tclient.h"
#include "scripts/prepare.h"

namespace qxloadtest {

// Turns a level, a script number and a client number into a worker's text, table and passes.
// planLevel calls planWorker for each script and client, and gathers the tables through noteTable.
// scaleLoops stands apart: planLevel does not call it, so its texts keep their full loop bounds.
std::string labelPrefix(int level, int test) {
  // The closing " C" ends the script number, so the prefix for script 2 does not match labels of
  // script 20.
  return "qxtest L" + std::to_string(level) + " S" + std::to_string(test) + " C";
}

std::string workerLabel(const PlannedWorker& worker) {
  return labelPrefix(worker.level, worker.test) + std::to_string(worker.client);
}

PlannedWorker planWorker(const std::vector<qxscripts::Script>& scripts, int level, int test,
                         int client) {
  // A `test` of 0 wraps to a huge index, which at() rejects with std::out_of_range.
  const qxscripts::Script& script = scripts.at(static_cast<std::size_t>(test - 1));
  qxscripts::PreparedScript prepared = qxscripts::prepareScript(script.text(), level, client);
  PlannedWorker w;
  w.level = level;
  w.test = test;
  w.client = client;
  w.uid = qxscoring::workerUid(level, test, client);
  w.sql = std::move(prepared.sql);
  if (prepared.table) w.table = std::move(*prepared.table);
  w.passes = qxscripts::passesFor(test);
  w.starts = qxscripts::startsWorkers(script);
  return w;
}

std::string scaleLoops(std::string text, long divisor) {
  // Needed for the search below to end: with a divisor of 1 the replacement would equal the text
  // searched for and be found forever.
  if (divisor <= 1) return text;
  for (const long count : {5000000L, 165000L, 250L}) {
    for (const char* keyword : {"do", "LOOP"}) {
      const std::string from = fmt::format("< {} {}", count, keyword);
      // With divisor 1000, 5000000 becomes 5000 and 165000 becomes 165, while 250 / 1000 is 0 and
      // is raised to 1.
      const std::string to = fmt::format("< {} {}", std::max(1L, count / divisor), keyword);
      for (std::size_t pos; (pos = text.find(from)) != std::string::npos;) {
        text.replace(pos, from.size(), to);
      }
    }
  }
  return text;
}

void noteTable(std::vector<std::string>& tablesToDelete, const PlannedWorker& worker) {
  if (!worker.table.empty()) qxscripts::addTableToDelete(tablesToDelete, worker.table);
}

LevelPlan planLevel(const std::vector<qxscripts::Script>& scripts, int level) {
  LevelPlan plan;
  plan.level = level;
  for (int r = 1; r <= static_cast<int>(scripts.size()); ++r) {
    PlannedScript& s = plan.scripts.emplace_back();
    s.test = r;
    s.name = scripts[static_cast<std::size_t>(r - 1)].name;
    for (int p = 1; p <= level; ++p) {
      s.workers.push_back(planWorker(scripts, level, r, p));
      noteTable(plan.tablesToDelete, s.workers.back());
    }
  }
  return plan;
}

}  // namespace qxloadtest

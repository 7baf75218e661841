// Test helper: a run built from a few figures, one value per level and script for every client.
#pragma once

#include <array>
#include <map>
#include <string>

#include "runstore/run.h"

namespace qxrunstest {

// level -> the four scripts' results.
using Figures = std::map<int, std::array<double, 4>>;

inline qxruns::Run makeRun(const Figures& figures, const std::string& serverType = "qxdb") {
  qxruns::Run run;
  run.serverType = serverType;
  run.host = "127.0.0.1";
  run.port = 16000;
  run.alias = "Bench";
  run.outcome = "completed";
  run.startedUtc = "2026-12-17T14:00:00.000Z";
  run.endedUtc = "2026-12-17T14:01:00.000Z";
  run.scriptNames = {"Processor Test", "Disk Write", "Disk cache", "Locking"};
  for (const auto& [level, values] : figures) {
    run.clients = level;
    for (int test = 1; test <= 4; ++test) {
      for (int client = 1; client <= level; ++client) {
        qxruns::TClient c(qxscoring::workerUid(level, test, client), test, level, client);
        c.Time = values[test - 1];
        run.records.push_back(c);
      }
    }
    run.durations.push_back({level, 12});
  }
  run.scoreLabel = "7";
  return run;
}

}  // namespace qxrunstest

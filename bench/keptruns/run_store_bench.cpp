// bench/run-store: what keeping a run costs for a plan to N = 100 (20,200 records): its save into
// a fresh store file, its load back, and a compare of two kept runs (both loaded, compared and
// printed). Each figure is the median of --rounds rounds, in milliseconds.
//   run_store_bench [--clients N] [--rounds R] [--dir DIR]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runstore/compare.h"
#include "runstore/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A completed plan to `clients`: every worker's record with a result, as a real run holds.
qxruns::Run planRun(int clients, double scale) {
  qxruns::Run run;
  run.host = "127.0.0.1";
  run.port = 16000;
  run.alias = "Bench";
  run.clients = clients;
  run.outcome = "completed";
  run.startedUtc = qxruns::utcNow();
  run.endedUtc = run.startedUtc;
  run.toolVersion = "1.0.0.20";
  qxruns::describeThisMachine(run);
  run.scriptNames = {"Processor Test", "Disk Write", "Disk cache", "Locking"};
  for (int level = 1; level <= clients; ++level) {
    for (int test = 1; test <= 4; ++test) {
      for (int client = 1; client <= level; ++client) {
        qxruns::TClient c(qxscoring::workerUid(level, test, client), test, level, client);
        c.Time = scale * (test == 4 ? client % 3 : 0.5 + 0.01 * level + 0.001 * client);
        run.records.push_back(std::move(c));
      }
    }
    run.durations.push_back({level, 4 * level});
  }
  run.scoreLabel = "43";
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 100;
  int rounds = 5;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--clients") clients = std::atoi(argv[i + 1]);
    if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (arg == "--dir") dir = argv[i + 1];
  }
  const qxruns::Run base = planRun(clients, 1.0);
  const qxruns::Run now = planRun(clients, 1.02);
  std::vector<double> save, load, compare;
  for (int round = 0; round < rounds; ++round) {
    const auto file = dir / ("run-store-bench-" + std::to_string(::getpid()) + ".sqlite");
    std::filesystem::remove(file);
    {
      qxruns::RunStore store(file);
      const std::int64_t baseId = store.save(base);
      auto start = Clock::now();
      const std::int64_t newId = store.save(now);
      save.push_back(msSince(start));

      start = Clock::now();
      const auto loaded = store.load(newId);
      load.push_back(msSince(start));
      if (!loaded || loaded->records.size() != now.records.size()) return 1;

      start = Clock::now();
      const std::vector<qxruns::Run> a{*store.load(baseId)}, b{*store.load(newId)};
      const auto c = qxruns::compareRuns(a, b, qxruns::kDefaultThresholdPct);
      const std::string text = qxruns::formatComparison(c, "base", "new");
      compare.push_back(msSince(start));
      if (text.empty()) return 1;
    }
    std::filesystem::remove(file);
  }
  std::printf("clients=%d records=%zu save_ms=%.1f load_ms=%.1f compare_ms=%.1f\n", clients,
              now.records.size(), median(save), median(load), median(compare));
  return 0;
}

// One load level of the test plan on its own, driven through the load test's API: the level's
// plan (the driver's own), and for each of the four catalogue scripts its paused workers (each
// with its pooled session) created, released together and waited for; then the level's scratch
// tables are dropped and SpeedTest is re-created through the driver's server port. The window's own
// session stays logged in, so a level of 100 holds 101 sessions at once. Used by bench/load-run;
// one thread drives it.
//   qxbench-level --port P --alias A --clients N [--work-divisor D] [--breakdown 0|1]
//                 [--server-type TYPE] [--user U] [--start-delay-ms MS]
// --work-divisor D divides the loop counts of the scripts (5000000 steps, 165000 rows, Locking's
// 250 and 250) by D, to fit a level of 100 into a short run on a small machine; 1 (default) runs
// the scripts unchanged.
// --breakdown 1 takes the run's time breakdown as qxbench does, through the same run lifecycle
// (bench/sampling-cost sets a level with it against one without) and adds each script's
// breakdown line.
// --start-delay-ms MS pauses between creating a script's workers and releasing them, as the
// driver does (0, default: at once): with none, the release may find a worker still opening its
// database, and whatever runs before the release (the breakdown's first reading) changes how
// many do.
// Prints one line per script and a closing "errors=E wall_s=W". Exit status 0
// only when no worker reported an error.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "breakdown/classes.h"
#include "families/registry.h"
#include "lifecycle/run_lifecycle.h"
#include "loadtest/plan.h"
#include "loadtest/registry.h"
#include "loadtest/worker_batch.h"
#include "scripts/catalogue.h"
#include "serverlink/components.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int usage(const char* why) {
  std::fprintf(
      stderr,
      "qxbench-level: %s\nusage: qxbench-level --port P --alias A --clients N "
      "[--work-divisor D] [--start-delay-ms MS]\n       the password is read from QX_PASSWORD\n",
      why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qxserverlink::ConnectSettings settings;
  std::string alias;
  long clients = 0;
  long divisor = 1;
  bool breakdown = false;
  long startDelayMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    const bool number = end != value.c_str() && *end == '\0';
    if (arg == "--port" && number && n > 0 && n < 65536) {
      settings.port = static_cast<std::uint16_t>(n);
    } else if (arg == "--alias") {
      alias = value;
    } else if (arg == "--clients" && number && n >= 1 && n <= 100) {
      clients = n;
    } else if (arg == "--work-divisor" && number && n >= 1) {
      divisor = n;
    } else if (arg == "--start-delay-ms" && number && n >= 0 && n <= 600000) {
      startDelayMs = n;
    } else if (arg == "--breakdown" && number && (n == 0 || n == 1)) {
      breakdown = n == 1;
    } else if (arg == "--server-type" && qxfamilies::byCommandLineName(value)) {
      settings.family = qxfamilies::byCommandLineName(value);
    } else if (arg == "--user") {
      settings.userName = value;
    } else {
      return usage(("bad option " + arg + " " + value).c_str());
    }
  }
  if (argc % 2 == 0 || alias.empty() || clients == 0)
    return usage("--port, --alias and --clients are required");
  const char* password = std::getenv("QX_PASSWORD");
  if (password == nullptr) return usage("QX_PASSWORD is not set");
  settings.password = password;

  const Clock::time_point runStart = Clock::now();
  qxserverlink::Components server;
  qxloadtest::ClientRegistry registry;
  std::size_t errors = 0;
  try {
    server.connect(settings);
    server.prepareAlias(alias);
    const int q = static_cast<int>(clients);
    qxloadtest::LevelPlan plan = qxloadtest::planLevel(server.scripts(), q);
    for (auto& script : plan.scripts)
      for (auto& w : script.workers) w.sql = qxloadtest::scaleLoops(std::move(w.sql), divisor);
    // The run's breakdown as every runner takes it (lifecycle/): the recorder from the family's
    // source with the run's login, alias and workers' pool. The level keeps no run.
    qxlifecycle::RunOptions options;
    options.breakdown = breakdown;
    qxlifecycle::RunLifecycle life(server, settings, std::move(options));
    // A level asked for its breakdown measures nothing without one (bench/sampling-cost).
    if (breakdown && !life.recorded())
      throw std::runtime_error("time breakdown " + life.breakdownFailure());
    qxloadtest::ScriptObserver* recorder = life.observer();
    for (const qxloadtest::PlannedScript& script : plan.scripts) {
      const int r = script.test;
      const Clock::time_point scriptStart = Clock::now();
      qxloadtest::WorkerBatch batch;
      for (const qxloadtest::PlannedWorker& w : script.workers) {
        registry.Add(qxloadtest::TClient(w.uid, w.test, w.level, w.client));
        batch.create(w, server.workerSessions(), server.alias(), registry);
      }
      const double prepared = secondsSince(scriptStart);
      std::this_thread::sleep_for(std::chrono::milliseconds(startDelayMs));
      if (recorder) recorder->scriptReleasing(q, r);
      const Clock::time_point released = Clock::now();
      batch.releaseAll();
      if (!batch.waitAll())
        std::fprintf(stderr, "qxbench-level: the wait for the workers failed\n");
      const double level = secondsSince(released);
      if (recorder) recorder->scriptEnded(q, r, script.name, batch.spans());
      std::size_t scriptErrors = 0;
      long double sum = 0;
      for (const qxloadtest::TClient& c : registry.snapshot()) {
        if (c.Test != r) continue;
        if (!c.Error.empty()) {
          if (scriptErrors++ < 3) std::fprintf(stderr, "%s: %s\n", c.Host.c_str(), c.Error.c_str());
        }
        sum += c.Time;
      }
      errors += scriptErrors;
      std::printf(
          "script=%d name=\"%s\" workers=%d prepare_s=%.2f wall_s=%.2f level_s=%.3f "
          "avg_result=%.3Lf errors=%zu\n",
          r, script.name.c_str(), q, prepared, secondsSince(scriptStart), level, sum / q,
          scriptErrors);
      std::fflush(stdout);
      if (scriptErrors > 0) break;  // the driver stops the run after a script with errors
    }
    life.finishBreakdown();
    for (const auto& b : life.breakdown()) std::printf("%s\n", qxbreakdown::formatLine(b).c_str());
    if (errors == 0) {
      for (const std::string& name : plan.tablesToDelete) server.dropTable(name);
      server.recreateSharedTable();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qxbench-level: %s\n", e.what());
    ++errors;
  }
  server.closeDown();
  std::printf("errors=%zu wall_s=%.2f\n", errors, secondsSince(runStart));
  return errors == 0 ? 0 : 1;
}

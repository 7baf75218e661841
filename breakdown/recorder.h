// The run's time breakdown: listens to the driver (loadtest/script_observer.h) and keeps one
// ScriptBreakdown per script and level, from PostgreSQL's sampler or from qxdb's accounts. Its
// failures become notes of the breakdown; the run never sees them. Driver's thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "breakdown/classes.h"
#include "families/postgresql/pg_sampler.h"
#include "loadtest/script_observer.h"

namespace qxclient {
class SessionPool;
}

namespace qxbreakdown {

class Recorder : public qxloadtest::ScriptObserver {
 public:
  // PostgreSQL: samples with a connection of its own to `target`, every `period`.
  static std::unique_ptr<Recorder> forPostgres(PgTarget target,
                                               std::chrono::milliseconds period = kDefaultPeriod);
  // qxdb: reads every session's accounts through a session lent by `pool` (the workers' pool).
  static std::unique_ptr<Recorder> forQxdb(qxclient::SessionPool& pool);

  void scriptReleasing(int level, int test) override;
  // Each worker's time is its own span in `workers` (loadtest/script_observer.h).
  void scriptEnded(int level, int test, const std::string& name,
                   const std::vector<qxloadtest::WorkerSpan>& workers) override;

  // After the run: waits what the last script's counters need, then reads them. Call once.
  void finish();

  // One entry per script that ended, in the order they ended.
  const std::vector<ScriptBreakdown>& results() const { return results_; }

  class Source;
  ~Recorder() override;

 private:
  explicit Recorder(std::unique_ptr<Source> source);
  std::unique_ptr<Source> source_;
  std::chrono::steady_clock::time_point released_;
  std::chrono::steady_clock::time_point lastEnded_;
  std::vector<ScriptBreakdown> results_;
};

}  // namespace qxbreakdown

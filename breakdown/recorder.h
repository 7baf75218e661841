// The run's time breakdown: listens to the driver (loadtest/script_observer.h) and keeps one
// ScriptBreakdown per script and level, from the source its server family supplies
// (breakdown/source.h). Its failures become notes of the breakdown; the run never sees them.
// Driver's thread only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "breakdown/classes.h"
#include "breakdown/source.h"
#include "loadtest/script_observer.h"

namespace qxbreakdown {

class Recorder : public qxloadtest::ScriptObserver {
 public:
  // Explains each script by what `source` reports (a family's, ServerFamily::breakdownSource).
  explicit Recorder(std::unique_ptr<Source> source);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void scriptReleasing(int level, int test) override;
  // Each worker's time is its own span in `workers` (loadtest/script_observer.h).
  void scriptEnded(int level, int test, const std::string& name,
                   const std::vector<qxloadtest::WorkerSpan>& workers) override;
  // The server stopped answering: the source's read or sampling waiting on it ends now, and it
  // asks nothing more; what is missing becomes a note. Safe from any thread.
  void serverStalled() override;

  // After the run: waits what the last script's counters need, then reads them. Call once.
  void finish();

  // One entry per script that ended, in the order they ended.
  const std::vector<ScriptBreakdown>& results() const { return results_; }

 private:
  std::unique_ptr<Source> source_;
  std::chrono::steady_clock::time_point released_;
  std::chrono::steady_clock::time_point lastEnded_;
  std::vector<ScriptBreakdown> results_;
};

}  // namespace qxbreakdown

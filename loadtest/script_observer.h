// What the driver tells a listener of the run (the run's time breakdown) about each script of
// each level: just before its workers are released, and once the last of them has ended, with
// each worker's own span. Called on the driver's thread; a listener keeps its own failures to
// itself (the calls must not throw) and must not slow the workers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qxloadtest {

// One worker's own time, read on the client: from its release (its start gate opened) to its
// script's reply, or to its failure. A worker that failed before its release never ran.
struct WorkerSpan {
  int client = 0;  // as in its label, "qxtest L3 S2 C<client>"
  std::chrono::steady_clock::time_point released{};
  std::chrono::steady_clock::time_point ended{};

  bool ran() const {
    return released != std::chrono::steady_clock::time_point{} && ended >= released;
  }
  std::chrono::nanoseconds length() const {
    return ran() ? ended - released : std::chrono::nanoseconds(0);
  }
};

class ScriptObserver {
 public:
  virtual ~ScriptObserver() = default;
  virtual void scriptReleasing(int level, int test) = 0;
  // `workers`: the script's workers' spans, client 1 first.
  virtual void scriptEnded(int level, int test, const std::string& name,
                           const std::vector<WorkerSpan>& workers) = 0;
  // The server stopped answering: stop waiting on it now, and from now on. The one call that
  // comes from another thread (the run's stall watch), at any time during the run; it must not
  // block.
  virtual void serverStalled() {}
};

}  // namespace qxloadtest

// A server family's source of the time breakdown: what the recorder asks of it when a script's
// workers are released, when the script ends, and when its counters have settled. Each family
// implements one in its folder (families/); the Recorder owns it and calls it on the driver's
// thread, but for abandon(). Its failures become notes of the breakdown, never exceptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "breakdown/classes.h"
#include "loadtest/script_observer.h"

namespace qxbreakdown {

// How often a sampling source samples: the bounds and the default of its period.
inline constexpr std::chrono::milliseconds kMinPeriod{10};
inline constexpr std::chrono::milliseconds kMaxPeriod{1000};
inline constexpr std::chrono::milliseconds kDefaultPeriod{20};

class Source {
 public:
  virtual ~Source() = default;

  // The workers of script `test` at load level `level` are about to be released.
  virtual void begin(int level, int test) = 0;
  // The script has ended: fills b's classes (and samples, notes). windowNs: from the release to
  // the last worker's end; `workers`: each worker's own span (loadtest/script_observer.h).
  virtual void end(ScriptBreakdown& b, std::uint64_t windowNs,
                   const std::vector<qxloadtest::WorkerSpan>& workers) = 0;
  // The counters of the script that ended last (b), read once the server has published them;
  // sinceEnd: how long ago it ended. A source without such counters does nothing.
  virtual void settle(ScriptBreakdown& /*b*/, std::chrono::steady_clock::duration /*sinceEnd*/) {}
  // The server stopped answering: a read of the source waiting on it ends now, and it asks
  // nothing more (what is missing becomes a note). The one call that may come from another thread
  // (the run's stall watch), at any time; it must not block. A source that never waits on the
  // server does nothing.
  virtual void abandon() {}
};

}  // namespace qxbreakdown

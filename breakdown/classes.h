// The classes a level's time is split into, and one script's breakdown at one level: how much
// of its workers' time fell in each class (samples or nanoseconds, as the family's source
// counts), the server's counter differences, and why a part is missing. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qxbreakdown {

enum class TimeClass { kCpu, kIo, kLock, kLwLock, kIpcTimeout, kClient, kOther };
inline constexpr std::size_t kClassCount = 7;
// "CPU", "I/O", "Lock", "LWLock", "IPC/Timeout", "Client", "Other".
const char* className(TimeClass c);

// Measured (a server that accounts its sessions' time): one worker's classes, which add up to its
// own span unless the server's time for it exceeded that span (the span is read on the client, the
// server's time on the server).
struct WorkerBreakdown {
  int client = 0;
  double spanNs = 0;
  std::array<double, kClassCount> amount{};  // nanoseconds

  double total() const;
};

struct ScriptBreakdown {
  int level = 0;
  int test = 0;
  std::string script;
  std::array<double, kClassCount> amount{};  // samples, or nanoseconds when measured
  std::int64_t samples = 0;                  // a sampling source: worker samples taken
  bool measured = false;                     // the server's own accounts, not samples
  std::map<std::string, double> counters;    // after minus before, by counter name
  std::vector<std::string> notes;            // "not available: ..." and faults, each once
  std::vector<WorkerBreakdown> workers;      // measured: each worker's own, client 1 first
  // The classes its source can put time in, in TimeClass order (a server's accounts may know no
  // LWLock and no IPC/Timeout); empty: every class.
  std::vector<TimeClass> reportable;

  double total() const;
  // Adds a note unless the same text is there already.
  void note(std::string text);
};

// The classes any of `results` can put time in, in TimeClass order; every class when none says.
std::vector<TimeClass> reportableClasses(const std::vector<ScriptBreakdown>& results);

// "L3 Disk Write: CPU 41% I/O 33% Lock 2% Client 9% Other 15% (612 samples)"; LWLock and
// IPC/Timeout appear (after Lock) only when not zero; "(measured)" when measured. With nothing
// sampled or measured: "L3 Disk Write: not available (REASON)".
std::string formatLine(const ScriptBreakdown& b);

// Each class's share of the total in per cent, by class name ("CPU", "I/O", ...); empty when
// nothing was sampled or measured.
std::map<std::string, double> sharesOf(const ScriptBreakdown& b);

// The counter differences as one line: "WAL bytes 81920, WAL syncs 12, ..." in name order,
// whole numbers.
std::string formatCounters(const ScriptBreakdown& b);

// The lines a script's breakdown is printed as: formatLine, each note indented under it (a line
// with nothing sampled carries the first note itself), then the counters indented.
std::vector<std::string> printedLines(const ScriptBreakdown& b);

}  // namespace qxbreakdown

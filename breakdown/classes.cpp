/*
 * Turns the per-class amounts of a breakdown into text and percentages. The total is the common
 * divisor, so samples and nanoseconds go through the same code, and a total of zero or less means
 * there is nothing to divide. The class names label the printed line and are also the keys of the
 * share map.
 */
#include "breakdown/classes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qxbreakdown {

const char* className(TimeClass c) {
  // Must stay in the order of TimeClass, whose value is the index. Kept shares are stored and
  // looked up by these texts, so a changed spelling leaves a kept share unfound and its amount
  // zero.
  static constexpr const char* kNames[kClassCount] = {"CPU",         "I/O",    "Lock", "LWLock",
                                                      "IPC/Timeout", "Client", "Other"};
  return kNames[static_cast<std::size_t>(c)];
}

double ScriptBreakdown::total() const {
  double sum = 0;
  for (double a : amount) sum += a;
  return sum;
}

double WorkerBreakdown::total() const {
  double sum = 0;
  for (double a : amount) sum += a;
  return sum;
}

// Keeps the order of first arrival, which matters because formatLine gives the first note as the
// reason when there is no total.
void ScriptBreakdown::note(std::string text) {
  if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.push_back(std::move(text));
}

std::string formatLine(const ScriptBreakdown& b) {
  std::string line = fmt::format("L{} {}:", b.level, b.script);
  const double total = b.total();
  if (total <= 0) {
    return line + " not available (" +
           (b.notes.empty() ? std::string("nothing was sampled") : b.notes.front()) + ")";
  }
  // Each share is rounded on its own, so the printed figures need not add up to 100: three equal
  // amounts print as 33% each.
  for (std::size_t i = 0; i < kClassCount; ++i) {
    const auto c = static_cast<TimeClass>(i);
    const bool optional = c == TimeClass::kLwLock || c == TimeClass::kIpcTimeout;
    if (optional && b.amount[i] == 0) continue;
    line += fmt::format(" {} {}%", className(c), std::lround(100 * b.amount[i] / total));
  }
  line += b.measured ? " (measured)" : fmt::format(" ({} samples)", b.samples);
  return line;
}

std::vector<TimeClass> reportableClasses(const std::vector<ScriptBreakdown>& results) {
  std::array<bool, kClassCount> any{};
  // Stays false when every list is empty, or there are no results at all, and then all the classes
  // are returned.
  bool told = false;
  for (const ScriptBreakdown& b : results) {
    for (TimeClass c : b.reportable) any[static_cast<std::size_t>(c)] = true;
    told |= !b.reportable.empty();
  }
  std::vector<TimeClass> out;
  for (std::size_t i = 0; i < kClassCount; ++i)
    if (any[i] || !told) out.push_back(static_cast<TimeClass>(i));
  return out;
}

std::map<std::string, double> sharesOf(const ScriptBreakdown& b) {
  std::map<std::string, double> shares;
  const double total = b.total();
  if (total <= 0) return shares;
  for (std::size_t i = 0; i < kClassCount; ++i)
    shares[className(static_cast<TimeClass>(i))] = 100 * b.amount[i] / total;
  return shares;
}

std::string formatCounters(const ScriptBreakdown& b) {
  std::string line;
  for (const auto& [name, value] : b.counters)
    line += fmt::format("{}{} {}", line.empty() ? "" : ", ", name, std::llround(value));
  return line;
}

std::vector<std::string> printedLines(const ScriptBreakdown& b) {
  std::vector<std::string> lines{formatLine(b)};
  // Without a total, formatLine has already used the first note, so the loop starts at the second;
  // with no notes it does not run.
  for (std::size_t i = b.total() > 0 ? 0 : 1; i < b.notes.size(); ++i)
    lines.push_back("  " + b.notes[i]);
  if (!b.counters.empty()) lines.push_back("  " + formatCounters(b));
  return lines;
}

}  // namespace qxbreakdown

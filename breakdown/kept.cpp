/*
 * Converts breakdowns to kept entries and back, with percentages in place of the raw amounts. The
 * workers' own figures and the reportable list are not carried over.
 */
#include "breakdown/kept.h"

namespace qxbreakdown {

std::vector<qxruns::TimeBreakdown> keptBreakdown(const std::vector<ScriptBreakdown>& results) {
  std::vector<qxruns::TimeBreakdown> out;
  out.reserve(results.size());
  for (const ScriptBreakdown& b : results)
    out.push_back(
        {b.level, b.test, b.script, sharesOf(b), b.samples, b.measured, b.counters, b.notes});
  return out;
}

ScriptBreakdown restoredBreakdown(const qxruns::TimeBreakdown& kept) {
  ScriptBreakdown b;
  b.level = kept.clients;
  b.test = kept.test;
  b.script = kept.name;
  // The restored amounts add up to about 100, so dividing by their total again gives the same
  // percentages. A class without a kept share stays at zero.
  for (std::size_t i = 0; i < kClassCount; ++i) {
    const auto share = kept.shares.find(className(static_cast<TimeClass>(i)));
    if (share != kept.shares.end()) b.amount[i] = share->second;
  }
  b.samples = kept.samples;
  b.measured = kept.measured;
  b.counters = kept.counters;
  b.notes = kept.notes;
  return b;
}

}  // namespace qxbreakdown

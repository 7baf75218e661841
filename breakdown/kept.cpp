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

}  // namespace qxbreakdown

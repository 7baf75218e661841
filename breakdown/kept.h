// A run's breakdown in the form the run store keeps it (runstore/run.h TimeBreakdown): what
// qxbench and the window both put into a kept run, so the two keep the same fields. Any thread.
#pragma once

#include <vector>

#include "breakdown/classes.h"
#include "runstore/run.h"

namespace qxbreakdown {

// One entry per script, in the order given: level, script, each class's share (sharesOf),
// samples, whether measured, the counter differences and the notes.
std::vector<qxruns::TimeBreakdown> keptBreakdown(const std::vector<ScriptBreakdown>& results);

// A kept entry back in the recorder's form, each class's amount its share in per cent: what
// formatLine and printedLines print of it is what the run printed.
ScriptBreakdown restoredBreakdown(const qxruns::TimeBreakdown& kept);

}  // namespace qxbreakdown

// qxdb's breakdown of one script: the difference of two ReadTimes readings, taken before the
// workers are released and after the last has ended, over the sessions labelled for the script.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "breakdown/classes.h"
#include "protocol/messages.h"

namespace qxbreakdown {

// Each worker's time is the script's wall time (windowNs, from the release to the last worker's
// end). Within it: Lock the table-lock waits, I/O the file writes and syncs, CPU the processor
// time of the rest of the server's busy time, Other what is left of busy time and the queued
// time, Client the worker's time that the server spent neither busy nor queued (the network,
// the client and, once the worker has ended, its wait for the others).
void addQxdbTimes(const std::vector<qxproto::SessionTimes>& before,
                  const std::vector<qxproto::SessionTimes>& after, std::uint64_t windowNs,
                  ScriptBreakdown& b);

}  // namespace qxbreakdown

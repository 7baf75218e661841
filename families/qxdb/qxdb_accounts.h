// qxdb's breakdown of one script: the difference of two ReadTimes readings, taken before the
// workers are released and after the last has ended, over the sessions labelled for the script.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "breakdown/classes.h"
#include "loadtest/script_observer.h"
#include "protocol/messages.h"

namespace qxbreakdown {

// Each worker's time is its own span (`workers`, read on the client: from its release to its
// reply). Within it: Lock the table-lock waits, I/O the file writes and syncs, CPU the processor
// time and the wait for a processor of the rest of the server's busy time, Other what is left
// of busy time and the queued time, Client the rest of the span, which the server spent neither
// busy nor queued for the worker (the network and the client). A worker's wait for the others after
// its own end is no part of it. With no spans given, every worker's span is the script's window
// (windowNs, from the release to the last worker's end). A labelled session of no worker that ran
// is left out; of two sessions with one worker's label (a session the pool kept from an earlier
// run), the busier counts.
// The classes qxdb's accounts put time in: CPU, I/O, Lock, Client, Other.
std::vector<TimeClass> accountClasses();

void addQxdbTimes(const std::vector<qxproto::SessionTimes>& before,
                  const std::vector<qxproto::SessionTimes>& after,
                  const std::vector<qxloadtest::WorkerSpan>& workers, std::uint64_t windowNs,
                  ScriptBreakdown& b);

}  // namespace qxbreakdown

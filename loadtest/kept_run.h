// What a finished run of the driver keeps in the run store: the records, durations and script
// names the driver holds, its outcome, and the machine the tool ran on. The runner (the window or
// qxbench) fills in where it ran. Main thread, after Test1Click has returned or thrown.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client/cluster_node.h"
#include "client/tls.h"
#include "loadtest/driver.h"
#include "runstore/run.h"
#include "scripts/catalogue.h"

namespace qxloadtest {

// The report's name of an outcome: "completed", "declined", "aborted", "stopped_on_errors".
const char* outcomeName(RunOutcome outcome);

// Fills `run` from `driver`'s last run: N, the work divisor, records, durations, script names (of
// `scripts`, the run's catalogue), the score the driver drew, the stall if there was one, the
// client machine and the tool's version. `run.outcome` and `run.failure` are the caller's.
void keepDriverRun(qxruns::Run& run, TestDriver& driver,
                   const std::vector<qxscripts::Script>& scripts);

// The run's TLS record: the mode `settings` asked for and what the connections of `tally` got
// (encrypted only when every one was, and at least one was made).
qxruns::TlsRecord keptTls(const qxclient::TlsSettings& settings,
                          const qxclient::TlsTally::Summary& tally);

// The run's record of the cluster it spread its workers over: the size the first node saw at
// Connect and each node as Connect found it (`nodes`, the first first), with when the run lost it
// (`lost`, per node in the same order: nullopt while it served). Empty `nodes`: no cluster.
qxruns::Cluster keptCluster(
    const std::vector<qxclient::ClusterNode>& nodes,
    const std::vector<std::optional<std::chrono::system_clock::time_point>>& lost);

}  // namespace qxloadtest

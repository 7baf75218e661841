// A finished run as the run store keeps it, from what the driver holds.
#include "loadtest/kept_run.h"

#include "scripts/catalogue.h"
#include "version/version_record.h"

namespace qxloadtest {

// Copies what a finished run left in the driver, and the TLS and cluster facts passed in, into the
// run store's own records. The functions share no state, and each fills a separate part.
// keepDriverRun reads the results of the last Test1Click, so it has to run before the next one
// clears them.
const char* outcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kCompleted:
      return "completed";
    case RunOutcome::kDeclined:
      return "declined";
    case RunOutcome::kAborted:
      return "aborted";
    case RunOutcome::kStoppedOnErrors:
      return "stopped_on_errors";
  }
  // Reached only by a value outside the four enumerators, since each of those returns above.
  return "failed";
}

void keepDriverRun(qxruns::Run& run, TestDriver& driver,
                   const std::vector<qxscripts::Script>& scripts) {
  run.clients = driver.clients();
  // Full work is kept as 0: a divisor of 1 or less gives 0, while 20 stays 20.
  run.workDivisor = driver.workDivisor() > 1 ? static_cast<int>(driver.workDivisor()) : 0;
  run.records = driver.FClients().snapshot();
  run.durations.clear();
  for (const auto& d : driver.durations()) run.durations.push_back({d.clients, d.seconds});
  run.scriptNames.clear();
  for (const auto& s : scripts) run.scriptNames.push_back(s.name);
  run.scoreLabel = driver.drawnScore();
  // Cleared first, so that a reused `run` cannot carry an earlier stall into a run that had none.
  run.stalledUtc.clear();
  run.stallSilenceMs = 0;
  if (const std::optional<Stall>& stall = driver.stall()) {
    run.stalledUtc = qxruns::utcText(stall->at);
    run.stallSilenceMs = stall->silence.count();
  }
  qxruns::describeThisMachine(run);
  try {
    run.toolVersion = qxversion::ownVersionText();
  } catch (const std::exception&) {
    // A program without its version record still keeps its run, without a version.
  }
}

qxruns::TlsRecord keptTls(const qxclient::TlsSettings& settings,
                          const qxclient::TlsTally::Summary& tally) {
  // The set iterates in sorted order, so the same names give the same text whatever order they
  // were met in.
  auto joined = [](const std::set<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  // An empty tally has 0 == 0, so the count test is what keeps it from being recorded as
  // encrypted.
  return qxruns::TlsRecord{qxclient::tlsModeName(settings.mode),
                           tally.connections > 0 && tally.encrypted == tally.connections,
                           joined(tally.protocols), joined(tally.ciphers)};
}

qxruns::Cluster keptCluster(
    const std::vector<qxclient::ClusterNode>& nodes,
    const std::vector<std::optional<std::chrono::system_clock::time_point>>& lost) {
  qxruns::Cluster cluster;
  if (nodes.empty()) return cluster;
  cluster.size = nodes.front().state.clusterSize;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // The bounds test comes first: nodes past the end of a shorter `lost` count as still serving.
    const bool gone = i < lost.size() && lost[i].has_value();
    cluster.nodes.push_back({nodes[i].address, nodes[i].version, nodes[i].state.state,
                             gone ? qxruns::utcText(*lost[i]) : ""});
  }
  return cluster;
}

}  // namespace qxloadtest

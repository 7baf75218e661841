// A kept run: everything one run of the plan produced and where it was made, as the run store
// and the JSON report (docs/report.md) both hold it. Plain data, safe to copy between threads.
// Never holds the password.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scoring/tclient.h"

namespace qxruns {

using qxscoring::TClient;

// A completed load level's duration, in whole seconds.
struct Duration {
  int clients = 0;
  std::int64_t seconds = 0;
};

// Where one script's time went at one level (breakdown/, docs/report.md "breakdown"): each
// class's share in per cent, sampled (samples > 0) or measured by the server, the server's
// counter differences, and what kept a part from being taken.
struct TimeBreakdown {
  int clients = 0;
  int test = 0;
  std::string name;
  std::map<std::string, double> shares;  // class name ("CPU", "I/O", ...) -> per cent
  std::int64_t samples = 0;
  bool measured = false;
  std::map<std::string, double> counters;
  std::vector<std::string> notes;
};

// How the run's server connections were secured (docs/report.md, "tls").
struct TlsRecord {
  std::string mode;        // asked for: "disable", "prefer", "require", "verify-ca", "verify-full"
  bool encrypted = false;  // every server connection the run opened was encrypted
  std::string protocol;    // the encrypted connections' TLS versions ("TLSv1.3"), ", " between
  std::string cipher;      // their ciphers, likewise
};

// What the connections got, without the mode: "TLSv1.3 TLS_AES_256_GCM_SHA384", "not encrypted",
// or "partly encrypted: TLSv1.3 ..." when only some were. Runs that differ in it differ in cost.
std::string tlsConnectionText(const TlsRecord& tls);

// A cluster's node as the run found it at Connect, and when the run lost it.
struct ClusterNode {
  std::string address;  // "host:port", as the operator gave it
  std::string version;  // the server's name and version
  std::string state;    // its state in the cluster at Connect ("Primary Synced")
  std::string lostUtc;  // when its workers lost their connections ("2026-...Z"); empty: never
  bool operator==(const ClusterNode&) const = default;
};

// The cluster a run spread its workers over: none (size 0) on one server outside a cluster.
struct Cluster {
  int size = 0;                    // the members the first node saw at Connect
  std::vector<ClusterNode> nodes;  // the nodes given, the first first
  bool operator==(const Cluster&) const = default;
};

struct Run {
  std::string serverType = "qxdb";  // as the "Server Type" list names it: "qxdb", "PostgreSQL"
  std::string host;
  int port = 0;
  std::string alias;
  int clients = 0;      // N, the plan's last level
  std::string outcome;  // "completed", "aborted", "stopped_on_errors", "failed"
  std::string failure;  // the exception's text of a failed run
  // When the run's stall watch found that the server had stopped answering (UTC, as startedUtc),
  // and how long it had been silent by then; empty and 0 when it never did.
  std::string stalledUtc;
  std::int64_t stallSilenceMs = 0;
  std::string serverName;
  std::string serverVersion;     // the server's own version string; empty when it reports none
  std::optional<TlsRecord> tls;  // none in a run kept before TLS was recorded
  int workDivisor = 0;           // the scripts' loops divided by it; 0 when none applies
  std::string startedUtc;        // "2026-12-17T14:05:09.123Z"
  std::string endedUtc;
  std::string toolVersion;  // "1.0.0.20"
  std::string clientHost;   // the machine the tool ran on
  int clientCores = 0;
  std::string clientKernel;
  std::string series;   // shared by the repeats of one --repeat; empty for a single run
  int repeatIndex = 0;  // 1..repeats within its series; 0 for a single run
  std::vector<std::string> scriptNames;  // legend of script k is scriptNames[k - 1]
  std::vector<TClient> records;          // registry order
  std::vector<Duration> durations;       // completed levels
  std::string scoreLabel;                // the overall score as the label shows it
  std::vector<TimeBreakdown> breakdown;  // per level and script, in the order they ended
  Cluster cluster;                       // the nodes of a cluster run, their states and losses
};

// Statistics of one level's script over the records that carry no error.
struct ResultStats {
  int count = 0;
  double avg = 0, min = 0, max = 0, p50 = 0, p95 = 0;
};

// Statistics of `values` (nearest-rank percentiles); all zero for an empty set.
ResultStats statsOf(std::vector<double> values);

// (level, script number) -> statistics, for every group the records hold.
using LevelStats = std::map<std::pair<int, int>, ResultStats>;
LevelStats levelStats(const Run& run);

// One score per level whose first two scripts both ran completely, as the Scores page: level ->
// score.
std::map<int, int> levelScores(const Run& run);

// The overall score as a number, when the label holds a whole number.
bool overallScore(const Run& run, long long& score);

// The name of script `test`, or "" when the run does not name it.
std::string scriptName(const Run& run, int test);

// The cluster as lines for a terminal ("Cluster: 3 nodes", then one line per node with its
// version, state and loss, and "Quorum lost at ..." when every node was lost); none for a run
// outside a cluster. Texts as the servers gave them:
// the caller makes them printable.
std::vector<std::string> clusterLines(const Cluster& cluster);

// Fills in the client machine (host name, cores, kernel release).
void describeThisMachine(Run& run);

// The current time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utcNow();
// `at` in the same form.
std::string utcText(std::chrono::system_clock::time_point at);

}  // namespace qxruns

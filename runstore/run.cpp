// The figures a kept run derives from its records, and where and when it was made.
#include "runstore/run.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <numeric>
#include <thread>

#include "scoring/draw_chart.h"

namespace qxruns {
namespace {

double nearestRank(const std::vector<double>& sorted, double percent) {
  const auto n = static_cast<double>(sorted.size());
  auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * n));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace

std::string tlsConnectionText(const TlsRecord& tls) {
  std::string what = tls.protocol;
  if (!tls.cipher.empty()) what += (what.empty() ? "" : " ") + tls.cipher;
  if (tls.encrypted) return what.empty() ? "encrypted" : what;
  return what.empty() ? "not encrypted" : "partly encrypted: " + what;
}

ResultStats statsOf(std::vector<double> values) {
  ResultStats s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.count = static_cast<int>(values.size());
  s.avg = std::accumulate(values.begin(), values.end(), 0.0) / values.size();
  s.min = values.front();
  s.max = values.back();
  s.p50 = nearestRank(values, 50);
  s.p95 = nearestRank(values, 95);
  return s;
}

// Statistics leave out records that carry an error: a failed worker has no result, only the 0
// it started with. A group whose every worker failed still gets its (empty) statistics.
LevelStats levelStats(const Run& run) {
  std::map<std::pair<int, int>, std::vector<double>> results;
  for (const auto& r : run.records) {
    auto& values = results[{r.Pass, r.Test}];
    if (r.Error.empty()) values.push_back(static_cast<double>(r.Time));
  }
  LevelStats out;
  for (auto& [key, values] : results) out[key] = statsOf(std::move(values));
  return out;
}

// The averages behind a score use every record of the group, a failed one's 0 included, as the
// chart's do.
std::map<int, int> levelScores(const Run& run) {
  std::map<std::pair<int, int>, std::pair<long double, int>> sums;
  for (const auto& r : run.records) {
    auto& sum = sums[{r.Pass, r.Test}];
    sum.first += r.Time;
    sum.second += 1;
  }
  std::map<int, int> scores;
  for (const auto& [key, sum] : sums) {
    const auto [level, test] = key;
    if (test != 1) continue;
    const auto disk = sums.find({level, 2});
    if (sum.second != level || disk == sums.end() || disk->second.second != level) continue;
    scores[level] = qxscoring::scoreOf(sum.first / level, disk->second.first / level);
  }
  return scores;
}

bool overallScore(const Run& run, long long& score) {
  const std::string& label = run.scoreLabel;
  const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), score);
  return !label.empty() && ec == std::errc() && end == label.data() + label.size();
}

std::string scriptName(const Run& run, int test) {
  return test >= 1 && test <= static_cast<int>(run.scriptNames.size()) ? run.scriptNames[test - 1]
                                                                       : "";
}

void describeThisMachine(Run& run) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0) run.clientHost = host;
  run.clientCores = static_cast<int>(std::thread::hardware_concurrency());
  struct utsname u {};
  if (::uname(&u) == 0) run.clientKernel = u.release;
}

std::string utcNow() {
  return utcText(std::chrono::system_clock::now());
}

std::string utcText(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms));
  return out;
}

std::vector<std::string> clusterLines(const Cluster& cluster) {
  std::vector<std::string> out;
  if (cluster.nodes.empty()) return out;
  // The size is what the first node saw; 0 when its kind of server does not say.
  out.push_back("Cluster: " +
                (cluster.size > 0 ? "size " + std::to_string(cluster.size) + ", " : std::string()) +
                std::to_string(cluster.nodes.size()) + " nodes given");
  for (const ClusterNode& n : cluster.nodes) {
    std::string line = "  Node " + n.address + ": " + n.version + ", " + n.state;
    if (!n.lostUtc.empty()) line += ", lost at " + n.lostUtc;
    out.push_back(std::move(line));
  }
  // Every node lost: none was left in a primary component, whatever took the last one (killed,
  // or left without quorum when the others went). The times are UTC texts of one form: the
  // greatest is the latest.
  std::string last;
  for (const ClusterNode& n : cluster.nodes) {
    if (n.lostUtc.empty()) return out;
    last = std::max(last, n.lostUtc);
  }
  out.push_back("  Quorum lost at " + last + ": no node given was left to serve");
  return out;
}

}  // namespace qxruns

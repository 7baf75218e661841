// Report rendering. Statistics leave out records that carry an error: a failed worker has no
// result, only the 0 it started with.
#include "tools/qxbench_report.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <numeric>

#include "scoring/draw_chart.h"

namespace qxbench {
namespace {

std::string number(double v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }

double nearestRank(const std::vector<double>& sorted, double percent) {
  const auto n = static_cast<double>(sorted.size());
  auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * n));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace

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

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string renderReport(const ReportInput& in) {
  std::string o = "{\n";
  o += fmt::format("  \"server_type\": {},\n", jsonString(in.serverType));
  o += fmt::format("  \"host\": {},\n  \"port\": {},\n  \"alias\": {},\n  \"clients\": {},\n",
                   jsonString(in.host), in.port, jsonString(in.alias), in.clients);
  o += fmt::format("  \"outcome\": {},\n", jsonString(in.outcome));
  if (!in.failure.empty()) o += fmt::format("  \"failure\": {},\n", jsonString(in.failure));

  o += "  \"records\": [";
  for (std::size_t i = 0; i < in.records.size(); ++i) {
    const auto& r = in.records[i];
    o += fmt::format(
        "{}\n    {{\"Host\": {}, \"Time\": {}, \"Pass\": {}, \"Thread\": {}, \"Test\": {}, "
        "\"Error\": {}}}",
        i ? "," : "", jsonString(r.Host), number(static_cast<double>(r.Time)), r.Pass, r.Thread,
        r.Test, jsonString(r.Error));
  }
  o += in.records.empty() ? "],\n" : "\n  ],\n";

  o += "  \"durations\": [";
  for (std::size_t i = 0; i < in.durations.size(); ++i) {
    o += fmt::format("{}\n    {{\"clients\": {}, \"seconds\": {}}}", i ? "," : "",
                     in.durations[i].clients, in.durations[i].seconds);
  }
  o += in.durations.empty() ? "],\n" : "\n  ],\n";

  // Groups by (level, script), in record order; averages for the score use every record, as the
  // chart does.
  std::map<std::pair<int, int>, std::vector<double>> results;
  std::map<std::pair<int, int>, std::pair<long double, int>> sums;
  for (const auto& r : in.records) {
    auto& sum = sums[{r.Pass, r.Test}];
    sum.first += r.Time;
    sum.second += 1;
    auto& values = results[{r.Pass, r.Test}];
    if (r.Error.empty()) values.push_back(static_cast<double>(r.Time));
  }
  o += "  \"levels\": [";
  int lastLevel = 0;
  bool firstScript = true;
  for (const auto& [key, values] : results) {
    const auto [level, test] = key;
    if (level != lastLevel) {
      o += fmt::format("{}\n    {{\"clients\": {}, \"scripts\": [", lastLevel ? "]}," : "", level);
      lastLevel = level;
      firstScript = true;
    }
    const ResultStats s = statsOf(values);
    const std::string name =
        test >= 1 && test <= static_cast<int>(in.scriptNames.size()) ? in.scriptNames[test - 1] : "";
    o += fmt::format(
        "{}\n      {{\"test\": {}, \"name\": {}, \"count\": {}, \"avg\": {}, \"min\": {}, "
        "\"max\": {}, \"p50\": {}, \"p95\": {}}}",
        firstScript ? "" : ",", test, jsonString(name), s.count, number(s.avg), number(s.min),
        number(s.max), number(s.p50), number(s.p95));
    firstScript = false;
  }
  o += lastLevel ? "]}\n  ],\n" : "],\n";

  // One score per level whose first two scripts both ran completely (as the Scores page).
  o += "  \"scores\": [";
  bool firstScore = true;
  for (const auto& [key, sum] : sums) {
    const auto [level, test] = key;
    if (test != 1) continue;
    const auto disk = sums.find({level, 2});
    if (sum.second != level || disk == sums.end() || disk->second.second != level) continue;
    const int score = qxscoring::scoreOf(sum.first / level, disk->second.first / level);
    o += fmt::format("{}\n    {{\"clients\": {}, \"score\": {}}}", firstScore ? "" : ",", level,
                     score);
    firstScore = false;
  }
  o += firstScore ? "],\n" : "\n  ],\n";
  o += fmt::format("  \"score\": {}\n}}\n", in.scoreLabel.empty() ? "null" : in.scoreLabel);
  return o;
}

}  // namespace qxbench

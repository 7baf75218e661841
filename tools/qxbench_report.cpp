// Report rendering. The document is built as a nlohmann-json tree; its strings, keys and whole
// numbers are written by nlohmann's serializer, so no text a server sends can break the report, and
// only the line layout and the double format are ours. Statistics leave out records that carry an
// error: a failed worker has no result, only the 0 it started with.
#include "tools/qxbench_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>

#include "scoring/draw_chart.h"

namespace qxbench {
namespace {

// Members keep the order they are added in: scripts read the fields in that order.
using Json = nlohmann::ordered_json;

// Shortest text that reads back as the same double ("10", not nlohmann's "10.0"): the report's
// number format since its first version. JSON has no NaN or infinity.
std::string number(double v) {
  return std::isfinite(v) ? fmt::format("{}", v) : "null";
}

std::string scalar(const Json& v) {
  if (v.is_number_float()) return number(v.get<double>());
  // ensure_ascii off keeps valid UTF-8 readable; replace is the ill-formed rule of jsonString.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One value on one line, except that each element of an array gets a line of its own, two
// columns deeper than `indent`, with the closing bracket right after the last one.
void writeInline(std::string& o, const Json& v, int indent) {
  if (v.is_object()) {
    o += '{';
    bool first = true;
    for (const auto& member : v.items()) {
      if (!first) o += ", ";
      first = false;
      o += scalar(Json(member.key()));
      o += ": ";
      writeInline(o, member.value(), indent);
    }
    o += '}';
  } else if (v.is_array()) {
    o += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) o += ',';
      o += '\n';
      o.append(static_cast<std::size_t>(indent) + 2, ' ');
      writeInline(o, v[i], indent + 2);
    }
    o += ']';
  } else {
    o += scalar(v);
  }
}

// nlohmann's dump puts either everything or every value on a line of its own; the report keeps
// one member of the top object, and one record, per line, which line-oriented scripts rely on.
std::string layout(const Json& doc) {
  std::string o = "{";
  bool first = true;
  for (const auto& member : doc.items()) {
    o += first ? "\n  " : ",\n  ";
    first = false;
    o += scalar(Json(member.key()));
    o += ": ";
    const Json& v = member.value();
    if (v.is_array() && !v.empty()) {
      o += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        o += i ? ",\n    " : "\n    ";
        writeInline(o, v[i], 4);
      }
      o += "\n  ]";
    } else {
      writeInline(o, v, 2);
    }
  }
  o += "\n}\n";
  return o;
}

// The label shows the overall score as a whole number; anything else is kept as text.
Json scoreValue(const std::string& label) {
  if (label.empty()) return nullptr;
  long long value = 0;
  const auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), value);
  if (ec == std::errc() && end == label.data() + label.size()) return value;
  return label;
}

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
  return scalar(Json(text));
}

std::string renderReport(const ReportInput& in) {
  Json doc = Json::object();
  doc["server_type"] = in.serverType;
  doc["host"] = in.host;
  doc["port"] = in.port;
  doc["alias"] = in.alias;
  doc["clients"] = in.clients;
  doc["outcome"] = in.outcome;
  if (!in.failure.empty()) doc["failure"] = in.failure;

  // Arrays are built apart and moved in: the ordered object keeps its members in a vector, so a
  // reference into it would not survive the next member.
  Json records = Json::array();
  for (const auto& r : in.records) {
    records.push_back({{"Host", r.Host},
                       {"Time", static_cast<double>(r.Time)},
                       {"Pass", r.Pass},
                       {"Thread", r.Thread},
                       {"Test", r.Test},
                       {"Error", r.Error}});
  }
  doc["records"] = std::move(records);

  Json durations = Json::array();
  for (const auto& d : in.durations) {
    durations.push_back({{"clients", d.clients}, {"seconds", d.seconds}});
  }
  doc["durations"] = std::move(durations);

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
  Json levels = Json::array();
  for (const auto& [key, values] : results) {
    const auto [level, test] = key;
    if (levels.empty() || levels.back()["clients"] != level) {
      levels.push_back({{"clients", level}, {"scripts", Json::array()}});
    }
    const ResultStats s = statsOf(values);
    const std::string name = test >= 1 && test <= static_cast<int>(in.scriptNames.size())
                                 ? in.scriptNames[test - 1]
                                 : "";
    Json& scripts = levels.back()["scripts"];
    scripts.push_back({{"test", test},
                       {"name", name},
                       {"count", s.count},
                       {"avg", s.avg},
                       {"min", s.min},
                       {"max", s.max},
                       {"p50", s.p50},
                       {"p95", s.p95}});
  }
  doc["levels"] = std::move(levels);

  // One score per level whose first two scripts both ran completely (as the Scores page).
  Json scores = Json::array();
  for (const auto& [key, sum] : sums) {
    const auto [level, test] = key;
    if (test != 1) continue;
    const auto disk = sums.find({level, 2});
    if (sum.second != level || disk == sums.end() || disk->second.second != level) continue;
    const int score = qxscoring::scoreOf(sum.first / level, disk->second.first / level);
    scores.push_back({{"clients", level}, {"score", score}});
  }
  doc["scores"] = std::move(scores);
  doc["score"] = scoreValue(in.scoreLabel);
  return layout(doc);
}

}  // namespace qxbench

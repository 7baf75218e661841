// The comparison of two sides. The noise rule: with repeats on the base side the band is the
// base repeats' range; with repeats only on the new side it is the base value widened by the
// new repeats' spread around their median; with one run on each side there is no band and the
// threshold alone decides. Slower means the new median is above the band's top by more than the
// threshold, faster that it is below the band's bottom by more than the threshold.
#include "runstore/compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace qxruns {
namespace {

// Per (level, script), the average of each run of a side, in run order.
std::map<std::pair<int, int>, std::vector<double>> averagesBySide(const std::vector<Run>& runs) {
  std::map<std::pair<int, int>, std::vector<double>> out;
  for (const Run& run : runs) {
    for (const auto& [key, stats] : levelStats(run)) out[key].push_back(stats.avg);
  }
  return out;
}

std::optional<double> medianScore(const std::vector<Run>& runs) {
  std::vector<double> scores;
  for (const Run& run : runs) {
    long long score = 0;
    if (overallScore(run, score)) scores.push_back(static_cast<double>(score));
  }
  if (scores.empty()) return std::nullopt;
  return median(std::move(scores));
}

void warnIfDifferent(Comparison& c, const char* what, const std::string& a, const std::string& b) {
  if (a != b) {
    c.warnings.push_back(fmt::format("the runs were made with different {} ({} and {})", what,
                                     printable(a.empty() ? "none" : a),
                                     printable(b.empty() ? "none" : b)));
  }
}

std::string divisorText(int divisor) {
  return divisor > 0 ? std::to_string(divisor) : "";
}

std::string percent(double pct) {
  return fmt::format("{:+.1f} %", pct);
}

}  // namespace

const char* verdictText(Verdict v) {
  switch (v) {
    case Verdict::kFaster:
      return "faster";
    case Verdict::kSlower:
      return "slower";
    case Verdict::kWithinNoise:
      break;
  }
  return "within noise";
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Comparison compareRuns(const std::vector<Run>& base, const std::vector<Run>& now,
                       double thresholdPct) {
  Comparison c;
  c.thresholdPct = thresholdPct;
  c.noiseBand = base.size() > 1 || now.size() > 1;
  if (!base.empty() && !now.empty()) {
    const Run& a = base.front();
    const Run& b = now.front();
    warnIfDifferent(c, "server types", a.serverType, b.serverType);
    warnIfDifferent(c, "hosts", fmt::format("{}:{}", a.host, a.port),
                    fmt::format("{}:{}", b.host, b.port));
    warnIfDifferent(c, "server versions", a.serverVersion, b.serverVersion);
    warnIfDifferent(c, "tool versions", a.toolVersion, b.toolVersion);
    warnIfDifferent(c, "work divisors", divisorText(a.workDivisor), divisorText(b.workDivisor));
  }

  const auto baseAverages = averagesBySide(base);
  const auto newAverages = averagesBySide(now);
  std::set<int> baseLevels, newLevels;
  for (const auto& [key, v] : baseAverages) baseLevels.insert(key.first);
  for (const auto& [key, v] : newAverages) newLevels.insert(key.first);
  for (int level : baseLevels) {
    if (!newLevels.count(level)) c.onlyBase.push_back(level);
  }
  for (int level : newLevels) {
    if (!baseLevels.count(level)) c.onlyNew.push_back(level);
  }

  const double t = thresholdPct / 100.0;
  for (const auto& [key, baseValues] : baseAverages) {
    const auto found = newAverages.find(key);
    if (found == newAverages.end()) continue;
    const std::vector<double>& newValues = found->second;
    CompareRow row;
    row.level = key.first;
    row.test = key.second;
    row.name = scriptName(base.front(), row.test);
    row.base = median(baseValues);
    row.now = median(newValues);
    if (row.base != 0) row.changePct = (row.now - row.base) / row.base * 100.0;

    double low = row.base, high = row.base;
    if (baseValues.size() > 1) {
      low = *std::min_element(baseValues.begin(), baseValues.end());
      high = *std::max_element(baseValues.begin(), baseValues.end());
    } else if (newValues.size() > 1 && row.now > 0) {
      low = row.base * *std::min_element(newValues.begin(), newValues.end()) / row.now;
      high = row.base * *std::max_element(newValues.begin(), newValues.end()) / row.now;
    }
    if (row.now > high * (1 + t) && row.now > high) {
      row.verdict = Verdict::kSlower;
      c.regression = true;
    } else if (row.now < low * (1 - t)) {
      row.verdict = Verdict::kFaster;
    }
    c.rows.push_back(std::move(row));
  }
  c.baseScore = medianScore(base);
  c.newScore = medianScore(now);
  return c;
}

std::string describeRun(const Run& run) {
  return fmt::format("{} {}:{}, alias {}, N={}, {}, started {}", printable(run.serverType),
                     printable(run.host), run.port, printable(run.alias), run.clients,
                     printable(run.outcome), printable(run.startedUtc));
}

std::string formatComparison(const Comparison& c, const std::string& baseName,
                             const std::string& newName) {
  std::string out;
  out += "Base: " + baseName + "\n";
  out += "New:  " + newName + "\n";
  for (const std::string& w : c.warnings) out += "Warning: " + w + "; compared all the same\n";
  if (c.noiseBand) {
    out += fmt::format(
        "Noise band from the repeats; medians compared, threshold {:g} % beyond the band\n",
        c.thresholdPct);
  } else {
    out += fmt::format(
        "No noise band measured (one run on each side): the threshold alone decides ({:g} %)\n",
        c.thresholdPct);
  }
  out += fmt::format("{:>7}  {:<16} {:>14} {:>14} {:>10}  {}\n", "Clients", "Script", "Base", "New",
                     "Change", "Verdict");
  for (const CompareRow& r : c.rows) {
    out += fmt::format("{:>7}  {:<16} {:>14.6f} {:>14.6f} {:>10}  {}\n", r.level, printable(r.name),
                       r.base, r.now, r.changePct ? percent(*r.changePct) : "n/a",
                       verdictText(r.verdict));
  }
  auto levels = [](const std::vector<int>& v) {
    std::string s;
    for (int level : v) s += (s.empty() ? "" : ", ") + std::to_string(level);
    return s;
  };
  if (!c.onlyBase.empty()) out += "Levels only the base ran: " + levels(c.onlyBase) + "\n";
  if (!c.onlyNew.empty()) out += "Levels only the new run ran: " + levels(c.onlyNew) + "\n";
  auto score = [](const std::optional<double>& s) {
    return s ? fmt::format("{:g}", *s) : std::string("none");
  };
  out += "Overall score: base " + score(c.baseScore) + ", new " + score(c.newScore);
  if (c.baseScore && c.newScore && *c.baseScore != 0) {
    out += " (" + percent((*c.newScore - *c.baseScore) / *c.baseScore * 100.0) + ")";
  }
  out += "\n";
  out += c.regression ? "Result: slower beyond the threshold\n" : "Result: no level is slower\n";
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    const auto u = static_cast<unsigned char>(ch);
    // C1 controls too (U+0080..U+009F, and such a byte outside a UTF-8 sequence): a terminal may
    // take U+009B as the start of an escape sequence.
    const bool c1Char = u == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    const bool c1Byte =
        u >= 0x80 && u <= 0x9F && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80);
    if (c1Char) {
      out += fmt::format("\\x{:02x}\\x{:02x}", u, static_cast<unsigned char>(text[++i]));
    } else if (u < 0x20 || u == 0x7f || c1Byte) {
      out += fmt::format("\\x{:02x}", u);
    } else if (ch == '\\') {
      out += "\\\\";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace qxruns

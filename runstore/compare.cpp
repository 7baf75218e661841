// The comparison of two sides. With repeats on both sides: the exact bootstrap distribution of
// the difference of the medians, one two-sided interval per row whose level Holm's step-down
// sets (the row with the smallest p-value at 1 - 5 %/m, the next at 1 - 5 %/(m-1), ..., every row
// from the first one not decided on at that one's level), and a verdict only when the whole
// interval lies beyond the threshold (or the floor). With one run on a side, the noise band: the
// base repeats' range, or the base widened by the new repeats' spread, or none at all, and the
// new median beyond it by more than the threshold.
#include "runstore/compare.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "runstore/median_bootstrap.h"
#include "runstore/printable.h"

namespace qxruns {
namespace {

// Per (level, script), the average of each run of a side, in run order.
std::map<std::pair<int, int>, std::vector<double>> averagesBySide(const std::vector<Run>& runs) {
  std::map<std::pair<int, int>, std::vector<double>> out;
  for (const Run& run : runs) {
    // A run without a given level and script adds nothing to that list, so a list can be shorter
    // than the number of runs, but no list is ever empty. The ordered map also sets the order of
    // the report: by level, then by script.
    for (const auto& [key, stats] : levelStats(run)) out[key].push_back(stats.avg);
  }
  return out;
}

// Runs without an overall score are left out and not counted as zero, which would pull the median
// down. With no score at all the result is empty, and the report prints "none".
std::optional<double> medianScore(const std::vector<Run>& runs) {
  std::vector<double> scores;
  for (const Run& run : runs) {
    long long score = 0;
    if (overallScore(run, score)) scores.push_back(static_cast<double>(score));
  }
  if (scores.empty()) return std::nullopt;
  return median(std::move(scores));
}

// Compares the raw texts and cleans them only for display. An empty text is shown as "none", so ""
// against "4" ends in "(none and 4)".
void warnIfDifferent(Comparison& c, const char* what, const std::string& a, const std::string& b) {
  if (a != b) {
    c.warnings.push_back(fmt::format("the runs were made with different {} ({} and {})", what,
                                     printable(a.empty() ? "none" : a),
                                     printable(b.empty() ? "none" : b)));
  }
}

// Zero and negative divisors all become the empty text, so they count as equal to each other and
// appear as "none" in a warning.
std::string divisorText(int divisor) {
  return divisor > 0 ? std::to_string(divisor) : "";
}

std::string percent(double pct) {
  return fmt::format("{:+.1f} %", pct);
}

// The margin a difference must pass: the threshold's share of the base median, or the floor.
double marginOf(const CompareRow& row, double t) {
  // Relies on changePct being set already: its presence marks a base at or above the floor. With t
  // = 0.05 a base of 2.0 gives a margin of 0.1, in the row's own unit.
  return row.changePct ? t * row.base : row.floor;
}

// Today's rule, for a row with one run on a side.
void decideByBand(CompareRow& row, const std::vector<double>& baseValues,
                  const std::vector<double>& newValues, double t) {
  row.rule = Rule::kBand;
  // With one run on each side the band stays a single point, the base itself, and the threshold or
  // floor alone decides.
  double low = row.base, high = row.base;
  if (baseValues.size() > 1) {
    low = *std::min_element(baseValues.begin(), baseValues.end());
    high = *std::max_element(baseValues.begin(), baseValues.end());
  } else if (newValues.size() > 1 && row.now > 0) {
    // Carries the relative spread of the new runs over to the base. New values 3.6, 4.0 and 4.4
    // with a base of 2.0 give a band of 1.8 to 2.2. The check that row.now is positive keeps the
    // division valid.
    low = row.base * *std::min_element(newValues.begin(), newValues.end()) / row.now;
    high = row.base * *std::max_element(newValues.begin(), newValues.end()) / row.now;
  }
  row.bandLow = low;
  row.bandHigh = high;
  // Below the floor the margin is added to the band, otherwise it scales the band's edges: with t
  // = 0.05 a band of 1.8 to 2.2 calls the row slower above 2.31 and faster below 1.71. A median
  // between those limits leaves the verdict as it was. The extra comparison with `high` keeps a
  // value within the band from counting as slower when the threshold is negative.
  if (!row.changePct) {  // a base below the floor: the floor is the margin, not a per cent
    if (row.now > high + row.floor) row.verdict = Verdict::kSlower;
    if (row.now < low - row.floor) row.verdict = Verdict::kFaster;
  } else if (row.now > high * (1 + t) && row.now > high) {
    row.verdict = Verdict::kSlower;
  } else if (row.now < low * (1 - t)) {
    row.verdict = Verdict::kFaster;
  }
}

struct Pending {
  // An index and not a pointer, because the vector of rows is still growing while these entries
  // are collected and may move its elements.
  std::size_t row;
  MedianDifference difference;
  double p;  // two-sided: twice the smaller tail beyond the margin
};

// Holm's step-down over the rows with repeats on both sides, then each row's interval at the
// level its step gave it; the verdict follows from the interval alone.
void decideByIntervals(std::vector<CompareRow>& rows, std::vector<Pending>& pending, double t) {
  // The step-down has to start with the smallest p-value. Sorting these entries leaves the
  // report's order alone, since each one carries the index of its row.
  std::sort(pending.begin(), pending.end(),
            [](const Pending& a, const Pending& b) { return a.p < b.p; });
  const double alpha = 1 - kPlanConfidence;
  const std::size_t m = pending.size();
  // Once set it stays set: after the first undecided row stepAlpha no longer changes, and the
  // later rows all use that value.
  bool stopped = false;
  double stepAlpha = alpha;
  for (std::size_t r = 0; r < m; ++r) {
    if (!stopped) {
      // Three rows with p = 0.01, 0.03 and 0.04 at alpha 0.05: the first is tested at 0.0167 and
      // passes, the second at 0.025 and fails. The third then also gets 0.025, although its p lies
      // below the 0.05 it would have had next.
      stepAlpha = alpha / static_cast<double>(m - r);
      stopped = !(pending[r].p < stepAlpha);
    }
    CompareRow& row = rows[pending[r].row];
    const MedianDifference& d = pending[r].difference;
    row.rule = Rule::kInterval;
    row.confidence = 1 - stepAlpha;
    // Half of the level goes to each tail: a stepAlpha of 0.025 leaves 1.25 % outside on either
    // side. The bounds are differences, new minus base, in the row's unit and not in per cent.
    row.low = d.quantile(stepAlpha / 2);
    row.high = d.upperQuantile(stepAlpha / 2);
    const double margin = marginOf(row, t);
    // With a margin of 0.1 the interval 0.15 to 0.4 means slower, while 0.05 to 0.4 decides
    // nothing because part of it lies within the margin. Larger figures are worse for seconds and
    // conflicts alike.
    if (row.low > margin) {
      row.verdict = Verdict::kSlower;
    } else if (row.high < -margin) {
      row.verdict = Verdict::kFaster;
    }
  }
}

}  // namespace

const char* verdictText(Verdict v) {
  switch (v) {
    case Verdict::kFaster:
      return "faster";
    case Verdict::kSlower:
      return "slower";
    // Leaves the switch instead of returning, so the function also has a result for a value
    // outside the enumeration. Without a default label a compiler can warn when a new verdict is
    // not handled.
    case Verdict::kWithinNoise:
      break;
  }
  return "within noise";
}

// Takes a copy because it sorts. An even count gives the mean of the two middle values: 1, 2, 4,
// 10 yields 3. An empty list yields 0, so callers that must tell "nothing" from zero check
// beforehand, as medianScore does.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Collects warnings first, then builds one row per level and script found on both sides. Rows with
// one run on a side are decided at once; the others wait in `pending` until all p-values are
// known. The regression flag comes last, since it needs the final verdicts.
Comparison compareRuns(const std::vector<Run>& base, const std::vector<Run>& now,
                       double thresholdPct) {
  Comparison c;
  c.thresholdPct = thresholdPct;
  c.noiseBand = base.size() > 1 || now.size() > 1;
  // front() on an empty vector is undefined, hence the guard. The first run of each side stands
  // for its side in the warnings, which inform the reader and change no verdict.
  if (!base.empty() && !now.empty()) {
    const Run& a = base.front();
    const Run& b = now.front();
    warnIfDifferent(c, "server types", a.serverType, b.serverType);
    warnIfDifferent(c, "hosts", fmt::format("{}:{}", a.host, a.port),
                    fmt::format("{}:{}", b.host, b.port));
    warnIfDifferent(c, "server versions", a.serverVersion, b.serverVersion);
    warnIfDifferent(c, "tool versions", a.toolVersion, b.toolVersion);
    warnIfDifferent(c, "work divisors", divisorText(a.workDivisor), divisorText(b.workDivisor));
    // TLS costs every round trip; a run kept before it was recorded is not held against it.
    if (a.tls && b.tls) {
      warnIfDifferent(c, "TLS on their connections", tlsConnectionText(*a.tls),
                      tlsConnectionText(*b.tls));
    }
  }

  const auto baseAverages = averagesBySide(base);
  const auto newAverages = averagesBySide(now);
  // Sets, because a level appears once per script in the maps: each level is to be listed once, in
  // ascending order.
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
  std::vector<Pending> pending;
  for (const auto& [key, baseValues] : baseAverages) {
    const auto found = newAverages.find(key);
    // Without figures on both sides there is nothing to compare, so the script gets no row. Keys
    // found only on the new side are never visited by this loop.
    if (found == newAverages.end()) continue;
    const std::vector<double>& newValues = found->second;
    CompareRow row;
    row.level = key.first;
    row.test = key.second;
    // The base cannot be empty here: this key came from one of its runs.
    row.name = scriptName(base.front(), row.test);
    row.base = median(baseValues);
    row.now = median(newValues);
    // Counts the runs that have figures for this level and script, not the runs of the side. The
    // choice between interval and band therefore falls row by row, and one report can contain
    // both.
    row.baseRuns = static_cast<int>(baseValues.size());
    row.newRuns = static_cast<int>(newValues.size());
    row.floor = row.test == 4 ? kFloorConflicts : kFloorSeconds;
    // Must come before marginOf and decideByBand, which read an unset changePct as "base below the
    // floor". A tiny base would otherwise turn a negligible difference into a huge percentage.
    if (row.base >= row.floor) row.changePct = (row.now - row.base) / row.base * 100.0;
    if (baseValues.size() > 1 && newValues.size() > 1) {
      MedianDifference difference(baseValues, newValues);
      const double margin = marginOf(row, t);
      // Takes the smaller of the tails that speak against slower and against faster, doubled
      // because either direction could have been found: 0.01 and 0.999 give 0.02. A difference
      // near zero has both close to 1, and the cap keeps the result a probability.
      const double p =
          std::min(1.0, 2 * std::min(difference.below(margin), difference.above(-margin)));
      // The current size is the index this row gets when it is appended below, so this has to
      // happen before that push_back.
      pending.push_back({c.rows.size(), std::move(difference), p});
      ++c.intervals;
    } else {
      decideByBand(row, baseValues, newValues, t);
      ++c.bands;
    }
    c.rows.push_back(std::move(row));
  }
  // Runs only after the loop, because the level of each interval depends on how many rows are
  // compared and on the order of all their p-values.
  decideByIntervals(c.rows, pending, t);
  for (const CompareRow& row : c.rows) {
    if (row.verdict == Verdict::kSlower) c.regression = true;
  }
  c.baseScore = medianScore(base);
  c.newScore = medianScore(now);
  return c;
}

std::vector<RepeatRow> summarizeRepeats(const std::vector<Run>& runs) {
  std::vector<RepeatRow> rows;
  if (runs.empty()) return rows;
  for (const auto& [key, values] : averagesBySide(runs)) {
    RepeatRow row;
    row.level = key.first;
    row.test = key.second;
    row.name = scriptName(runs.front(), row.test);
    row.runs = static_cast<int>(values.size());
    row.median = median(values);
    // Dereferencing is valid because averagesBySide creates a list only when it has a value to put
    // in.
    row.low = *std::min_element(values.begin(), values.end());
    row.high = *std::max_element(values.begin(), values.end());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string formatRepeatRow(const RepeatRow& row) {
  std::string line = fmt::format("L{} {}: median {:.6f}, spread {:.6f} to {:.6f}", row.level,
                                 printable(row.name), row.median, row.low, row.high);
  // Leaves the percentage out for a zero median, which cannot be divided by. A median of 2 with a
  // spread of 1.8 to 2.3 shows 25.0 %.
  if (row.median != 0)
    line += fmt::format(" ({:.1f} % of the median)", (row.high - row.low) / row.median * 100.0);
  return line + fmt::format(", {} run{}", row.runs, row.runs == 1 ? "" : "s");
}

std::string describeRun(const Run& run) {
  return fmt::format("{} {}:{}, alias {}, N={}, {}, started {}", printable(run.serverType),
                     printable(run.host), run.port, printable(run.alias), run.clients,
                     printable(run.outcome), printable(run.startedUtc));
}

const char* unitOf(int test) {
  return test == 4 ? "conflicts" : "s";
}

// Below the floor the change is given in the row's unit instead: a base of 0.001 and a new median
// of 0.0035 show "+0.0025 s".
std::string changeText(const CompareRow& row) {
  if (row.changePct) return percent(*row.changePct);
  return fmt::format("{:+.4g} {}", row.now - row.base, unitOf(row.test));
}

std::string decidedOnText(const CompareRow& row) {
  if (row.rule == Rule::kBand) {
    std::string text = fmt::format("band [{:.6f}, {:.6f}]", row.bandLow, row.bandHigh);
    if (!row.changePct) text += fmt::format(", floor {:g} {}", row.floor, unitOf(row.test));
    return text;
  }
  const std::string level = fmt::format("{:.5g} %", row.confidence * 100);
  // The stored bounds are differences, so they are divided by the base to match the Change column:
  // 0.1 on a base of 2.0 reads "+5.0 %". Below the floor they stay in the row's unit and the floor
  // is named beside them.
  if (row.changePct) {
    return fmt::format("[{}, {}] at {}", percent(row.low / row.base * 100),
                       percent(row.high / row.base * 100), level);
  }
  return fmt::format("[{:+.4g}, {:+.4g}] {} at {}, floor {:g} {}", row.low, row.high,
                     unitOf(row.test), level, row.floor, unitOf(row.test));
}

// Explains only the rules that were applied: both paragraphs when the rows are mixed, and nothing
// when no row could be compared.
std::vector<std::string> ruleLines(const Comparison& c) {
  std::vector<std::string> lines;
  if (c.intervals > 0) {
    lines.push_back(fmt::format(
        "Repeats on both sides: the change of the median with its confidence interval (bootstrap "
        "of the difference of medians), Holm-corrected over {} comparison{} for {:g} % together; "
        "slower or faster only when the whole interval lies beyond the threshold of {:g} % (where "
        "the base median is below its floor, beyond the floor: {:g} s, {:g} conflicts)",
        c.intervals, c.intervals == 1 ? "" : "s", kPlanConfidence * 100, c.thresholdPct,
        kFloorSeconds, kFloorConflicts));
    // The side with fewer runs counts, so 20 runs against 2 still bring the warning. Rows decided
    // by the band are ignored, as they claim no confidence.
    const bool few = std::any_of(c.rows.begin(), c.rows.end(), [](const CompareRow& r) {
      return r.rule == Rule::kInterval && std::min(r.baseRuns, r.newRuns) < kTrustedRepeats;
    });
    if (few) {
      lines.push_back(fmt::format(
          "Warning: fewer than {} repeats on a side; so few figures give intervals narrower than "
          "their stated confidence, and a slower verdict is less sure than it says",
          kTrustedRepeats));
    }
  }
  if (c.bands > 0) {
    lines.push_back(
        c.noiseBand
            ? fmt::format(
                  "One run on a side: no confidence interval can be had, so the noise band from "
                  "the repeats decides, medians compared with a threshold of {:g} % beyond the "
                  "band (a base below its floor: the floor beyond the band)",
                  c.thresholdPct)
            : fmt::format(
                  "No noise band measured (one run on each side): no confidence interval can be "
                  "had, the threshold alone decides ({:g} %; a base below its floor: the floor)",
                  c.thresholdPct));
  }
  return lines;
}

std::string formatComparison(const Comparison& c, const std::string& baseName,
                             const std::string& newName) {
  std::string out;
  out += "Base: " + baseName + "\n";
  out += "New:  " + newName + "\n";
  for (const std::string& w : c.warnings) out += "Warning: " + w + "; compared all the same\n";
  for (const std::string& line : ruleLines(c)) out += line + "\n";
  // The column widths here must stay the same as in the row format below, or the headings no
  // longer stand over their figures.
  out += fmt::format("{:>7}  {:<16} {:>14} {:>14} {:>7} {:>12}  {:<12}  {}\n", "Clients", "Script",
                     "Base", "New", "Runs", "Change", "Verdict", "Decided on");
  for (const CompareRow& r : c.rows) {
    out +=
        fmt::format("{:>7}  {:<16} {:>14.6f} {:>14.6f} {:>7} {:>12}  {:<12}  {}\n", r.level,
                    printable(r.name), r.base, r.now, fmt::format("{}/{}", r.baseRuns, r.newRuns),
                    changeText(r), verdictText(r.verdict), decidedOnText(r));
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
  // A base score of zero allows no percentage, so then just the two scores are printed.
  if (c.baseScore && c.newScore && *c.baseScore != 0) {
    out += " (" + percent((*c.newScore - *c.baseScore) / *c.baseScore * 100.0) + ")";
  }
  out += "\n";
  // Follows the row verdicts alone: a worse overall score does not change this line, and with no
  // comparable rows it also says that no level is slower.
  out += c.regression ? "Result: slower beyond the threshold\n" : "Result: no level is slower\n";
  return out;
}

}  // namespace qxruns

// The page is built as text: a style block, then sections in reading order. The chart follows
// the window's: per level one bar per script (the gradient from its colour at the foot to its
// lighter colour at the top, the outline in its line colour), a kept run's bars lighter and
// hatched, one value axis from 0 for all series, and the Scores lines with the overall score in
// its colour beside it. Bars and labels thin out as N grows, so that a plan to 100 clients stays
// well under a megabyte.
#include "runstore/html_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <locale>
#include <map>
#include <set>

#include "scoring/draw_chart.h"

namespace qxruns {
namespace {

using qxscoring::Rgb;

// Two padded digits per channel keep the colour at the six digits CSS expects: a channel of 5
// becomes 05. Channels must lie in 0 to 255, since a larger one would add a digit.
std::string hex(Rgb c) {
  return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
}

// Six decimals for every figure, so the table columns line up; lock conflicts get them too. The
// text does not depend on the locale, as fmt uses one only when asked.
std::string number(double v) {
  return fmt::format("{:.6f}", v);
}

// The smallest of 1, 2, 5 times a power of ten at or above v (the window's value axis ends there).
double niceCeiling(double v) {
  // Zero, negative, NaN and infinite values give 1, so the caller can divide by the result even
  // when every bar is 0.
  if (!(v > 0) || !std::isfinite(v)) return 1;
  // The power of ten at or below v. For v = 37 it is 10, the steps tried are 10, 20 and 50, and
  // the result is 50.
  const double power = std::pow(10.0, std::floor(std::log10(v)));
  for (double step : {1.0, 2.0, 5.0, 10.0}) {
    // The small tolerance accepts a v that rounding has put just above a step, which would
    // otherwise jump to the next one and leave the chart half empty.
    if (step * power >= v * (1 - 1e-12)) return step * power;
  }
  // Reached only if rounding in log10 left the power too small for the last step to cover v.
  return 10 * power;
}

// Goes into the page as a format argument, never as the format string, so its braces need no
// doubling. The class names are repeated in the markup written below and must change together with
// it.
constexpr const char* kStyle = R"(
body{font-family:"DejaVu Sans",Arial,sans-serif;font-size:14px;color:#222;margin:24px;max-width:1200px}
h1{font-size:22px;margin:0 0 12px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #ccc}
table{border-collapse:collapse}td,th{padding:2px 8px;border-bottom:1px solid #e4e4e4;text-align:right}
th{background:#f2f2f2}td.t,th.t{text-align:left}table.head td{text-align:left}
.verdict{font-size:16px;font-weight:bold;padding:6px 10px;display:inline-block;margin-top:8px}
.slower{color:#b00000}.faster{color:#006400}.ok{color:#006400}
.chart{overflow-x:auto}.side{display:flex;gap:24px;align-items:flex-start;flex-wrap:wrap}
.score{font-size:28px;font-weight:bold;background:#404040;padding:4px 14px;display:inline-block}
.legend span{display:inline-block;margin-right:14px}.sw{display:inline-block;width:12px;height:12px;
border:1px solid #555;margin-right:4px;vertical-align:middle}
.bar{display:flex;width:240px;height:12px;border:1px solid #999;background:#fff}.bar span{height:100%}
.note{color:#555}
)";

// The classes of the time breakdown in their order, each with its colour.
struct ClassColour {
  const char* name;
  const char* colour;
};
// The order here sets both the legend and the order of the segments in each bar. The names are
// compared exactly with the keys of a breakdown's shares; a key that differs in any character is
// treated as an unlisted class.
constexpr ClassColour kClasses[] = {
    {"CPU", "#4e79a7"},         {"I/O", "#f28e2b"},    {"Lock", "#e15759"}, {"LWLock", "#b07aa1"},
    {"IPC/Timeout", "#76b7b2"}, {"Client", "#59a14f"}, {"Other", "#bab0ac"}};

const char* classColour(const std::string& name) {
  for (const auto& c : kClasses) {
    if (name == c.name) return c.colour;
  }
  // A class outside the table still gets a visible segment. It has no legend entry, so the
  // segment's tooltip and the shares text are what name it.
  return "#9c755f";
}

// Collects the page in one string that each section function appends to, so the order of the calls
// is the order on the page.
class Page {
 public:
  std::string out;

  // Arguments are inserted as they are, which lets callers pass markup; text that comes from a run
  // must go through htmlEscape first. The format string is checked against the arguments at
  // compile time.
  template <class... Args>
  void add(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
  }
  void text(std::string_view s) { out += htmlEscape(s); }
};

void header(Page& p, const Run& run, const std::string& title,
            const std::optional<HtmlBaseline>& baseline) {
  p.add("<h1>QX Server Test: {}</h1>\n<table class=\"head\">\n", htmlEscape(title));
  // The value is written unescaped because the cluster row passes line breaks as markup; each
  // caller escapes its own text.
  auto row = [&](const char* name, const std::string& value) {
    p.add("<tr><th class=\"t\">{}</th><td>{}</td></tr>\n", name, value);
  };
  row("Server",
      htmlEscape(fmt::format("{} {}:{}, alias {}", run.serverType, run.host, run.port, run.alias)) +
          (run.serverName.empty() ? "" : " (" + htmlEscape(run.serverName) + ")"));
  row("Version", run.serverVersion.empty() ? "not reported" : htmlEscape(run.serverVersion));
  row("Machine", htmlEscape(fmt::format("{}, {} cores, kernel {}", run.clientHost, run.clientCores,
                                        run.clientKernel)));
  row("Date", htmlEscape(run.startedUtc + " to " + run.endedUtc) + " (UTC)");
  row("Clients (N)", std::to_string(run.clients));
  std::string outcome = htmlEscape(run.outcome);
  if (!run.failure.empty()) outcome += ": " + htmlEscape(run.failure);
  row("Outcome", outcome);
  row("Tool",
      htmlEscape(run.toolVersion) +
          (run.workDivisor > 0 ? fmt::format(", work divided by {}", run.workDivisor) : ""));
  if (!run.cluster.nodes.empty()) {
    // The cluster's lines as qxbench prints them: each node, its loss, the quorum's.
    std::string lines;
    for (const std::string& line : clusterLines(run.cluster)) {
      // The indent serves plain-text output; in a table cell the lines are stacked by the break
      // tags instead.
      const std::size_t text = line.find_first_not_of(' ');
      lines += (lines.empty() ? "" : "<br>") + htmlEscape(line.substr(text));
    }
    row("Cluster", lines);
  }
  if (baseline) row("Baseline", htmlEscape(baseline->baseName));
  p.add("</table>\n");
  if (baseline) {
    // The verdict follows the comparison's regression flag alone: a failed outcome or worker
    // errors do not change it, and levels that only one side ran have no row to count.
    const bool slower = baseline->comparison.regression;
    p.add("<div id=\"verdict\" class=\"verdict {}\">{} (exit status {})</div>\n",
          slower ? "slower" : "ok",
          slower ? "Slower than the baseline beyond the threshold" : "No level is slower",
          slower ? 4 : 0);
  }
}

void chart(Page& p, const Run& run, const std::optional<HtmlBaseline>& baseline) {
  // The classic locale keeps the texts computed for the drawing the same whatever locale the
  // process runs in.
  qxscoring::Drawing d =
      qxscoring::computeDrawing(run.records, run.scriptNames, run.clients, std::locale::classic());
  // Must come before the series are counted and measured below: the kept run's bars share the
  // group width and the value axis with the run's own.
  if (baseline) qxscoring::addBaseline(d, qxscoring::baselineOf(baseline->baseRun.records));
  p.add("<h2>Results</h2>\n<div class=\"side\">\n<div class=\"chart\">\n");
  const auto& series = d.chart.series;
  const int levels = std::max(0, d.chart.rangeTo);
  if (series.empty() || levels == 0) {
    // This branch closes the chart's div itself, as the other one does at its end, so the scores
    // column follows correctly in both cases.
    p.add("<p class=\"note\">No results to draw.</p>\n</div>\n");
  } else {
    double top = 0;
    for (const auto& s : series) {
      for (double v : s.points) top = std::max(top, v);
    }
    // Bar heights are divided by this value, so it must be above 0; niceCeiling ensures that when
    // all points are 0.
    top = niceCeiling(top);
    const int bars = static_cast<int>(series.size());
    // Ten levels of 3 series would allow 24 pixels a bar and are held to 14; 100 levels of 3 get
    // 2.4. The lower limit of 1.5 keeps bars visible, at the price of a wider chart.
    const double barWidth = std::clamp(720.0 / (levels * bars), 1.5, 14.0);
    // A few levels spread over the plot's width; many each get their bars and a gap.
    const double group = std::max(barWidth * bars + std::max(2.0, barWidth), 640.0 / levels);
    constexpr double kLeft = 64, kTop = 12, kHeight = 280, kBottom = 44;
    const double width = kLeft + group * levels + 16;
    p.add(
        "<svg id=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{:.0f}\" height=\"{:.0f}\" "
        "font-size=\"11\" font-family=\"DejaVu Sans,Arial,sans-serif\">\n<defs>\n",
        width, kTop + kHeight + kBottom);
    // One fill per series, with the series index in its id; the bars refer to it by the same
    // index, so both loops must walk the series in the same order.
    for (int k = 0; k < bars; ++k) {
      const auto& s = series[k];
      if (s.hatched) {
        p.add(
            "<pattern id=\"f{}\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
            "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#fff\"/>"
            "<rect width=\"2.5\" height=\"6\" fill=\"{}\"/></pattern>\n",
            k, hex(s.color));
      } else {
        p.add(
            "<linearGradient id=\"f{}\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\"><stop offset=\"0\" "
            "stop-color=\"{}\"/><stop offset=\"1\" stop-color=\"{}\"/></linearGradient>\n",
            k, hex(s.color), hex(s.colorTo));
      }
    }
    p.add("</defs>\n");
    constexpr int kTicks = 5;
    for (int i = 0; i <= kTicks; ++i) {
      // SVG's y grows downwards, so values are subtracted from the foot of the plot. With a top of
      // 50 the six lines stand at 0, 10, 20, 30, 40 and 50.
      const double y = kTop + kHeight - kHeight * i / kTicks;
      p.add(
          "<line x1=\"{:.0f}\" x2=\"{:.1f}\" y1=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"#ddd\"/>"
          "<text x=\"{:.0f}\" y=\"{:.1f}\" text-anchor=\"end\">{:g}</text>\n",
          kLeft, width - 8, y, y, kLeft - 4, y + 4, top * i / kTicks);
    }
    // Up to 20 levels each is labelled, up to 50 every fifth, beyond that every tenth; level 1
    // always gets its label, so that the axis shows where it starts.
    const int labelEvery = levels <= 20 ? 1 : (levels <= 50 ? 5 : 10);
    for (int q = 1; q <= levels; ++q) {
      // Centres the bars in their group: with a group of 64 and bars of 42 in total, 11 pixels
      // stay free on each side and level 1 starts at x = 75.
      const double x0 = kLeft + group * (q - 1) + (group - barWidth * bars) / 2;
      for (int k = 0; k < bars; ++k) {
        const auto& s = series[k];
        // Points are indexed by the level itself, so index 0 is not drawn. A series that ends
        // before the last level, such as a baseline with fewer clients, gets bars of height 0
        // there.
        const double v = q < static_cast<int>(s.points.size()) ? s.points[q] : 0;
        const double h = v / top * kHeight;
        // A rect is placed by its top edge, hence the height taken off the foot. Below 4 pixels
        // the outline is dropped, as it would cover the fill; the tooltip keeps the exact figure
        // that a thin bar cannot show.
        p.add(
            "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"url(#f{})\" "
            "stroke=\"{}\" stroke-width=\"{}\"><title>{}</title></rect>\n",
            x0 + barWidth * k, kTop + kHeight - h, barWidth, h, k, hex(s.lineColor),
            barWidth >= 4 ? 1 : 0, htmlEscape(fmt::format("{} at {}: {:.6f}", s.legendText, q, v)));
      }
      if (q % labelEvery == 0 || q == 1) {
        p.add("<text x=\"{:.1f}\" y=\"{:.0f}\" text-anchor=\"middle\">{}</text>\n",
              kLeft + group * (q - 0.5), kTop + kHeight + 14, q);
      }
    }
    p.add(
        "<line x1=\"{0:.0f}\" x2=\"{0:.0f}\" y1=\"{1:.0f}\" y2=\"{2:.0f}\" stroke=\"#555\"/>"
        "<line x1=\"{0:.0f}\" x2=\"{3:.1f}\" y1=\"{2:.0f}\" y2=\"{2:.0f}\" stroke=\"#555\"/>\n"
        "<text x=\"{4:.1f}\" y=\"{5:.0f}\" text-anchor=\"middle\">Clients</text>\n</svg>\n",
        kLeft, kTop, kTop + kHeight, width - 8, kLeft + group * levels / 2, kTop + kHeight + 34);
    p.add("<div class=\"legend\">");
    for (int k = 0; k < bars; ++k) {
      const auto& s = series[k];
      // The swatch is an HTML element, so the hatching is imitated with a CSS gradient instead of
      // the SVG pattern.
      p.add(
          "<span><span class=\"sw\" style=\"background:{}{}\"></span>{}</span>", hex(s.color),
          s.hatched
              ? ";background-image:repeating-linear-gradient(45deg,#fff 0 2px,transparent 2px 5px)"
              : "",
          htmlEscape(s.legendText));
    }
    p.add("</div>\n<p class=\"note\">Averages per level: seconds; Locking: lock conflicts.</p>\n");
    p.add("</div>\n");
  }
  p.add("<div><h3>Scores</h3>\n<div id=\"scores\">");
  for (const std::string& line : d.scoreLines) p.add("{}<br>\n", htmlEscape(line));
  p.add("</div>\n<p>Score: <span id=\"score\" class=\"score\" style=\"color:{}\">{}</span></p>\n",
        hex(d.labelColor), htmlEscape(run.scoreLabel.empty() ? "0" : run.scoreLabel));
  p.add("</div>\n</div>\n");
}

void statistics(Page& p, const Run& run) {
  // Keyed by level and script, the same pair that levelStats uses, so the two can be joined below.
  // Each record with an error text counts once.
  std::map<std::pair<int, int>, int> errors;
  for (const auto& r : run.records) {
    if (!r.Error.empty()) ++errors[{r.Pass, r.Test}];
  }
  p.add(
      "<h2>Per level and script</h2>\n<table id=\"stats\">\n<tr><th>Clients</th><th "
      "class=\"t\">Script</th><th>Average</th><th>p50</th><th>p95</th><th>Min</th><th>Max</th>"
      "<th>Errors</th></tr>\n");
  for (const auto& [key, s] : levelStats(run)) {
    // A lookup that finds nothing means no errors, printed as 0.
    const auto e = errors.find(key);
    p.add(
        "<tr><td>{}</td><td class=\"t\">{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td></tr>\n",
        key.first, htmlEscape(scriptName(run, key.second)), number(s.avg), number(s.p50),
        number(s.p95), number(s.min), number(s.max), e == errors.end() ? 0 : e->second);
  }
  p.add("</table>\n");
}

void breakdown(Page& p, const Run& run) {
  p.add("<h2>Where the time went</h2>\n");
  if (run.breakdown.empty()) {
    p.add("<p class=\"note\">This run took no time breakdown.</p>\n");
    return;
  }
  p.add("<div class=\"legend\">");
  for (const auto& c : kClasses) {
    p.add("<span><span class=\"sw\" style=\"background:{}\"></span>{}</span>", c.colour,
          htmlEscape(c.name));
  }
  p.add(
      "</div>\n<table id=\"breakdown\">\n<tr><th>Clients</th><th class=\"t\">Script</th><th "
      "class=\"t\">Shares</th><th class=\"t\"></th><th class=\"t\">Source</th></tr>\n");
  // A set, so a note shared by several rows is printed once below the table, in text order.
  std::set<std::string> notes;
  for (const TimeBreakdown& b : run.breakdown) {
    p.add("<tr><td>{}</td><td class=\"t\">{}</td><td class=\"t\"><div class=\"bar\">", b.clients,
          htmlEscape(b.name));
    std::string shares;
    // Known classes in their order, then any other the run names.
    std::vector<std::pair<std::string, double>> ordered;
    for (const auto& c : kClasses) {
      const auto found = b.shares.find(c.name);
      if (found != b.shares.end()) ordered.emplace_back(found->first, found->second);
    }
    for (const auto& entry : b.shares) {
      const std::string& name = entry.first;
      // Classes missing from the colour table are appended after the known ones, so that no share
      // of the run is dropped from the bar.
      if (std::none_of(std::begin(kClasses), std::end(kClasses),
                       [&](const ClassColour& c) { return name == c.name; })) {
        ordered.emplace_back(name, entry.second);
      }
    }
    for (const auto& [name, share] : ordered) {
      // Only the width is clamped, to keep a segment inside its bar; the tooltip and the text show
      // the share as recorded.
      const double w = std::clamp(share, 0.0, 100.0);
      p.add("<span style=\"width:{:.1f}%;background:{}\" title=\"{}\"></span>", w,
            classColour(name), htmlEscape(fmt::format("{} {:.1f} %", name, share)));
      // Smaller shares would print as 0.0 %, so the text leaves them out, while their segment and
      // tooltip remain. If no share reaches this limit, the cell says that nothing was taken.
      if (share >= 0.05) {
        shares += fmt::format("{}{} {:.1f} %", shares.empty() ? "" : ", ", name, share);
      }
    }
    p.add("</div></td><td class=\"t\">{}</td><td class=\"t\">{}</td></tr>\n",
          htmlEscape(shares.empty() ? "nothing taken" : shares),
          b.measured ? "measured" : fmt::format("{} samples", b.samples));
    notes.insert(b.notes.begin(), b.notes.end());
  }
  p.add("</table>\n");
  for (const std::string& n : notes) p.add("<p class=\"note\">{}</p>\n", htmlEscape(n));
}

void errorList(Page& p, const Run& run) {
  p.add("<h2>Errors</h2>\n");
  // Grouped by text: a plan to 100 clients whose every worker failed still makes a short list.
  std::map<std::string, std::vector<const TClient*>> byText;
  // The groups hold pointers into the run's records, so the loop variable must stay a reference: a
  // copy would leave them dangling.
  for (const auto& r : run.records) {
    if (!r.Error.empty()) byText[r.Error].push_back(&r);
  }
  if (byText.empty()) {
    p.add("<p id=\"errors\">No worker reported an error.</p>\n");
    return;
  }
  p.add(
      "<table id=\"errors\">\n<tr><th>Workers</th><th class=\"t\">Error</th><th "
      "class=\"t\">First workers</th></tr>\n");
  // Caps the table, not the count: with 203 different texts, the first 200 in text order get rows
  // and the note below says 3 more. Each row counts all its workers but names at most three.
  constexpr std::size_t kGroups = 200, kWorkers = 3;
  std::size_t shown = 0;
  for (const auto& [text, workers] : byText) {
    if (++shown > kGroups) break;
    std::string first;
    for (std::size_t i = 0; i < workers.size() && i < kWorkers; ++i) {
      first += (i ? "; " : "") + htmlEscape(workers[i]->Host);
    }
    p.add("<tr><td>{}</td><td class=\"t\">{}</td><td class=\"t\">{}</td></tr>\n", workers.size(),
          htmlEscape(text), first);
  }
  p.add("</table>\n");
  if (byText.size() > kGroups) {
    p.add("<p class=\"note\">{} more different errors are in the run's report.</p>\n",
          byText.size() - kGroups);
  }
}

void comparison(Page& p, const HtmlBaseline& b) {
  const Comparison& c = b.comparison;
  p.add("<h2>Compared with the baseline</h2>\n<p>Base: {}<br>New: {}</p>\n", htmlEscape(b.baseName),
        htmlEscape(b.newName));
  for (const std::string& w : c.warnings) {
    p.add("<p class=\"slower\">Warning: {}; compared all the same</p>\n", htmlEscape(w));
  }
  for (const std::string& line : ruleLines(c))
    p.add("<p class=\"note\">{}</p>\n", htmlEscape(line));
  p.add(
      "<table id=\"comparison\">\n<tr><th>Clients</th><th class=\"t\">Script</th><th>Base</th>"
      "<th>New</th><th>Runs</th><th>Change</th><th class=\"t\">Verdict</th><th class=\"t\">"
      "Decided on</th></tr>\n");
  for (const CompareRow& r : c.rows) {
    // Rows within noise get no class and keep the page's normal text colour.
    const char* cls = r.verdict == Verdict::kSlower   ? "slower"
                      : r.verdict == Verdict::kFaster ? "faster"
                                                      : "";
    p.add(
        "<tr class=\"{}\"><td>{}</td><td class=\"t\">{}</td><td>{}</td><td>{}</td><td>{}/{}</td>"
        "<td>{}</td><td class=\"t\">{}</td><td class=\"t\">{}</td></tr>\n",
        cls, r.level, htmlEscape(r.name), number(r.base), number(r.now), r.baseRuns, r.newRuns,
        htmlEscape(changeText(r)), verdictText(r.verdict), htmlEscape(decidedOnText(r)));
  }
  p.add("</table>\n");
  auto levels = [](const std::vector<int>& v) {
    std::string s;
    for (int level : v) s += (s.empty() ? "" : ", ") + std::to_string(level);
    return s;
  };
  if (!c.onlyBase.empty()) p.add("<p>Levels only the base ran: {}</p>\n", levels(c.onlyBase));
  if (!c.onlyNew.empty()) p.add("<p>Levels only the new run ran: {}</p>\n", levels(c.onlyNew));
  auto score = [](const std::optional<double>& s) {
    // A side without an overall score reads "none", which keeps it apart from a score of 0.
    return s ? fmt::format("{:g}", *s) : std::string("none");
  };
  p.add("<p>Overall score: base {}, new {}</p>\n", score(c.baseScore), score(c.newScore));
}

}  // namespace

// One pass over the input, so the ampersands of the references it writes are not escaped again.
// Call it once per text: a second call would show the references literally. Quotes are covered
// too, so the result also fits inside a quoted attribute.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // A control character has no place in the page's text (NUL is a parse error).
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\t') {
          // The replacement character U+FFFD in UTF-8. The test above needs its unsigned cast:
          // where char is signed, the bytes of a UTF-8 sequence are negative and would all be
          // replaced. Carriage returns are replaced as well; newlines and tabs stay.
          out += "\xEF\xBF\xBD";
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string renderHtmlReport(const Run& run, const std::string& title,
                             const std::optional<HtmlBaseline>& baseline) {
  Page p;
  // The policy blocks every load and script, and allows inline style because the page depends on
  // its style block and on style attributes. A new section that needs an outside resource would
  // not work under it.
  p.add(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
      "'unsafe-inline'; img-src data:\">\n<title>QX Server Test: {}</title>\n<style>{}</style>\n"
      "</head>\n<body>\n",
      htmlEscape(title), kStyle);
  header(p, run, title, baseline);
  chart(p, run, baseline);
  statistics(p, run);
  breakdown(p, run);
  errorList(p, run);
  if (baseline) comparison(p, *baseline);
  p.add("</body>\n</html>\n");
  // The string is a member of a local object, which a plain return would copy; the explicit move
  // hands over its buffer.
  return std::move(p.out);
}

}  // namespace qxruns

// A run as one self-contained HTML page to share: its setup, the results chart as the window
// draws it (inline SVG), the statistics per level and script, the time breakdown, the errors
// and, with a baseline, the baseline's bars and the comparison. Written by `qxbench report` and
// the window's "Save Report...". Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runstore/compare.h"
#include "runstore/run.h"

namespace qxruns {

// What a page compares its run with: the comparison already made, what the base side is, and
// one base run whose bars are drawn beside the run's (as the window draws a kept run).
struct HtmlBaseline {
  Comparison comparison;
  std::string baseName;
  std::string newName;
  Run baseRun;
};

// The page of `run`; `title` says which run it is ("run 12", "file run.json"). Every text the
// run holds is escaped: a server's error text or an alias is shown as text, never as markup. No
// script, and nothing fetched: the chart is SVG, the style is in the page.
std::string renderHtmlReport(const Run& run, const std::string& title,
                             const std::optional<HtmlBaseline>& baseline);

// `text` with &, <, >, " and ' written as character references.
std::string htmlEscape(std::string_view text);

}  // namespace qxruns

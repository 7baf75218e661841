// The report command. The page is written whole to a temporary file beside OUT and renamed
// over it, so that a reader never sees half a page and a failed write leaves OUT as it was.
#include "tools/qxbench_report.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "cli/options.h"
#include "runstore/compare.h"
#include "runstore/html_report.h"
#include "runstore/printable.h"
#include "runstore/report.h"
#include "runstore/store.h"
#include "tools/qxbench_runs.h"

namespace qxbench {
namespace {

// The same values as in the main program, so that a script can treat the exit codes of all
// commands alike; kRegression is shared through the header.
constexpr int kDone = 0;
constexpr int kFatal = 1;

constexpr char kSynopsis[] =
    "usage: qxbench report [--runs FILE] [--baseline ID|FILE [--threshold PCT]] --html OUT "
    "ID|FILE\n";
constexpr char kDetails[] =
    "Writes a kept run (or the run of a JSON report file) as one HTML page that opens offline\n"
    "in any browser: the server, its version, the machine, the date, N and the outcome; the\n"
    "results chart with the scores; per level and script the average, p50, p95, min, max and\n"
    "errors; the time breakdown; the errors. With a baseline, its bars beside the run's and\n"
    "the comparison as 'qxbench compare' makes it (each change with its interval), and the\n"
    "verdict with its exit status.\n"
    "\n"
    "Options:\n"
    "  --html=OUT               the page to write (required)\n"
    "  --baseline=ID|FILE       compare the run with a kept run (and its repeats) or a JSON\n"
    "                           report\n"
    "  --threshold=PCT          how much slower a level and script may be, in per cent\n"
    "                           (default 5)\n"
    "  --runs=FILE              the run store (default $QX_RUNS, else\n"
    "                           ${XDG_DATA_HOME:-~/.local/share}/qxtest/runs.sqlite)\n"
    "  -?, --help               print this help and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the page is written (with a baseline: no level and script is slower)\n"
    "  1  an error: bad usage, an unknown id, a file that is not a run report, a page that\n"
    "     cannot be written\n"
    "  4  the page is written, and a level and script is slower than the baseline\n";

// Digits alone make an id, so "12" is looked up in the store while "12a", "-3" and "run.json" are
// files. A file whose name is all digits can be given as "./12". Empty text is not an id.
bool isId(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The run the page shows: the kept run of that id, or the report file's run.
qxruns::Run loadShown(const std::string& idOrFile, const std::filesystem::path& storeFile) {
  // Files are dealt with before the store is opened, so showing a report file needs no run store.
  if (!isId(idOrFile)) {
    std::ifstream in(idOrFile, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + idOrFile);
    // The extra parentheses around the first iterator keep the line from being read as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      // A parse error knows nothing of the file's name, so it is thrown again with the name in
      // front; the caller prints only the message.
      return qxruns::parseReport(text);
    } catch (const qxruns::ReportError& e) {
      throw std::runtime_error(idOrFile + ": " + e.what());
    }
  }
  qxruns::RunStore store(storeFile);
  // Digits alone may still be out of range: "0" or a number above INT64_MAX gives no value. That
  // ends in the same "no run with id" message as an id the store does not have.
  const auto id = qxcli::parseNumber(idOrFile, 1, INT64_MAX);
  std::optional<qxruns::Run> run = id ? store.load(*id) : std::nullopt;
  if (!run) throw std::runtime_error("no run with id " + idOrFile + " in " + storeFile.string());
  // The explicit move avoids copying the whole run, as returning *run would do.
  return std::move(*run);
}

void writeWhole(const std::filesystem::path& out, const std::string& page) {
  std::filesystem::path temporary = out;
  // Appended to the whole name, so "page.html" becomes "page.html.part" in the same directory.
  // That keeps both on one file system, which a rename needs to replace the target in one step.
  temporary += ".part";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << page;
    // Closing flushes the last buffer, so the test after it also catches a write that fails only
    // then.
    file.close();
    if (!file) {
      // A failed clean-up must not hide the real error, so its result is dropped.
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      throw std::runtime_error("cannot write the page to " + out.string());
    }
  }
  std::error_code ec;
  // The error_code form does not throw, which leaves the chance to remove the temporary file
  // before reporting.
  std::filesystem::rename(temporary, out, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    throw std::runtime_error("cannot write the page to " + out.string());
  }
}

}  // namespace

int runReportCommand(int argc, char** argv) {
  std::string storeText, baseline, html;
  double threshold = qxruns::kDefaultThresholdPct;
  qxcli::Parser cli("qxbench report", kSynopsis, kDetails, kFatal);
  cli.text("runs", 0, storeText)
      .text("baseline", 0, baseline)
      .text("html", 0, html)
      .option("threshold", 0, [&](const std::string& value, const std::string& what) {
        threshold = parseThreshold(value, what);
      });
  // Skips the program name, so that "report" stands where the parser expects it and is not counted
  // as an argument.
  if (const auto status = cli.parse(argc - 1, argv + 1)) return *status;
  if (cli.positional().size() != 1) return cli.usageError("report wants 1 argument, ID or FILE");
  if (html.empty()) return cli.usageError("--html OUT is required");
  const std::filesystem::path storeFile =
      storeText.empty() ? qxruns::defaultStorePath() : std::filesystem::path(storeText);
  const std::string& which = cli.positional()[0];
  // Loading, comparing, rendering and writing all report failure by exceptions, which end here as
  // one line on stderr and exit code 1.
  try {
    const qxruns::Run run = loadShown(which, storeFile);
    // Only the last part of a path goes into the title: "/tmp/a.json" becomes "file a.json".
    const std::string title =
        isId(which) ? "run " + which : "file " + std::filesystem::path(which).filename().string();
    std::optional<qxruns::HtmlBaseline> base;
    if (!baseline.empty()) {
      std::string baseName, newName;
      // The comparison works on lists, so the run shown is loaded a second time through loadSide,
      // by the same rule as the baseline. The page itself still shows the single run loaded above.
      const auto baseRuns = loadSide(baseline, storeFile, baseName);
      const auto newRuns = loadSide(which, storeFile, newName);
      // The bars beside the run's are the baseline's own run, as the window draws a kept run.
      base = qxruns::HtmlBaseline{qxruns::compareRuns(baseRuns, newRuns, threshold), baseName,
                                  newName, loadShown(baseline, storeFile)};
    }
    // The page is rendered completely before writeWhole opens a file, so an error in rendering
    // leaves nothing on disk.
    writeWhole(html, qxruns::renderHtmlReport(run, title, base));
    std::cout << "Wrote " << qxruns::printable(html) << "\n";
    // Reached only once the page is in place, so kRegression also tells the caller that it was
    // written. Without a baseline the first test fails and the result is kDone.
    return base && base->comparison.regression ? kRegression : kDone;
  } catch (const std::exception& e) {
    std::cerr << "qxbench: " << e.what() << "\n";
    return kFatal;
  }
}

}  // namespace qxbench

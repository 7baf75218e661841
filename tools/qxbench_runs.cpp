// The store commands of qxbench. Every stored text goes through printable() on its way to the
// terminal: an alias or a server's error text is shown as data, never obeyed.
#include "tools/qxbench_runs.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "breakdown/kept.h"
#include "cli/options.h"
#include "logging/codesite.h"
#include "runstore/compare.h"
#include "runstore/printable.h"
#include "runstore/report.h"
#include "runstore/store.h"
#include "scoring/draw_chart.h"

namespace qxbench {
namespace {

using qxruns::printable;
using qxruns::Run;

// Looks the command word up in a table that supplies its help text and argument count, parses the
// options, then runs one branch against the run store or a report file. The helpers throw on
// failure, and runStoreCommand turns what its branches throw into one line on stderr and status 1.
// Callers check the word with isStoreCommand first, because runStoreCommand uses the table entry
// without testing that one was found. A comparison goes through loadSide for each side and then
// printComparison, which alone can yield kRegression.
constexpr int kDone = 0;
constexpr int kFatal = 1;

constexpr char kStoreOptions[] =
    "  --runs=FILE              the run store (default $QX_RUNS, else\n"
    "                           ${XDG_DATA_HOME:-~/.local/share}/qxtest/runs.sqlite)\n"
    "  -?, --help               print this help and exit\n";

// The synopsis and description become the parser's help; the count is checked after parsing and
// before the store is opened.
struct Command {
  const char* name;
  const char* synopsis;
  const char* what;
  int positionals;  // how many arguments; kOneOrMore: any number but none
};

// Negative, so it can't equal a real argument count.
constexpr int kOneOrMore = -1;

// A new row also needs its own branch in runStoreCommand: the last else there takes any name left
// over as compare.
const Command kCommands[] = {
    {"runs", "usage: qxbench runs [--runs FILE]\n",
     "Lists the kept runs, newest first: id, start (UTC), server, alias, N, outcome, score.\n", 0},
    {"show", "usage: qxbench show [--runs FILE] ID\n",
     "Prints a kept run as the run printed it: the window's Logs, Errors and Scores lines, the\n"
     "outcome and where each level's time went.\n",
     1},
    {"delete", "usage: qxbench delete [--runs FILE] ID...\n",
     "Removes the kept runs ID..., each one alone: deleting a run of a --repeat series leaves\n"
     "the other repeats kept (list them with 'qxbench runs'). When an ID is not kept, none is\n"
     "removed.\n",
     kOneOrMore},
    {"compare", "usage: qxbench compare [--runs FILE] [--threshold PCT] BASE NEW\n",
     "Compares NEW with BASE, each a kept run's id (with the other repeats of its series) or a\n"
     "JSON report file: for every level both ran and every script both medians, the change and\n"
     "a verdict (faster, slower, within noise), then both overall scores.\n",
     2},
    {"export", "usage: qxbench export [--runs FILE] ID\n",
     "Writes a kept run as its JSON report on stdout.\n", 1},
    {"import", "usage: qxbench import [--runs FILE] REPORT\n",
     "Keeps the run of a JSON report file and prints its id. A run kept already (the same\n"
     "start and end, client machine, server, alias, N, repeat and score: an export of it, or\n"
     "a report imported before) is not kept again; its id is printed.\n",
     1},
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  // For an empty file this inserts nothing and sets the stream's failbit, but str() still returns
  // an empty string, so the parser is what judges an empty report.
  text << in.rdbuf();
  return text.str();
}

// A parse error doesn't know its file, so the path is put in front here. The error from readFile
// names the path already and passes through unchanged.
Run readReport(const std::filesystem::path& path) {
  try {
    return qxruns::parseReport(readFile(path));
  } catch (const qxruns::ReportError& e) {
    throw std::runtime_error(path.string() + ": " + e.what());
  }
}

// Ids start at 1, so "0" is refused like any word that is not a number. The text goes through
// printable() because the message ends up on the terminal.
std::int64_t parseId(const std::string& text) {
  const auto id = qxcli::parseNumber(text, 1, INT64_MAX);
  if (!id) throw std::runtime_error("'" + printable(text) + "' is not a run id");
  return *id;
}

Run loadRun(qxruns::RunStore& store, std::int64_t id) {
  auto run = store.load(id);
  if (!run) {
    throw std::runtime_error("no run with id " + std::to_string(id) + " in " +
                             store.file().string());
  }
  // The run is moved out of the optional; returning *run would copy all its records.
  return std::move(*run);
}

// Rebuilds the log and score lines from the kept records instead of reading back printed text, so
// a change in computeDrawing also changes how old runs are shown.
void showRun(std::int64_t id, const Run& run) {
  std::cout << "Run " << id << ": " << qxruns::describeRun(run) << "\n";
  std::cout << fmt::format(
      "Server name: {}, server version: {}, tool version: {}, client: {} ({} cores, kernel {})\n",
      printable(run.serverName), printable(run.serverVersion), printable(run.toolVersion),
      printable(run.clientHost), run.clientCores, printable(run.clientKernel));
  if (run.tls) {
    std::cout << fmt::format("TLS: {} (mode {})\n", printable(qxruns::tlsConnectionText(*run.tls)),
                             printable(run.tls->mode));
  }
  if (!run.failure.empty()) std::cout << "Failure: " << printable(run.failure) << "\n";
  for (const auto& line : qxruns::clusterLines(run.cluster)) std::cout << printable(line) << "\n";
  // An empty time means that no stall was found. The silence is kept in milliseconds: 1500 prints
  // as 1.5 s.
  if (!run.stalledUtc.empty()) {
    std::cout << fmt::format(
        "Stall: the server stopped answering; found at {} after {:.1f} s "
        "without an answer\n",
        printable(run.stalledUtc), static_cast<double>(run.stallSilenceMs) / 1000);
  }
  // Computed once, because the Logs and the Scores sections below both take their lines from it.
  const auto drawing =
      qxscoring::computeDrawing(run.records, run.scriptNames, run.clients, qxlog::numberLocale());
  std::cout << "--- Logs ---\n";
  for (const auto& line : drawing.logLines) std::cout << printable(line) << "\n";
  for (const auto& d : run.durations) {
    std::cout << fmt::format("Total Clients: {}, Duration: {} secs\n", d.clients, d.seconds);
  }
  std::cout << "--- Errors ---\n";
  for (const auto& r : run.records) {
    if (!r.Error.empty()) std::cout << printable(r.Host) << ": " << printable(r.Error) << "\n";
  }
  std::cout << "--- Scores ---\n";
  for (const auto& line : drawing.scoreLines) std::cout << line << "\n";
  // A run without a score label shows 0.
  std::cout << "Score: " << (run.scoreLabel.empty() ? "0" : printable(run.scoreLabel)) << "\n";
  std::cout << "Outcome: " << printable(run.outcome) << "\n";
  if (!run.breakdown.empty()) {
    std::cout << "--- Time ---\n";
    for (const auto& kept : run.breakdown)
      for (const auto& line : qxbreakdown::printedLines(qxbreakdown::restoredBreakdown(kept)))
        std::cout << printable(line) << "\n";
  }
}

}  // namespace

bool isStoreCommand(const std::string& word) {
  for (const Command& c : kCommands) {
    if (word == c.name) return true;
  }
  return false;
}

// Accepts a value only when strtod consumes all of it, so "5" passes and "5%" does not. The empty
// string needs its own test, since there the end pointer equals the start and the length check
// would pass.
double parseThreshold(const std::string& value, const std::string& what) {
  char* end = nullptr;
  const double pct = std::strtod(value.c_str(), &end);
  // The range is written as a negated "inside" test so that "nan", which strtod accepts, is
  // refused: both comparisons are false for it.
  if (value.empty() || end != value.c_str() + value.size() || !(pct >= 0 && pct <= 1000)) {
    throw qxcli::UsageError(what + " wants a per cent from 0 to 1000, got '" + value + "'");
  }
  return pct;
}

std::vector<Run> loadSide(const std::string& idOrFile, const std::filesystem::path& storeFile,
                          std::string& name) {
  // Digits alone mean an id, so a report file named 12 has to be given as ./12.
  const bool isId =
      !idOrFile.empty() && idOrFile.find_first_not_of("0123456789") == std::string::npos;
  if (!isId) {
    name = "file " + printable(idOrFile);
    Run run = readReport(idOrFile);
    name += " (" + qxruns::describeRun(run) + ")";
    return {std::move(run)};
  }
  // Opened only for an id; comparing two report files never opens the store.
  qxruns::RunStore store(storeFile);
  // A word of digits can still fail here, for example 0 or a number above INT64_MAX; it is not
  // tried as a file name then.
  const std::int64_t id = parseId(idOrFile);
  Run run = loadRun(store, id);
  name = "run " + idOrFile + " (" + qxruns::describeRun(run) + ")";
  // A run outside a series stands alone. Otherwise the whole series replaces it as this side,
  // while the heading still describes the run that was asked for.
  if (run.series.empty()) return {std::move(run)};
  std::vector<Run> series = store.loadSeries(run.series);
  name += fmt::format(", with its series of {} repeats", series.size());
  return series;
}

int printComparison(const std::vector<Run>& base, const std::string& baseName,
                    const std::vector<Run>& now, const std::string& newName, double thresholdPct) {
  const auto c = qxruns::compareRuns(base, now, thresholdPct);
  std::cout << qxruns::formatComparison(c, baseName, newName) << std::flush;
  return c.regression ? kRegression : kDone;
}

// Needs argv[1] to be a name from kCommands. Usage problems return through the parser; the try
// block below covers the work on files and the store.
int runStoreCommand(int argc, char** argv) {
  const std::string name = argv[1];
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (name == c.name) command = &c;
  }
  std::string storeText;
  double threshold = qxruns::kDefaultThresholdPct;
  std::string details = std::string(command->what) + "\nOptions:\n" + kStoreOptions;
  const bool isCompare = name == "compare";
  if (isCompare) {
    details +=
        "  --threshold=PCT          how much slower a level and script may be beyond the noise\n"
        "                           band before it counts, in per cent (default 5)\n";
  }
  details +=
      "\nExit status:\n"
      "  0  done";
  details += isCompare ? ": no level and script is slower beyond the threshold\n" : "\n";
  details +=
      "  1  an error: bad usage, an unknown id, a file that is not a run report, a run\n"
      "     store that cannot be read or written\n";
  if (isCompare)
    details += "  4  a level and script is slower beyond the threshold and the noise\n";

  qxcli::Parser cli(std::string("qxbench ") + command->name, command->synopsis, details, kFatal);
  cli.text("runs", 0, storeText);
  if (isCompare) {
    cli.option("threshold", 0, [&](const std::string& value, const std::string& what) {
      threshold = parseThreshold(value, what);
    });
  }
  // Skipping the program's name puts the command word in its place, so the parser sees only what
  // follows it. A status here ends the command before any file is touched.
  if (const auto status = cli.parse(argc - 1, argv + 1)) return *status;
  if (command->positionals == kOneOrMore && cli.positional().empty())
    return cli.usageError(fmt::format("{} wants at least one id", command->name));
  if (command->positionals != kOneOrMore &&
      static_cast<int>(cli.positional().size()) != command->positionals) {
    return cli.usageError(fmt::format("{} wants {} argument{}", command->name, command->positionals,
                                      command->positionals == 1 ? "" : "s"));
  }
  const std::filesystem::path storeFile =
      storeText.empty() ? qxruns::defaultStorePath() : std::filesystem::path(storeText);
  const auto& args = cli.positional();
  try {
    if (name == "runs") {
      qxruns::RunStore store(storeFile);
      std::cout << fmt::format("{:>5}  {:<24}  {:<32}  {:<12}  {:>3}  {:<17}  {}\n", "id",
                               "started (UTC)", "server", "alias", "N", "outcome", "score");
      for (const auto& r : store.list()) {
        std::cout << fmt::format(
            "{:>5}  {:<24}  {:<32}  {:<12}  {:>3}  {:<17}  {}\n", r.id, printable(r.startedUtc),
            printable(r.serverType + " " + r.host + ":" + std::to_string(r.port)),
            printable(r.alias), r.clients, printable(r.outcome), printable(r.scoreLabel));
      }
    } else if (name == "show") {
      qxruns::RunStore store(storeFile);
      const std::int64_t id = parseId(args[0]);
      showRun(id, loadRun(store, id));
    } else if (name == "delete") {
      std::vector<std::int64_t> ids;
      // Every id is parsed before the store is opened, so one bad word in the list means nothing
      // is removed.
      for (const auto& word : args) ids.push_back(parseId(word));
      qxruns::RunStore store(storeFile);
      // Returns the ids that are not kept. With 3 kept and 99 not, "delete 3 99" reports 99,
      // leaves run 3 in place and exits with 1.
      const auto missing = store.remove(ids);
      if (!missing.empty()) {
        throw std::runtime_error(fmt::format("no run with id {} in {}; none deleted",
                                             fmt::join(missing, ", "), storeFile.string()));
      }
      std::cout << fmt::format("Deleted run{} {} from {}\n", ids.size() == 1 ? "" : "s",
                               fmt::join(ids, ", "), storeFile.string());
    } else if (name == "export") {
      qxruns::RunStore store(storeFile);
      // Nothing else goes to stdout, so the output can be redirected to a file and imported again.
      std::cout << qxruns::renderReport(loadRun(store, parseId(args[0]))) << std::flush;
    } else if (name == "import") {
      // Read before the store is opened, so a bad report fails without touching it.
      const Run run = readReport(args[0]);
      qxruns::RunStore store(storeFile);
      // The id is that of the new run or of the one kept before; both cases exit with 0, so
      // importing a report twice is not an error.
      const auto [id, kept] = store.saveOnce(run);
      if (kept) {
        std::cout << "Imported " << printable(args[0]) << " as run " << id << "\n";
      } else {
        std::cout << printable(args[0]) << " is kept already as run " << id << "; not kept again\n";
      }
    } else {
      std::string baseName, newName;
      // The base is loaded first, so when both sides are bad the error names the base.
      const auto base = loadSide(args[0], storeFile, baseName);
      const auto now = loadSide(args[1], storeFile, newName);
      return printComparison(base, baseName, now, newName, threshold);
    }
  } catch (const std::exception& e) {
    std::cerr << "qxbench: " << e.what() << "\n";
    return kFatal;
  }
  return kDone;
}

}  // namespace qxbench

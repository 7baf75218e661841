// qxbench: the tool's test plan without a window. Connects, prepares the alias, runs the driver
// with a console window port that answers its questions itself, prints the Logs, Errors and
// Scores lines, and optionally writes a JSON report; keeps every run in the run store and can
// compare it with a baseline. Options and exit codes follow pgbench's and psql's; see kDetails.
//   qxbench [-h HOST[:PORT][,...]] [-p PORT] -U USER -c CLIENTS [--route first|round-robin]
//           [--report FILE] [--start-delay-ms MS]
//           [--server-name NAME] [--server-type TYPE] [--runs FILE] [--repeat R]
//           [--baseline ID|FILE [--threshold PCT]] [--tls-mode MODE] [--tls-ca FILE] ALIAS
//   qxbench runs|show|delete|compare|export|import ...   (tools/qxbench_runs.h)
//   qxbench report ID|FILE [--baseline ID|FILE] --html OUT   (tools/qxbench_report.h)
// The server types are the families of families/registry.h. The password comes from
// QX_PASSWORD, else from a prompt without echo on a terminal. On a server without aliases the
// alias is the database.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "breakdown/classes.h"
#include "cli/options.h"
#include "cli/password.h"
#include "client/io_runtime.h"
#include "client/node_list.h"
#include "families/registry.h"
#include "lifecycle/run_lifecycle.h"
#include "loadtest/box_texts.h"
#include "loadtest/driver.h"
#include "runstore/compare.h"
#include "runstore/report.h"
#include "runstore/store.h"
#include "scoring/draw_chart.h"
#include "scripts/catalogue.h"
#include "serverlink/components.h"
#include "tools/qxbench_report.h"
#include "tools/qxbench_runs.h"

namespace {

// The only state the signal handler shares with the run. It holds one request, so several presses
// of Ctrl-C between two polls count as one.
std::atomic<bool> interruptRequested{false};
// Runs in signal context, where printing, locking or calling the driver could deadlock on
// something the interrupted thread holds. It therefore only raises the flag and leaves the abort
// itself to ConsoleWindow::processEvents.
void onInterrupt(int) {
  interruptRequested.store(true);
}

// Prints what the window would show; Ctrl-C becomes an "Abort" click at the next point where
// the window would process its events. Every question is answered Yes.
class ConsoleWindow : public qxloadtest::WindowPort {
 public:
  // What clientCount tells the driver; main sets it from --clients before the first run.
  int clients = 1;
  // The driver of the run in progress, not owned. main sets it before each runPlan and puts it
  // back to null afterwards, so that an abort click can only reach a plan that is running.
  qxloadtest::TestDriver* driver = nullptr;
  // Scores are collected rather than printed at once, because the driver may clear them and start
  // again; main prints what is left when the plan has ended.
  std::vector<std::string> scores;

  // There are no widgets here, so the calls that only move, show or enable one do nothing.
  void selectPage(qxloadtest::Page) override {}
  void setProgressMaximum(int) override {}
  void setProgressPosition(int) override {}
  void setProgressVisible(bool) override {}
  void setRunTestEnabled(bool) override {}
  void setAliasBoxEnabled(bool) override {}
  void setClientCountEnabled(bool) override {}
  void setAbortEnabled(bool) override {}
  int clientCount() const override { return clients; }
  void setCursor(qxloadtest::Cursor) override {}
  // Never waits for input, so a plan can run unattended. The question still goes to the output
  // with the answer taken, and std::endl flushes it so that it shows at once in a pipe or a log
  // file.
  bool askYesNo(qxloadtest::BoxKind, const std::string& text) override {
    std::cout << "? " << oneLine(text) << " -> Yes" << std::endl;
    return true;
  }
  // Takes the abort box's own kind and text through askYesNo, so that the question is printed like
  // the others and a Ctrl-C needs no second confirmation.
  bool askAbort() override {
    return askYesNo(qxloadtest::boxes::kAbortQuestion.kind, qxloadtest::boxes::kAbortQuestion.text);
  }
  void showMessage(qxloadtest::BoxKind, const std::string& text) override {
    std::cout << "! " << oneLine(text) << std::endl;
  }
  // The order of the two tests matters: with no driver set the exchange is not reached and the
  // request stays pending for the next driver. The exchange reads and clears in one step, so that
  // one request gives one click and a signal arriving in between is not lost.
  void processEvents() override {
    if (driver != nullptr && interruptRequested.exchange(false)) driver->BtnAbortClick();
  }
  void appendLog(const std::string& line) override { std::cout << line << std::endl; }
  void appendError(const std::string& line) override {
    std::cout << "[Errors] " << line << std::endl;
  }
  void appendScore(const std::string& line) override { scores.push_back(line); }
  void clearScores() override { scores.clear(); }
  // The score printed and kept is the one the driver drew (RunLifecycle keeps it).
  void setScoreLabel(const std::string&, qxscoring::Rgb) override {}
  void drawChart(const qxscoring::ChartModel&) override { std::cout.flush(); }

 private:
  // A line break becomes one blank. Copies rather than replacing in place: GCC 12 at -O3 warns
  // (-Wrestrict) inside std::string::replace with a literal.
  static std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Only the pair \r\n counts as a line break; a lone \r or \n is copied as it is. The test of
      // i + 1 comes first and keeps the look-ahead inside the text when \r is the last character.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        // Looking at the last character written also folds several breaks into one: "a\r\n\r\nb"
        // becomes "a b", since the second pair finds the blank left by the first. A break at the
        // very start still gives a blank.
        if (out.empty() || out.back() != ' ') out += ' ';  // "server. \r\nPlease": one blank
        // Steps onto the \n; the loop's own increment then passes it.
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  }
};

// Exit codes, as psql's.
constexpr int kDone = 0;
// Also the value each run's status starts from, so that an outcome which is neither completed nor
// stopped on errors exits with 1.
constexpr int kFatal = 1;  // ours: bad usage, an interrupted or broken run, an unwritable report
// Returned for a failed connect as well as a failed prepareAlias, in both cases before any driver
// exists.
constexpr int kConnectionFailed = 2;
constexpr int kScriptFailed = 3;
using qxbench::kRegression;  // 4: slower than the baseline beyond the threshold

constexpr char kSynopsis[] =
    "usage: qxbench [-h HOST] [-p PORT] -U USER -c CLIENTS [OPTION]... ALIAS\n"
    "       qxbench --host H --port P --user U --alias A --clients N [OPTION]...\n"
    "       qxbench runs | show ID | delete ID... | compare BASE NEW | export ID | import FILE\n"
    "               [--runs FILE]\n"
    "       qxbench report ID|FILE [--baseline ID|FILE] --html OUT\n";
// The markers @PORTS@, @TYPES@ and @DEFAULT_TYPE@ are filled in by details(), which replaces the
// first occurrence of each. All three must stay in the text: replacing at a marker that is not
// found throws std::out_of_range while main is still building its parser.
constexpr char kDetails[] =
    "Runs the load-test plan to CLIENTS clients on ALIAS without a window: the Logs and\n"
    "Errors lines as they come, then the Scores.\n"
    "\n"
    "Options:\n"
    "  -h, --host=HOST          server address (default 127.0.0.1), or a cluster's nodes as\n"
    "                           HOST[:PORT],HOST[:PORT],... (the first serves qxbench's own\n"
    "                           session: the alias, the fixed tables, the drops)\n"
    "  -p, --port=PORT          server port, 1 to 65535 (@PORTS@);\n"
    "                           in a node list, the port of a node given without one\n"
    "  --route=ROUTE            on a cluster, which node serves each worker: round-robin\n"
    "                           (client 1 on the first node, client 2 on the second, ...;\n"
    "                           the default) or first (every worker on the first node)\n"
    "  -U, --user=USER          user name (required)\n"
    "  -c, --clients=N          the plan's last level, 1 to 100 clients (required)\n"
    "  --alias=ALIAS            the alias, in place of the last argument; on a server without\n"
    "                           aliases the database, where the user must be allowed to create\n"
    "                           tables\n"
    "  --report=FILE            write a JSON report of the run to FILE (with --repeat, of the\n"
    "                           last run); its shape: /usr/share/doc/qxtest/report.md.gz\n"
    "  --runs=FILE              the run store every run is kept in (default $QX_RUNS, else\n"
    "                           ${XDG_DATA_HOME:-~/.local/share}/qxtest/runs.sqlite)\n"
    "  --repeat=R               run the whole plan R times, 1 to 100, and keep each run;\n"
    "                           then one line per level and script: the median of the\n"
    "                           runs' averages and their spread\n"
    "  --baseline=ID|FILE       then compare the run with a kept run (and its repeats) or a\n"
    "                           JSON report, as 'qxbench compare' does, and exit as it does\n"
    "  --threshold=PCT          how much slower than the baseline a level and script may be\n"
    "                           beyond the noise band, in per cent (default 5)\n"
    "  --start-delay-ms=MS      pause before each script's workers start, 0 to 600000\n"
    "                           (default 3000)\n"
    "  --work-divisor=D         divide the scripts' loop counts by D, 1 to 1000000 (default\n"
    "                           1: the full work); a short plan for a first try or a test,\n"
    "                           kept with the run\n"
    "  --server-name=NAME       the server name the transport is given (default TellmarkQX)\n"
    "  --server-type=TYPE       @TYPES@ (default @DEFAULT_TYPE@)\n"
    "  --tls-mode=MODE          TLS on every connection: disable, prefer (encrypt when the\n"
    "                           server offers it, verify nothing; the default), require,\n"
    "                           verify-ca (the server's certificate must chain to the CA\n"
    "                           file) or verify-full (and name the host connected to);\n"
    "                           qxdb offers no TLS and refuses the last three\n"
    "  --tls-ca=FILE            the CA certificates (PEM) the verify modes trust\n"
    "  --sample-ms=MS           on a server whose time breakdown is sampled: how often it\n"
    "                           samples the workers, 10 to 1000 (default 20)\n"
    "  --no-breakdown           leave out the time breakdown (no sampler, no accounts read)\n"
    "  --stall-timeout=S        how long the server may leave the run's own connection\n"
    "                           unanswered (it asks several times a second) before the run\n"
    "                           counts it as stopped, abandons every statement waiting on it\n"
    "                           and stops, 1 to 3600 seconds (default 15)\n"
    "  -V, --version            print the version and exit\n"
    "  -?, --help               print this help and exit\n"
    "Long options take their value after a blank or after '='. As with pgbench, -d is not\n"
    "the database: the alias is the last argument (or --alias).\n"
    "\n"
    "Environment:\n"
    "  QX_HOST, QX_PORT, QX_USER  defaults of --host, --port and --user (an option wins)\n"
    "  QX_TLS_MODE, QX_TLS_CA   defaults of --tls-mode and --tls-ca (an option wins)\n"
    "  QX_PASSWORD              the password; without it qxbench asks for one on a terminal\n"
    "  QX_RUNS                  the run store, when --runs is not given\n"
    "\n"
    "Commands on the kept runs:\n"
    "  qxbench runs             list them, newest first; each command takes --runs FILE\n"
    "                           and --help\n"
    "  qxbench show ID          print one as the run printed it: the Logs, Errors and Scores\n"
    "                           lines, the outcome and the time breakdown\n"
    "  qxbench delete ID...     remove kept runs, each one alone (a repeat takes none of its\n"
    "                           series with it); an unknown id removes none\n"
    "  qxbench compare BASE NEW  compare two, each a kept id or a JSON report\n"
    "                           (--threshold PCT; exit status 4 as below)\n"
    "  qxbench export ID        write one as its JSON report on stdout\n"
    "  qxbench import FILE      keep the run of a JSON report, unless it is kept already\n"
    "  qxbench report ID|FILE --html=OUT  write one as an HTML page that opens offline\n"
    "                           (--baseline ID|FILE to compare, --threshold PCT; exit\n"
    "                           status 4 as below)\n"
    "\n"
    "Exit status:\n"
    "  0  the whole plan completed\n"
    "  1  an error of qxbench's own: bad usage, no password (QX_PASSWORD unset and no\n"
    "     terminal to ask on), a run interrupted (Ctrl-C) or\n"
    "     broken off by an unexpected failure, a report it cannot write\n"
    "  2  the connection failed: no server, a refused login, the TLS that --tls-mode asks\n"
    "     for (a server without it, a certificate not trusted or for another host, an\n"
    "     unreadable CA file), or an alias that cannot be opened and prepared (its fixed\n"
    "     tables)\n"
    "  3  a script failed: a worker's error stopped the plan (listed under [Errors]), a\n"
    "     worker's lost connection included, or the server stopped answering (a\n"
    "     'qxbench:' line names the stall)\n"
    "  4  with --baseline (and for 'compare' and 'report'): a level and script is slower\n"
    "     than the baseline: with repeats on both sides its confidence interval lies wholly\n"
    "     above the threshold, else it is beyond the noise band by more than the threshold\n"
    "A run that cannot be kept (a store that is not ours, corrupt, read-only, locked or on a\n"
    "full disk) is still run, shown and reported; a 'qxbench:' line says why.\n";

// "qxdb or postgresql": the command-line names of the families, in the list's order.
std::string typeChoices() {
  const auto& families = qxfamilies::all();
  std::string out;
  for (std::size_t i = 0; i < families.size(); ++i) {
    // The separator goes before each name but the first, and the last one gets " or ": three
    // families A, B and C give "A, B or C", two give "A or B".
    if (i > 0) out += i + 1 == families.size() ? " or " : ", ";
    out += families[i]->commandLineName();
  }
  return out;
}

// kDetails with the families of the list filled in: the server types, the default one, and each
// family's default port.
std::string details() {
  // The default family's port leads the list, whatever its place in the registry; the others
  // follow with their names, as in "default 1000, 2000 for other".
  std::string ports = fmt::format("default {}", qxfamilies::defaultFamily().defaultPort());
  for (const qxfamilies::ServerFamily* f : qxfamilies::all()) {
    // Compares addresses, not names: the registry's list and defaultFamily() refer to the same
    // family objects, so the default is not listed twice.
    if (f != &qxfamilies::defaultFamily())
      ports += fmt::format(", {} for {}", f->defaultPort(), f->commandLineName());
  }
  std::string out = kDetails;
  // Replaces one marker in place. The positions of everything behind it shift, which is why the
  // width of the port line is measured only after all three are filled.
  const auto fill = [&out](std::string_view key, const std::string& value) {
    out.replace(out.find(key), key.size(), value);
  };
  fill("@PORTS@", ports);
  fill("@TYPES@", typeChoices());
  fill("@DEFAULT_TYPE@", std::string(qxfamilies::defaultFamily().commandLineName()));
  // The ports of many families go on under the option's text rather than past the 90th column.
  constexpr std::size_t kWidth = 90, kIndent = 27;
  // The option's line is found by its own text, since its offset depends on what was filled in
  // before it.
  const std::size_t line = out.find("  -p, --port=PORT");
  // The distance to the line's end is its length. The text around the ports takes 54 columns, so
  // ports of up to 36 characters stay on one line and 37 make it 91 and call for a break.
  if (line != std::string::npos && out.find('\n', line) - line > kWidth) {
    // Searches backwards from column 90 for the last ", " that starts within the width, so that
    // the first line keeps as many ports as fit.
    const std::size_t cut = out.rfind(", ", line + kWidth - 1);
    // A comma inside the first 27 columns belongs to the option itself ("-p, --port"), and
    // breaking there would tear the option's name apart. The blank after the chosen comma gives
    // way to the line break and the indent. There is one break at most; the rest stays on the
    // second line.
    if (cut != std::string::npos && cut > line + kIndent)
      out.replace(cut, 2, ",\n" + std::string(kIndent, ' '));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Commands are recognised only as the very first argument, before any option is parsed. An alias
  // that has the name of a command can still be used after an option, as in "qxbench -U u -c 5
  // runs", or through --alias.
  if (argc > 1 && qxbench::isStoreCommand(argv[1])) return qxbench::runStoreCommand(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "report") return qxbench::runReportCommand(argc, argv);
  // Joins the client library's I/O thread as main returns, after every connection owner below.
  qxclient::IoThreadStop ioThreadStop;
  qxserverlink::ConnectSettings settings;
  std::string alias;
  std::string reportPath;
  std::string storeText;
  std::string baseline;
  double threshold = qxruns::kDefaultThresholdPct;
  int repeats = 1;
  int clients = 0;
  long startDelayMs = qxloadtest::kStartDelay.count();
  long workDivisor = 1;
  long sampleMs = qxbreakdown::kDefaultPeriod.count();
  long stallSeconds = qxloadtest::kDefaultStallTimeout.count();
  bool breakdown = true;
  // Stays empty until a port is given, because the default depends on the server type, which may
  // come later on the command line.
  std::optional<std::uint16_t> port;
  // Kept as text until the port is known: a node without a port of its own takes that one. It
  // starts as the default address, so that no --host at all goes the same way as a single host.
  std::string hostText = settings.serverIp;
  std::optional<qxclient::Route> route;
  // Records that a user was given at all, by option or environment, apart from what the name is.
  bool haveUser = false;
  // Options write straight into the locals above through references, so they have their values
  // only after parse() has returned. kFatal is handed over as the exit code for bad usage.
  qxcli::Parser cli("qxbench", kSynopsis, details(), kFatal);
  cli.text("host", 'h', hostText)
      .option("port", 'p',
              [&](const std::string& value, const std::string& what) {
                // The range has been checked to be 1 to 65535, so the narrowing cast loses
                // nothing.
                port = static_cast<std::uint16_t>(qxcli::number(what, value, 1, 65535));
              })
      .option("user", 'U',
              [&](const std::string& value, const std::string&) {
                settings.userName = value;
                haveUser = true;
              })
      .count("clients", 'c', clients, 1, 100)
      .text("alias", 0, alias)
      .text("report", 0, reportPath)
      .text("runs", 0, storeText)
      .count("repeat", 0, repeats, 1, 100)
      .text("baseline", 0, baseline)
      .option("threshold", 0,
              [&](const std::string& value, const std::string& what) {
                threshold = qxbench::parseThreshold(value, what);
              })
      .count("start-delay-ms", 0, startDelayMs, 0, 600000)
      .count("work-divisor", 0, workDivisor, 1, 1000000)
      .count("sample-ms", 0, sampleMs, qxbreakdown::kMinPeriod.count(),
             qxbreakdown::kMaxPeriod.count())
      .flag("no-breakdown", 0, [&] { breakdown = false; })
      .option(
          "route", 0,
          [&](const std::string& value, const std::string& what) {
            route = qxclient::parseRoute(value);
            if (!route) {
              throw qxcli::UsageError(what + " must be first or round-robin, got '" + value + "'");
            }
          })
      .count("stall-timeout", 0, stallSeconds, qxloadtest::kMinStallTimeout.count(),
             qxloadtest::kMaxStallTimeout.count())
      .text("server-name", 0, settings.serverName)
      .option(
          "server-type", 0,
          [&](const std::string& value, const std::string& what) {
            // The lookup gives null for an unknown name; the refusal then lists the names in the
            // registry, so a new family appears in it without a change here.
            const qxfamilies::ServerFamily* family = qxfamilies::byCommandLineName(value);
            if (!family)
              throw qxcli::UsageError(what + " must be " + typeChoices() + ", got '" + value + "'");
            settings.family = family;
          })
      .option("tls-mode", 0,
              [&](const std::string& value, const std::string& what) {
                const auto mode = qxclient::parseTlsMode(value);
                if (!mode) {
                  throw qxcli::UsageError(
                      what + " must be disable, prefer, require, verify-ca or verify-full, got '" +
                      value + "'");
                }
                settings.tls.mode = *mode;
              })
      .text("tls-ca", 0, settings.tls.caFile)
      .fromEnvironment("QX_HOST", "host")
      .fromEnvironment("QX_PORT", "port")
      .fromEnvironment("QX_USER", "user")
      .fromEnvironment("QX_TLS_MODE", "tls-mode")
      .fromEnvironment("QX_TLS_CA", "tls-ca");
  // A status here means the program is to end with it now; an empty result means the options are
  // in place and the run goes on.
  if (const auto status = cli.parse(argc, argv)) return *status;
  if (cli.positional().size() > 1)
    return cli.usageError("unexpected argument '" + cli.positional()[1] + "'");
  if (!cli.positional().empty()) {
    // Two aliases are refused even when they are equal, rather than letting one win silently over
    // the other.
    if (!alias.empty())
      return cli.usageError("the alias is given twice: --alias and '" + cli.positional()[0] + "'");
    alias = cli.positional()[0];
  }
  // Zero clients can only mean that the option was not given, since its range starts at 1.
  if (!haveUser || alias.empty() || clients == 0) {
    return cli.usageError("the user (-U), the alias and the clients (-c) are required");
  }
  // Has to follow the parsing, when the family is settled, and come before the node list, which
  // uses it for nodes without a port.
  settings.port = port ? *port : settings.family->defaultPort();
  try {
    // With --port 7000 the list "a:6000,b" gives a on 6000 and b on 7000. The first node then
    // becomes the main server, and its port overwrites settings.port; the rest go to otherNodes,
    // which stays empty for a single host.
    const std::vector<qxclient::Node> nodes = qxclient::parseNodeList(hostText, settings.port);
    settings.serverIp = nodes.front().host;
    settings.port = nodes.front().port;
    settings.otherNodes.assign(nodes.begin() + 1, nodes.end());
  } catch (const qxclient::NodeListError& e) {
    return cli.usageError(std::string("--host: ") + e.what());
  }
  // Can be tested only once the list is split; a single host passes for every family.
  if (!settings.otherNodes.empty() && !settings.family->clusters()) {
    return cli.usageError("--host: " + std::string(settings.family->commandLineName()) +
                          " takes one server, not a list of nodes");
  }
  settings.route = route.value_or(qxclient::Route::kRoundRobin);
  // Asked for after the checks of the options, so that nobody types a password only to be told of
  // a usage error.
  const auto password = qxcli::readPassword("QX_PASSWORD");
  if (!password) return cli.usageError("no password: set QX_PASSWORD or run from a terminal");
  settings.password = *password;
  const std::filesystem::path storeFile =
      storeText.empty() ? qxruns::defaultStorePath() : std::filesystem::path(storeText);

  // The baseline is read first: an unknown id or a broken file ends here, before any load.
  std::vector<qxruns::Run> baseRuns;
  std::string baseName;
  if (!baseline.empty()) {
    try {
      // loadSide also fills in baseName, the label the comparison at the end prints. The runs are
      // held in memory from here on, so what this run adds to the store cannot change the
      // baseline.
      baseRuns = qxbench::loadSide(baseline, storeFile, baseName);
    } catch (const std::exception& e) {
      std::cerr << "qxbench: " << e.what() << "\n";
      return kFatal;
    }
  }

  // The empty braces zero the structure: no extra signals blocked and no SA_RESTART, so a system
  // call that Ctrl-C interrupts may return early with EINTR. Installed only now, so a Ctrl-C
  // during the baseline read or earlier does not go through the flag.
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  ::sigaction(SIGINT, &sa, nullptr);

  qxserverlink::Components server;
  ConsoleWindow window;
  window.clients = static_cast<int>(clients);
  const std::size_t nodeCount = 1 + settings.otherNodes.size();
  // Round-robin gives client 1 the first node, client 2 the second and so on, so 5 nodes with 3
  // clients leave the last 2 without work. The comparison also keeps the unsigned subtraction
  // below from wrapping. It is a note only; the run goes on.
  if (settings.route == qxclient::Route::kRoundRobin && nodeCount > std::size_t(clients)) {
    std::cout << "qxbench: note: " << nodeCount << " nodes for at most " << clients
              << " clients: the last " << nodeCount - std::size_t(clients) << " get no worker"
              << std::endl;
  }

  try {
    server.connect(settings);
  } catch (const std::exception& e) {
    // The window's text goes to stdout with the rest of the transcript, the actual reason to
    // stderr.
    window.showMessage(qxloadtest::boxes::kConnectFailed.kind,
                       qxloadtest::boxes::kConnectFailed.text);
    std::cerr << "qxbench: " << e.what() << "\n";
    return kConnectionFailed;
  }
  // A try of its own, because the connection already stands at this point: unlike a failed
  // connect, a failure here has to close the server down before leaving.
  try {
    server.prepareAlias(alias);
  } catch (const std::exception& e) {
    window.showMessage(qxloadtest::boxes::kAliasFailed.kind, qxloadtest::boxes::kAliasFailed.text);
    std::cerr << "qxbench: " << e.what() << "\n";
    server.closeDown();
    return kConnectionFailed;
  }

  // The repeats of one --repeat share a series name, by which compare finds them all.
  const std::string series =
      repeats > 1 ? fmt::format("{}-{}", qxruns::utcNow(), ::getpid()) : std::string();
  // Every run that was made, a failed one included; the summary and the comparison read this list.
  std::vector<qxruns::Run> runs;
  // Only runs the store accepted, so it can be shorter than runs, or empty.
  std::vector<std::int64_t> ids;
  // Set anew by each repeat, so after the loop it speaks for the last run made. Since a failed run
  // ends the loop, kDone here means that all the repeats completed.
  int status = kFatal;
  std::size_t pausedWorkers = 0;
  // Declared after server and window, which each driver is given, so that the drivers are
  // destroyed before them.
  std::vector<std::unique_ptr<qxloadtest::TestDriver>> drivers;
  for (int repeat = 1; repeat <= repeats; ++repeat) {
    if (repeats > 1) std::cout << "--- Run " << repeat << " of " << repeats << " ---" << std::endl;
    // Without this, a run that ended before its driver cleared the scores would print those of the
    // run before.
    window.scores.clear();
    // Each run its own driver (and registry), kept to the end: workers an abort left paused
    // still hold their start gates.
    drivers.push_back(std::make_unique<qxloadtest::TestDriver>(
        window, server, std::chrono::milliseconds(startDelayMs)));
    qxloadtest::TestDriver& driver = *drivers.back();
    driver.setWorkDivisor(workDivisor);
    // From here until the pointer is reset, a Ctrl-C seen in processEvents aborts this driver's
    // plan.
    window.driver = &driver;
    driver.setStallTimeout(std::chrono::seconds(stallSeconds));
    // The run from its start to its keeping: the time breakdown from the source the server's
    // family supplies, on a cluster the watch of its nodes, where it ran.
    qxlifecycle::RunOptions options;
    options.breakdown = breakdown;
    options.samplePeriod = std::chrono::milliseconds(sampleMs);
    qxlifecycle::RunLifecycle life(server, settings, std::move(options));
    // The previous repeat left kDone here; without the reset an interrupted second run would pass
    // as completed.
    status = kFatal;
    const qxlifecycle::PlanEnd end = life.runPlan(driver);
    window.driver = nullptr;
    // A reference into life, not a copy: the series fields set on it below are part of what
    // life.keep stores.
    qxruns::Run& run = life.run();
    if (end.outcome == qxloadtest::RunOutcome::kCompleted) status = kDone;
    if (end.outcome == qxloadtest::RunOutcome::kStoppedOnErrors) status = kScriptFailed;
    if (end.failure) std::cout << "Run failed: " << run.failure << std::endl;
    for (const auto& line : qxruns::clusterLines(run.cluster)) std::cout << line << '\n';
    // Tested after the outcome, so that it overrides whatever status the outcome gave.
    if (const auto& stall = driver.stall()) {
      // Whatever way the run ended after it, a stall is a script that failed.
      status = kScriptFailed;
      // The silence is counted in milliseconds and shown in seconds with one decimal: 15400 prints
      // as 15.4 s.
      std::cerr << fmt::format(
          "qxbench: the server stopped answering: no answer for {:.1f} s (stall time-out {} s), "
          "found at {}; every statement waiting on it was abandoned\n",
          static_cast<double>(stall->silence.count()) / 1000, stallSeconds,
          qxruns::utcText(stall->at));
    }

    std::cout << "--- Scores ---\n";
    for (const auto& line : window.scores) std::cout << line << '\n';
    // A run that got no score prints 0, so the line is there for every run.
    std::cout << "Score: " << (run.scoreLabel.empty() ? "0" : run.scoreLabel) << '\n';
    std::cout << "Outcome: " << run.outcome << std::endl;
    // The breakdown has to be finished before its lines are read. If nothing was recorded, the
    // reason is noted when there is one, and otherwise nothing is printed; neither case changes
    // the exit status.
    if (life.recorded()) {
      life.finishBreakdown();
      std::cout << "--- Time ---\n";
      for (const auto& b : life.breakdown())
        for (const auto& line : qxbreakdown::printedLines(b)) std::cout << line << '\n';
      std::cout << std::flush;
    } else if (!life.breakdownFailure().empty()) {
      std::cout << "qxbench: note: time breakdown " << life.breakdownFailure() << std::endl;
    }

    // Set before the report and the keeping, so that both carry them. The index counts from 1
    // within a series, and 0 marks a single run, whose series name is empty.
    run.series = series;
    run.repeatIndex = repeats > 1 ? repeat : 0;
    pausedWorkers += driver.pausedWorkerCount();

    // With --repeat 3 the first two runs pass this by and the third writes the file, so no report
    // is overwritten within one call.
    if (!reportPath.empty() && repeat == repeats) {
      std::ofstream out(reportPath, std::ios::binary | std::ios::trunc);
      out << qxruns::renderReport(run);
      // Closed before the test, because buffered output may fail only when it is flushed, for
      // example on a full disk; testing earlier would miss that.
      out.close();
      if (!out) {
        std::cerr << "qxbench: cannot write the report to " << reportPath << "\n";
        // Replaces whatever status the run had, which also ends the repeats and leaves out the
        // comparison.
        status = kFatal;
      }
    }
    // Kept after the report: a store that waits for its lock, or fails, costs the report nothing.
    const qxlifecycle::KeptRun kept = life.keep(storeFile);
    // A positive id is the sign of success. A failure to keep is reported but leaves status alone,
    // so the exit code still tells how the plan went.
    if (kept.id > 0) {
      ids.push_back(kept.id);
      std::cout << "Kept as run " << ids.back() << " in " << storeFile.string() << std::endl;
    } else {
      std::cerr << "qxbench: the run was not kept: " << kept.error << "\n";
    }
    // Moves the run out of life, so it must stay behind the report and the keeping; after this
    // line run must not be read.
    runs.push_back(std::move(run));
    // Leaves only after the run was kept and added to runs, so a failed run still appears in the
    // store and in the summary.
    if (status != kDone) break;  // a failed run ends the repeats
  }

  if (repeats > 1) {
    // Counts the run that ended the series too: if the third of five fails, this prints "3 of 5".
    std::cout << "--- Repeats: " << runs.size() << " of " << repeats << " ---\n";
    for (const auto& row : qxruns::summarizeRepeats(runs))
      std::cout << qxruns::formatRepeatRow(row) << '\n';
    std::cout << std::flush;
  }

  // Only a completed plan is compared, so the exit code of a failed one is not replaced by the
  // comparison's verdict.
  if (status == kDone && !baseRuns.empty()) {
    // Three kept repeats, the last with id 12, are named "run 12, with its series of 3 repeats"
    // and then the description in brackets. A run the store refused has no id and is called "this
    // run".
    std::string newName = ids.empty() ? "this run" : "run " + std::to_string(ids.back());
    if (runs.size() > 1) newName += fmt::format(", with its series of {} repeats", runs.size());
    newName += " (" + qxruns::describeRun(runs.back()) + ")";
    // The verdict becomes the exit status, so a run that completed can still end with kRegression.
    status = qxbench::printComparison(baseRuns, baseName, runs, newName, threshold);
  }

  // Like the window closing: drop the fixed tables. Workers an abort left paused stay blocked
  // on their start gates; their threads are detached, so returning from main ends them.
  if (pausedWorkers > 0) {
    std::cerr << "qxbench: " << pausedWorkers << " paused workers left\n";
  }
  // Comes once, after the last repeat: all the repeats share this one connection and the tables
  // prepared for the alias.
  server.closeDown();
  return status;
}

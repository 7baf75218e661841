/*
 * Decides from the program's arguments whether it goes on to start or ends at once with an exit
 * status. The raw words are scanned first, then the parser handles the options, and last come the
 * operands it left over. The first stage that objects settles the result, so a refused word wins
 * over a --help beside it. An empty result means that nothing asked the program to end.
 */
#include "app/command_line.h"

#include <string>

#include "cli/options.h"

namespace qxapp {
namespace {

// Handed to the parser for its usage errors; the exit status list in kDetails states the same
// number and has to change with it.
constexpr int kUsageStatus = 2;

constexpr char kSynopsis[] = "usage: qxtest [--help | --version]\n";
// The defaults quoted here, such as port 16100 and the run store's path, are plain text, so a
// change to the real ones must be repeated by hand.
constexpr char kDetails[] =
    "The desktop tool that measures how a database server performs under concurrent client\n"
    "load. Enter the server's address, port, user and password and press Connect; pick a\n"
    "database alias and the maximum number of clients N, and press Run Test. At every load\n"
    "level from 1 to N the tool runs four fixed SQL benchmark scripts (Processor Test, Disk\n"
    "Write, Disk cache, Locking), each in as many worker threads as the level, all released\n"
    "together, and shows every worker's result on the Logs page, the errors on the Errors page,\n"
    "a bar chart of the averages, a score line per level on the Scores page and an overall\n"
    "score. Once the run has ended, the Time page shows where each level's time went: per\n"
    "script, the shares of the classes the server can report (CPU, I/O, Lock, Client, Other,\n"
    "and where sampled LWLock and IPC/Timeout), and the server's counters over it.\n"
    "\n"
    "The server is of a kind the Server Type box lists (qxdb, started with qxdb serve, by\n"
    "default). The tool creates scratch tables in the chosen database and drops them again. One\n"
    "test runs per start of the program. Every run is kept, as it ends, in the run store, and\n"
    "the Logs page ends with its id; \"Compare with\" draws a kept run of the same server type\n"
    "beside the run, before it or after it has ended (qxbench runs lists them).\n"
    "\n"
    "Options:\n"
    "  -V, --version            print the version and exit\n"
    "  -?, --help               print this help and exit\n"
    "Both work without a display. Any other argument is refused with exit status 2, Qt's own\n"
    "(-platform, -style, ...) too: QT_QPA_PLATFORM chooses the platform plugin.\n"
    "\n"
    "Environment:\n"
    "  QX_PASSWORD              the initial text of the Password box (never shown or logged)\n"
    "  QX_RUNS                  the run store (default\n"
    "                           ${XDG_DATA_HOME:-~/.local/share}/qxtest/runs.sqlite)\n"
    "  QX_LOG_PORT              the UDP port on 127.0.0.1 that the diagnostic messages are sent\n"
    "                           to (default 16100), where qxlogview prints them\n"
    "  DISPLAY                  the X display the window opens on\n"
    "  QT_QPA_PLATFORM          Qt's platform plugin, when not the desktop's own (xcb, wayland)\n"
    "  TMPDIR                   the folder of a crash report (default /tmp)\n"
    "\n"
    "Exit status:\n"
    "  0  the window was closed, or the help or the version was printed\n"
    "  1  the version record of the program cannot be read (--version)\n"
    "  2  bad usage: an argument other than the options above\n"
    "When Qt cannot open the display, or a fatal signal ends the program, it ends by that signal\n"
    "(after a fatal signal it writes a crash report first and names it on standard error).\n";

}  // namespace

std::optional<int> readCommandLine(int argc, char** argv) {
  qxcli::Parser cli("qxtest", kSynopsis, kDetails, kUsageStatus);
  // getopt would read "-platform" as the letters -p -l ...: name the whole word instead.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // By getopt's convention the words after "--" are operands, so "-- -platform" passes this scan
    // and is refused further down as an unexpected argument.
    if (word == "--") break;
    // Refuses a single dash followed by two or more characters. "-V" and "-?" have only two
    // characters and "--help" has a second dash, so they go on to the parser; bundled letters such
    // as "-V?" are refused as well.
    if (word.size() > 2 && word[0] == '-' && word[1] != '-')
      return cli.usageError("unknown option '" + word +
                            "' (Qt's own options are not taken: QT_QPA_PLATFORM chooses the "
                            "platform plugin)");
  }
  // Tests whether there is a status, not its value: a 0 after the help text must end the program
  // too.
  if (const auto status = cli.parse(argc, argv)) return status;
  // Operands are known only once parse has run; the message names just the first of them.
  if (!cli.positional().empty())
    return cli.usageError("unexpected argument '" + cli.positional().front() + "'");
  return std::nullopt;
}

}  // namespace qxapp

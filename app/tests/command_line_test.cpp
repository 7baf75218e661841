// The built qxtest's command line, run as a user runs it from a terminal with no display at
// all (no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM): --help and --version print and exit 0
// before any platform plugin is loaded; any other argument is refused with exit status 2 and
// opens no window. One table of [arguments, exit status, stdout, stderr] run by one loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/process.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int exitStatus;
  std::string out;  // exact, or a prefix when it ends in "..."
  std::string err;  // exact, or a prefix when it ends in "..."
};

class QxtestCli : public testing::TestWithParam<CliCase> {};

void expectText(const std::string& actual, const std::string& expected) {
  if (expected.size() >= 3 && expected.compare(expected.size() - 3, 3, "...") == 0)
    EXPECT_EQ(actual.substr(0, expected.size() - 3), expected.substr(0, expected.size() - 3))
        << actual;
  else
    EXPECT_EQ(actual, expected);
}

TEST_P(QxtestCli, PrintsAndExitsWithoutADisplay) {
  const CliCase& c = GetParam();
  std::vector<std::string> argv{QX_QXTEST_BINARY};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // A program that wrongly goes on to open the window aborts (no display) or, with a crash
  // handler's report, dies of a signal: either fails the status check.
  const auto r = qxtestsupport::runProcess(argv, {{"DISPLAY", std::nullopt},
                                                  {"WAYLAND_DISPLAY", std::nullopt},
                                                  {"QT_QPA_PLATFORM", std::nullopt}});
  EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
  expectText(r.out, c.out);
  expectText(r.err, c.err);
}

const std::string kHelp = "usage: qxtest [--help | --version]\n\nThe desktop tool...";
const std::string kVersion = "qxtest " QX_PROJECT_VERSION "\n";
const std::string kUsageTail =
    "usage: qxtest [--help | --version]\nTry 'qxtest --help' for more information.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, QxtestCli,
    testing::Values(
        CliCase{"Help", {"--help"}, 0, kHelp, ""}, CliCase{"HelpShort", {"-?"}, 0, kHelp, ""},
        CliCase{"Version", {"--version"}, 0, kVersion, ""},
        CliCase{"VersionShort", {"-V"}, 0, kVersion, ""},
        CliCase{"HelpWinsOverALaterWord", {"--help", "extra"}, 0, kHelp, ""},
        CliCase{"UnknownLongOption",
                {"--verbose"},
                2,
                "",
                "qxtest: unknown option --verbose\n" + kUsageTail},
        CliCase{"QtOptionsAreRefusedToo",
                {"-platform", "offscreen"},
                2,
                "",
                "qxtest: unknown option '-platform' (Qt's own options are not taken..."},
        CliCase{"AWord", {"Bench"}, 2, "", "qxtest: unexpected argument 'Bench'\n" + kUsageTail},
        CliCase{"VersionTakesNoValue",
                {"--version=2"},
                2,
                "",
                "qxtest: option --version takes no value\n" + kUsageTail}),
    qxtestsupport::CaseName());

}  // namespace

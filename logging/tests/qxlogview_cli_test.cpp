// qxlogview's command line as one table of [arguments, environment, expected exit status,
// stdout, stderr], run against the built program. A viewer told to listen on a port that is
// held busy ends at once naming that port, which shows where each form of the option went.
// Exit status: 0 done, 1 a failure at run time, 2 bad usage.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/case_name.h"
#include "tests/support/process.h"
#include "tests/support/qxdb_server.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

struct CliCase {
  const char* name;
  std::vector<std::string> args;       // "{busy}" and "{other}" are filled in
  std::optional<std::string> logPort;  // QX_LOG_PORT; nullopt: unset
  int exitStatus;
  std::string out;  // exact, or a prefix when it ends in "..."
  std::string err;  // a prefix
};

class QxlogviewCli : public testing::TestWithParam<CliCase> {};

TEST_P(QxlogviewCli, ExitsAndPrintsAsExpected) {
  const CliCase& c = GetParam();
  qxtestsupport::BusyLoopbackPort busy{SOCK_DGRAM}, other{SOCK_DGRAM};
  const auto fill = [&](std::string s) {
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{busy}", std::to_string(busy.port())},
          {"{other}", std::to_string(other.port())}})
      for (auto p = s.find(key); p != std::string::npos; p = s.find(key))
        s.replace(p, key.size(), value);
    return s;
  };
  std::vector<std::string> argv{QX_QXLOGVIEW_BINARY};
  for (const auto& a : c.args) argv.push_back(fill(a));
  std::optional<std::string> logPort;
  if (c.logPort) logPort = fill(*c.logPort);
  // None of these cases may start listening; the bound ends one that wrongly does.
  const auto r = qxtestsupport::runProcess(argv, {{"QX_LOG_PORT", logPort}}, 10000);
  EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
  if (c.out.size() >= 3 && c.out.compare(c.out.size() - 3, 3, "...") == 0)
    EXPECT_EQ(r.out.substr(0, c.out.size() - 3), c.out.substr(0, c.out.size() - 3)) << r.out;
  else
    EXPECT_EQ(r.out, c.out);
  const std::string err = fill(c.err);
  EXPECT_EQ(r.err.substr(0, err.size()), err) << r.err;
}

const std::string kBusy = "qxlogview: cannot listen on 127.0.0.1:{busy}: ";
const std::string kUsage = "\nusage: qxlogview [-p PORT] [--count N]\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, QxlogviewCli,
    testing::Values(
        CliCase{"PortWithBlank", {"--port", "{busy}"}, std::nullopt, 1, "", kBusy},
        CliCase{"PortWithEquals", {"--port={busy}", "--count=1"}, std::nullopt, 1, "", kBusy},
        CliCase{"PortShort", {"-p", "{busy}"}, std::nullopt, 1, "", kBusy},
        CliCase{"PortShortAttached", {"-p{busy}"}, std::nullopt, 1, "", kBusy},
        CliCase{"PortFromEnvironment", {}, std::string("{busy}"), 1, "", kBusy},
        CliCase{"OptionBeatsEnvironment", {"-p", "{busy}"}, std::string("{other}"), 1, "", kBusy},
        CliCase{"Help",
                {"--help"},
                std::nullopt,
                0,
                "usage: qxlogview [-p PORT] [--count N]\n\n...",
                ""},
        CliCase{"Version", {"-V"}, std::nullopt, 0, "qxlogview " QX_PROJECT_VERSION "\n", ""},
        CliCase{"BadEnvironmentPort",
                {},
                std::string("x"),
                2,
                "",
                "qxlogview: QX_LOG_PORT wants a number from 1 to 65535, got 'x'" + kUsage},
        CliCase{"PortOutOfRange",
                {"-p", "65536"},
                std::nullopt,
                2,
                "",
                "qxlogview: -p wants a number from 1 to 65535, got '65536'" + kUsage},
        CliCase{"ZeroCount",
                {"--count", "0"},
                std::nullopt,
                2,
                "",
                "qxlogview: --count wants a number from 1 to 1000000000, got '0'" + kUsage},
        CliCase{"UnknownOption",
                {"--verbose"},
                std::nullopt,
                2,
                "",
                "qxlogview: unknown option --verbose" + kUsage},
        CliCase{"UnexpectedArgument",
                {"16100"},
                std::nullopt,
                2,
                "",
                "qxlogview: unexpected argument '16100'" + kUsage}),
    qxtestsupport::CaseName());

}  // namespace

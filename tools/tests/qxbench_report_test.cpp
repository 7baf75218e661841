// qxbench report against real runs on a private qxdb: two runs to N = 2 kept, the page of the
// second with the first as its baseline written, its exit status that of compare, and the page
// opened in headless Chromium with the network off: a screenshot (build/dev/screenshots/report/),
// no console message, and the chart, the tables and the verdict in the page it built. The
// command's errors as a table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/case_name.h"
#include "tests/support/process.h"
#include "tests/support/qxbench_process.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/temp_dir.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name
using qxtestsupport::TempDir;

qxtestsupport::ProcessResult qxbench(const std::vector<std::string>& args,
                                     const std::filesystem::path& store,
                                     const std::string& password = "") {
  std::vector<std::string> argv{qxbenchtest::qxbenchBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return qxtestsupport::runProcess(argv,
                                   {{"QX_RUNS", store.string()},
                                    {"QX_PASSWORD", password},
                                    {"QX_HOST", std::nullopt},
                                    {"QX_PORT", std::nullopt},
                                    {"QX_USER", std::nullopt}},
                                   600000);
}

// The browser, where the machine has one.
std::optional<std::string> chromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

// Chromium headless on a file:// page, with a profile of its own and no way out: every proxied
// request goes to a closed port, and the background fetches are off.
qxtestsupport::ProcessResult openInBrowser(const std::string& browser,
                                           const std::filesystem::path& profile,
                                           const std::filesystem::path& page,
                                           const std::string& action) {
  return qxtestsupport::runProcess(
      {browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       "--user-data-dir=" + profile.string(), "--proxy-server=127.0.0.1:9",
       "--host-resolver-rules=MAP * ~NOTFOUND", "--enable-logging=stderr", "--v=0",
       "--window-size=1280,1700", action, "file://" + page.string()},
      {}, 120000);
}

TEST(QxbenchReport, PageOfARealRunWithABaselineOpensInABrowser) {
  qxtestsupport::QxdbServer qxdb;
  TempDir dir;
  const auto store = dir / "runs.sqlite";
  // A tenth of the scripts' work: the page is what is tested, not the server, and the plans
  // stay short under the sanitizers.
  const std::vector<std::string> plan{
      "-p",   std::to_string(qxdb.port()), "-U", "Administrator",  "-c",
      "2",    "--start-delay-ms",          "20", "--work-divisor", "10",
      "Bench"};
  for (int run = 1; run <= 2; ++run) {
    const auto result = qxbench(plan, store, qxdb.adminPassword());
    ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
  }
  const auto page = dir / "report.html";
  const auto report = qxbench({"report", "2", "--baseline", "1", "--html", page.string()}, store);
  const auto compare = qxbench({"compare", "1", "2"}, store);
  ASSERT_TRUE(report.exitStatus == 0 || report.exitStatus == 4) << report.out << report.err;
  EXPECT_EQ(report.exitStatus, compare.exitStatus) << compare.out;
  std::stringstream text;
  text << std::ifstream(page).rdbuf();
  const std::string html = text.str();
  EXPECT_NE(html.find(report.exitStatus == 4 ? "(exit status 4)" : "(exit status 0)"),
            std::string::npos);
  EXPECT_LT(html.size(), 1000u * 1000u);

  const auto browser = chromium();
  if (!browser) GTEST_SKIP() << "chromium is not installed (dev/setup.sh installs it)";
  const std::filesystem::path shots = std::filesystem::path(QX_SCREENSHOT_DIR) / "report";
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  const auto shot = shots / "report.png";
  const auto screenshot =
      openInBrowser(*browser, dir / "profile1", page, "--screenshot=" + shot.string());
  EXPECT_EQ(screenshot.exitStatus, 0) << screenshot.err;
  EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 10000u);
  const auto dom = openInBrowser(*browser, dir / "profile2", page, "--dump-dom");
  EXPECT_EQ(dom.exitStatus, 0) << dom.err;
  // The page logs nothing to the console: no blocked fetch, no script, no error.
  for (const auto* log : {&screenshot.err, &dom.err}) {
    EXPECT_EQ(log->find(":CONSOLE"), std::string::npos) << *log;
  }
  for (const char* part : {"<svg id=\"chart\"", "Processor Test (baseline)", "<table id=\"stats\"",
                           "<table id=\"comparison\"", "<div id=\"verdict\"", "Score: <span"}) {
    EXPECT_NE(dom.out.find(part), std::string::npos) << part;
  }
}

struct ReportErrorCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" is the test's folder
  int exitStatus;
  std::string message;  // on stderr
};

class ReportErrors : public ::testing::TestWithParam<ReportErrorCase> {};

TEST_P(ReportErrors, SayWhatIsWrong) {
  TempDir dir;
  std::ofstream(dir / "not-a-report.json") << "{\"records\": 3}";
  std::ofstream(dir / "run.json") << "{\"schema_version\": 1, \"records\": []}";
  std::vector<std::string> args{"report"};
  for (std::string a : GetParam().args) {
    const auto at = a.find("{dir}");
    if (at != std::string::npos) a.replace(at, 5, dir.path().string());
    args.push_back(a);
  }
  const auto result = qxbench(args, dir / "runs.sqlite");
  EXPECT_EQ(result.exitStatus, GetParam().exitStatus) << result.out << result.err;
  EXPECT_NE((result.out + result.err).find(GetParam().message), std::string::npos)
      << result.out << result.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "page.html"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReportErrors,
    ::testing::Values(
        ReportErrorCase{"NoPage", {"1"}, 1, "--html OUT is required"},
        ReportErrorCase{"NoRun", {"--html", "{dir}/page.html"}, 1, "report wants 1 argument"},
        ReportErrorCase{"UnknownId", {"--html", "{dir}/page.html", "7"}, 1, "no run with id 7"},
        ReportErrorCase{"NotAReport",
                        {"--html", "{dir}/page.html", "{dir}/not-a-report.json"},
                        1,
                        "not-a-report.json: "},
        ReportErrorCase{"UnwritablePage",
                        {"--html", "{dir}/no/such/folder/page.html", "{dir}/run.json"},
                        1,
                        "cannot write the page to "},
        ReportErrorCase{"Help", {"--help"}, 0, "--baseline=ID|FILE"}),
    qxtestsupport::CaseName());

}  // namespace

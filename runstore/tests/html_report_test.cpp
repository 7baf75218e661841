// The HTML page of a run: the size of a plan to 100 clients at its worst (every worker failed
// with its own text, a breakdown at every level, a baseline), run text shown as text however
// hostile, and what the page holds with and without a baseline.
#include "runstore/html_report.h"

#include <gtest/gtest.h>

#include <iostream>

#include "runstore/tests/run_builder.h"

namespace qxruns {
namespace {

using qxrunstest::Figures;
using qxrunstest::makeRun;

// Builds a run whose first two scripts grow with both the level and `scale`, while the other two
// depend on the level alone. planTo(2, 30) gives 30 and 15 at level 1, then 60 and 30 at level 2;
// the fourth script is 0 at level 1. Two plans made with different scales therefore differ in the
// first two scripts only.
Run planTo(int n, double scale) {
  Figures f;
  for (int level = 1; level <= n; ++level) {
    f[level] = {scale * level, scale * 0.5 * level, 0.001 * level, 2.0 * (level - 1)};
  }
  return makeRun(f);
}

// Restarts one character after each hit, so overlapping matches count too. The markup searched for
// here cannot overlap itself, which makes the result the number of elements written.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HtmlReport, APlanToOneHundredStaysUnderAMegabyte) {
  qxruns::Run run = planTo(100, 1.0);
  // The worker's Host in each text keeps the errors different, so the page cannot shrink by
  // showing equal ones once.
  for (auto& r : run.records) {
    r.Error = "Lock time out. (10249) on table SpeedTestLocking, worker " + r.Host;
  }
  for (int level = 1; level <= 100; ++level) {
    for (int test = 1; test <= 4; ++test) {
      run.breakdown.push_back({level,
                               test,
                               scriptName(run, test),
                               {{"CPU", 41.5}, {"I/O", 20.25}, {"Lock", 30}, {"Other", 8.25}},
                               400,
                               false,
                               {{"commits", 12}},
                               {"a note"}});
    }
  }
  const qxruns::Run base = planTo(100, 0.9);
  const std::string page = renderHtmlReport(
      run, "run 1", HtmlBaseline{compareRuns({base}, {run}, 5), "run 0", "run 1", base});
  // The limit is a decimal megabyte, 1,000,000 bytes.
  EXPECT_LE(page.size(), 1000u * 1000u);
  std::cout << "A plan to 100 clients: " << page.size() << " bytes\n";
  // Eight bars a level: four scripts for the run and four for the baseline.
  EXPECT_EQ(count(page, "<rect x="), 100u * 8u);           // every level's bars, the baseline's too
  // 100 levels of 4 scripts give 400 rows of statistics, although every worker failed, and 400 of
  // breakdown. The errors stop at 200 rows, and the sentence looked for next tells the reader that
  // the rest are in the report.
  EXPECT_EQ(count(page, "<tr><td>"), 400u + 400u + 200u);  // statistics, breakdown, errors
  EXPECT_NE(page.find("more different errors are in the run's report"), std::string::npos);
}

TEST(HtmlReport, ShowsRunTextAsText) {
  // Holds the five characters that have a meaning in HTML, and a control character that HTML does
  // not allow even as a numeric reference.
  const std::string hostile = "<script>alert('x')</script>\"&\x01";
  qxruns::Run run = planTo(2, 1.0);
  run.alias = hostile;
  run.serverVersion = hostile;
  run.clientHost = hostile;
  run.failure = hostile;
  run.scoreLabel = hostile;
  run.scriptNames[0] = hostile;
  run.records[0].Error = hostile;
  // The script's name, the breakdown's category and its note are separate strings from the run's
  // own, so each is given the text as well.
  run.breakdown.push_back({1, 1, hostile, {{hostile, 100}}, 1, false, {}, {hostile}});
  const std::string page = renderHtmlReport(
      run, hostile, HtmlBaseline{compareRuns({run}, {run}, 5), hostile, hostile, run});
  // The search covers the whole page, so the page's own markup may not use a script element
  // either.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find('\x01'), std::string::npos);
  // Finding the escaped form shows that the text was kept and not just dropped. The control
  // character comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&quot;&amp;\xEF\xBF\xBD"),
            std::string::npos);
}

TEST(HtmlReport, HoldsTheHeaderChartTablesAndVerdict) {
  qxruns::Run run = planTo(2, 30);  // a score of 4: the label red
  run.serverVersion = "qxdb 1.0.0.20";
  run.clientHost = "bench-host";
  run.scoreLabel = "4";
  const std::string alone = renderHtmlReport(run, "run 7", std::nullopt);
  for (const char* part :
       {"<h1>QX Server Test: run 7</h1>", "qxdb 127.0.0.1:16000, alias Bench", "qxdb 1.0.0.20",
        "bench-host", "<td>2</td>", "completed", "<svg id=\"chart\"", "Processor Test",
        "<table id=\"stats\">", "This run took no time breakdown", "No worker reported an error",
        "Clients: 1. Score : ", "color:#ff0000\">4</span>"}) {
    EXPECT_NE(alone.find(part), std::string::npos) << part;
  }
  // Without a baseline there is nothing to judge, so the verdict element must be missing
  // altogether and not merely empty.
  EXPECT_EQ(alone.find("id=\"verdict\""), std::string::npos);
  EXPECT_EQ(alone.find("<th class=\"t\">Cluster</th>"), std::string::npos);
  // On a cluster, its nodes and their losses, as qxbench prints them.
  qxruns::Run onCluster = run;
  // The size is 3 but two nodes are given, so the line must take the two numbers from different
  // places. An empty last field means the node was not lost; one such node is left, so no quorum
  // line follows.
  onCluster.cluster = {
      3,
      {{"127.0.0.1:13306", "MariaDB 10.11", "Primary Synced", ""},
       {"127.0.0.1:13307", "MariaDB 10.11", "Primary Synced", "2026-12-18T09:31:13.409Z"}}};
  const std::string cluster = renderHtmlReport(onCluster, "run 8", std::nullopt);
  EXPECT_NE(cluster.find("<th class=\"t\">Cluster</th><td>Cluster: size 3, 2 nodes given<br>Node "
                         "127.0.0.1:13306: MariaDB 10.11, Primary Synced<br>Node 127.0.0.1:13307: "
                         "MariaDB 10.11, Primary Synced, lost at 2026-12-18T09:31:13.409Z</td>"),
            std::string::npos)
      << cluster;
  EXPECT_EQ(alone.find("(baseline)"), std::string::npos);
  EXPECT_EQ(alone.find("http://"), alone.find("http://www.w3.org/2000/svg"));  // nothing fetched

  // Half the run's scale: 15 against 30 at level 1 is a rise of 100 %, far beyond the threshold of
  // 5. With one base run the band is the single point 15.
  const qxruns::Run base = planTo(2, 15);
  const std::string slower = renderHtmlReport(
      run, "run 7", HtmlBaseline{compareRuns({base}, {run}, 5), "run 6", "run 7", base});
  for (const char* part : {"Slower than the baseline beyond the threshold (exit status 4)",
                           "Processor Test (baseline)", "<table id=\"comparison\">", "+100.0 %",
                           "band [15.000000, 15.000000]", "(baseline "}) {
    EXPECT_NE(slower.find(part), std::string::npos) << part;
  }
  // A run set against itself changes by nothing, which gives the other verdict and exit status 0.
  const std::string same = renderHtmlReport(
      run, "run 7", HtmlBaseline{compareRuns({run}, {run}, 5), "run 7", "run 7", run});
  EXPECT_NE(same.find("No level is slower (exit status 0)"), std::string::npos);
}

}  // namespace
}  // namespace qxruns

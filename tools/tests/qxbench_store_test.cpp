// qxbench and the run store, against a real qxdb on loopback (N = 2 and N = 1): a run is kept,
// listed, shown as it printed, exported byte for byte as its report, imported into another store
// once (a second import keeps it once), compared with itself, gated on as a baseline by a
// --repeat series with its summary, and deleted; compare's and delete's errors; and a store that
// cannot be written, with which the run still completes and its report is still written. Every
// store is a temporary file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/case_name.h"
#include "tests/support/process.h"
#include "tests/support/qxbench_process.h"
#include "tests/support/qxdb_server.h"
#include "tests/support/temp_dir.h"

namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using qxtestsupport::TempDir;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// qxbench with `args`; QX_RUNS points at `store` unless `args` say otherwise.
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

std::vector<std::string> plan(const qxtestsupport::QxdbServer& qxdb, int clients) {
  return {"-p",
          std::to_string(qxdb.port()),
          "-U",
          "Administrator",
          "-c",
          std::to_string(clients),
          "--start-delay-ms",
          "20",
          "Bench"};
}

std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more) {
  args.insert(args.end() - 1, more.begin(), more.end());
  return args;
}

TEST(QxbenchStore, KeepsListsExportsImportsComparesAndGates) {
  qxtestsupport::QxdbServer qxdb;
  TempDir dir;
  const auto store = dir / "runs.sqlite";
  const auto report = dir / "run.json";
  const auto first =
      qxbench(with(plan(qxdb, 2), {"--report", report.string()}), store, qxdb.adminPassword());
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Kept as run 1 in " + store.string()), std::string::npos) << first.out;

  const auto runs = qxbench({"runs"}, store);
  EXPECT_EQ(runs.exitStatus, 0);
  EXPECT_NE(runs.out.find("    1  "), std::string::npos) << runs.out;
  EXPECT_NE(runs.out.find("Bench"), std::string::npos) << runs.out;

  const auto exported = qxbench({"export", "1"}, store);
  EXPECT_EQ(exported.exitStatus, 0) << exported.err;
  EXPECT_EQ(exported.out, slurp(report));  // the store holds what the report holds
  // The server's own version, as it announced itself.
  EXPECT_NE(exported.out.find("\"server_version\": \"qxdb " QX_PROJECT_VERSION "\""),
            std::string::npos)
      << exported.out;

  // Into the store that holds it, and twice into another: kept once in each.
  const auto other = dir / "other.sqlite";
  for (const auto& [into, line] :
       {std::pair{store, report.string() + " is kept already as run 1; not kept again\n"},
        std::pair{other, "Imported " + report.string() + " as run 1\n"},
        std::pair{other, report.string() + " is kept already as run 1; not kept again\n"}}) {
    const auto imported = qxbench({"import", report.string()}, into);
    EXPECT_EQ(imported.exitStatus, 0) << imported.err;
    EXPECT_EQ(imported.out, line);
  }
  EXPECT_EQ(qxbench({"export", "1"}, other).out, slurp(report));
  EXPECT_EQ(qxbench({"export", "2"}, other).exitStatus, 1);

  // show prints the run's lines, and from the Score on exactly what the run printed: the
  // outcome and the time breakdown.
  const auto show = qxbench({"show", "1"}, store);
  EXPECT_EQ(show.exitStatus, 0);
  for (const char* line : {"Total Clients=2, Test=4, This Client=2 : ", "Clients: 1. Score : ",
                           "Clients: 2. Score : ", "Total Clients: 2, Duration: "}) {
    EXPECT_NE(show.out.find(line), std::string::npos) << line << "\n" << show.out;
  }
  const auto ran = first.out.find("\nScore: ");
  const auto kept = first.out.find("Kept as run 1");
  ASSERT_NE(ran, std::string::npos);
  ASSERT_NE(kept, std::string::npos);
  const std::string tail = first.out.substr(ran, kept - ran);
  EXPECT_NE(tail.find("\nOutcome: completed\n--- Time ---\nL1 Processor Test: CPU "),
            std::string::npos)
      << tail;
  ASSERT_NE(show.out.find("\nScore: "), std::string::npos) << show.out;
  EXPECT_EQ(show.out.substr(show.out.find("\nScore: ")), tail);

  const auto itself = qxbench({"compare", "1", report.string()}, store);
  EXPECT_EQ(itself.exitStatus, 0) << itself.out << itself.err;
  EXPECT_NE(itself.out.find("Result: no level is slower"), std::string::npos) << itself.out;
  EXPECT_NE(itself.out.find("      2  Locking"), std::string::npos) << itself.out;
  EXPECT_NE(itself.out.find("within noise"), std::string::npos) << itself.out;
  EXPECT_NE(itself.out.find("No noise band measured"), std::string::npos) << itself.out;

  // The gate runs, keeps and compares, and exits as compare does on the same two runs. Even at
  // 1000 % it may say slower: a script whose base is below its floor (a difference of two
  // timings that a loaded machine made 0) is slower when it rises past the floor.
  // A series of two as the new side; it ends with one line per level and script.
  const auto gated =
      qxbench(with(plan(qxdb, 1), {"--repeat", "2", "--baseline", "1", "--threshold", "1000"}),
              store, qxdb.adminPassword());
  const auto same = qxbench({"compare", "1", "3", "--threshold", "1000"}, store);
  EXPECT_TRUE(same.exitStatus == 0 || same.exitStatus == 4) << same.out << same.err;
  EXPECT_EQ(gated.exitStatus, same.exitStatus) << gated.out << gated.err << same.out;
  EXPECT_NE(gated.out.find("Kept as run 2"), std::string::npos) << gated.out;
  EXPECT_NE(gated.out.find("Kept as run 3"), std::string::npos) << gated.out;
  EXPECT_NE(gated.out.find("Base: run 1 ("), std::string::npos) << gated.out;
  EXPECT_NE(gated.out.find("Levels only the base ran: 2"), std::string::npos) << gated.out;
  const std::regex summary(
      "\n--- Repeats: 2 of 2 ---\n"
      "L1 Processor Test: median [0-9.]+, spread [0-9.]+ to [0-9.]+( \\([0-9.]+ % of the "
      "median\\))?, 2 runs\n"
      "L1 Disk Write: .*\nL1 Disk cache: .*\nL1 Locking: .*, 2 runs\nBase: ");
  EXPECT_TRUE(std::regex_search(gated.out, summary)) << gated.out;

  // Each run alone: the repeat 3 goes, its series keeps run 2; an unknown id deletes none.
  const auto deleted = qxbench({"delete", "3"}, store);
  EXPECT_EQ(deleted.exitStatus, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Deleted run 3 from " + store.string() + "\n");
  const auto refused = qxbench({"delete", "1", "9", "12"}, store);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.err, "qxbench: no run with id 9, 12 in " + store.string() + "; none deleted\n");
  const auto left = qxbench({"runs"}, store).out;
  EXPECT_NE(left.find("\n    2  "), std::string::npos) << left;
  EXPECT_NE(left.find("\n    1  "), std::string::npos) << left;
  EXPECT_EQ(left.find("\n    3  "), std::string::npos) << left;
  EXPECT_NE(qxbench({"compare", "1", "2"}, store).out.find("with its series of 1 repeats"),
            std::string::npos);
}

struct CompareErrorCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" is the test's folder
  std::string message;            // the first stderr line
};

class CompareErrors : public ::testing::TestWithParam<CompareErrorCase> {};

TEST_P(CompareErrors, ExitWith1AndNameWhatIsWrong) {
  TempDir dir;
  std::ofstream(dir / "broken.json") << "{\"records\": [";
  std::ofstream(dir / "other.json") << "{\"outcome\": \"completed\"}";
  auto fill = [&](std::string s) {
    const auto at = s.find("{dir}");
    if (at != std::string::npos) s.replace(at, 5, (dir / "").string());
    return s;
  };
  std::vector<std::string> args;
  for (const auto& a : GetParam().args) args.push_back(fill(a));
  const auto r = qxbench(args, dir / "runs.sqlite");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), fill(GetParam().message)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompareErrors,
    ::testing::Values(
        CompareErrorCase{
            "UnknownId", {"compare", "7", "8"}, "qxbench: no run with id 7 in {dir}runs.sqlite"},
        CompareErrorCase{"MissingFile",
                         {"compare", "{dir}none.json", "1"},
                         "qxbench: cannot read {dir}none.json"},
        CompareErrorCase{"NotARunReport",
                         {"compare", "{dir}other.json", "1"},
                         "qxbench: {dir}other.json: not a run report (no \"records\" list)"},
        CompareErrorCase{
            "OneSideOnly", {"compare", "1"}, "qxbench compare: compare wants 2 arguments"},
        CompareErrorCase{
            "DeleteNothing", {"delete"}, "qxbench delete: delete wants at least one id"},
        CompareErrorCase{"DeleteNotAnId", {"delete", "x"}, "qxbench: 'x' is not a run id"},
        CompareErrorCase{"BadThreshold",
                         {"compare", "--threshold", "x", "1", "2"},
                         "qxbench compare: --threshold wants a per cent from 0 to 1000, got 'x'"}),
    qxtestsupport::CaseName());

TEST(CompareErrors, AMalformedReportIsNamed) {
  TempDir dir;
  std::ofstream(dir / "broken.json") << "{\"records\": [";
  const auto r = qxbench({"compare", (dir / "broken.json").string(), "1"}, dir / "runs.sqlite");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err.rfind("qxbench: " + (dir / "broken.json").string() + ": not JSON: ", 0), 0u)
      << r.err;
}

// A store that is not a database: the run completes, prints its scores, writes its report, and
// one line says why it was not kept; the file is left as it was.
TEST(QxbenchStore, AStoreThatCannotBeWrittenCostsTheRunNothing) {
  qxtestsupport::QxdbServer qxdb;
  TempDir dir;
  const auto store = dir / "runs.sqlite";
  std::ofstream(store) << std::string(2048, 'x');
  const auto report = dir / "run.json";
  const auto r =
      qxbench(with(plan(qxdb, 1), {"--runs", store.string(), "--report", report.string()}),
              dir / "elsewhere.sqlite", qxdb.adminPassword());
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Outcome: completed"), std::string::npos);
  EXPECT_EQ(r.err, "qxbench: the run was not kept: " + store.string() +
                       ": the file is corrupt or not a database (reading its schema)\n");
  EXPECT_NE(slurp(report).find("\"outcome\": \"completed\""), std::string::npos);
  EXPECT_EQ(slurp(store), std::string(2048, 'x'));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.sqlite"));  // --runs wins over QX_RUNS
}

}  // namespace

// The run report: statistics, string escaping, the per-level scores, the document's exact form,
// and error texts of any bytes giving a report that strict parsers accept.
#include "runstore/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/case_name.h"

namespace qxruns {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// The expected figures are listed as count, average, minimum, maximum, p50 and p95.
struct StatsCase {
  const char* name;
  std::vector<double> values;
  ResultStats expected;
};

class Stats : public ::testing::TestWithParam<StatsCase> {};

// A nearest-rank percentile is a value of the sample, never one between two: the p-th is at rank
// p/100 times the count, rounded up. Of 20 values p50 is the 10th and p95 the 19th; of {2, 4} they
// are the 1st and the 2nd. They can thus be compared exactly, while the average, which is divided,
// is allowed a rounding difference.
TEST_P(Stats, NearestRankPercentiles) {
  const ResultStats s = statsOf(GetParam().values);
  const ResultStats& e = GetParam().expected;
  EXPECT_EQ(s.count, e.count);
  EXPECT_DOUBLE_EQ(s.avg, e.avg);
  EXPECT_EQ(s.min, e.min);
  EXPECT_EQ(s.max, e.max);
  EXPECT_EQ(s.p50, e.p50);
  EXPECT_EQ(s.p95, e.p95);
}

// Counts down so that the values arrive in reverse order: picking the 10th without sorting would
// give 11 and not 10.
std::vector<double> oneToTwenty() {
  std::vector<double> v;
  for (int i = 20; i >= 1; --i) v.push_back(i);
  return v;
}

// The empty case expects a default ResultStats, so no values must not lead to a division by zero:
// a NaN average would fail the comparison.
INSTANTIATE_TEST_SUITE_P(Table, Stats,
                         ::testing::Values(StatsCase{"Empty", {}, {}},
                                           StatsCase{"One", {2.5}, {1, 2.5, 2.5, 2.5, 2.5, 2.5}},
                                           StatsCase{"TwoUnsorted", {4, 2}, {2, 3, 2, 4, 2, 4}},
                                           StatsCase{
                                               "Twenty", oneToTwenty(), {20, 10.5, 1, 20, 10, 19}}),
                         qxtestsupport::CaseName());

// A cluster's lines: each node with its loss, and the quorum named lost only once every node
// given is lost (the last loss is when).
TEST(ClusterLines, NameEachLossAndTheQuorumOnlyWhenEveryNodeIsLost) {
  // Two of the three nodes are lost at first, which must not yet give a quorum line.
  Cluster c;
  c.size = 3;
  c.nodes = {{"h:1", "MariaDB 10.11", "Primary Synced", ""},
             {"h:2", "MariaDB 10.11", "Primary Synced", "2026-12-18T08:48:55.375Z"},
             {"h:3", "MariaDB 10.11", "Primary Synced", "2026-12-18T08:48:55.120Z"}};
  EXPECT_EQ(clusterLines(c),
            (std::vector<std::string>{"Cluster: size 3, 3 nodes given",
                                      "  Node h:1: MariaDB 10.11, Primary Synced",
                                      "  Node h:2: MariaDB 10.11, Primary Synced, lost at "
                                      "2026-12-18T08:48:55.375Z",
                                      "  Node h:3: MariaDB 10.11, Primary Synced, lost at "
                                      "2026-12-18T08:48:55.120Z"}));
  // The first node in the list is now the last one lost, and the last in the list was lost first.
  // The quorum's time must therefore come from comparing the times, not from the position in the
  // list.
  c.nodes[0].lostUtc = "2026-12-18T08:48:56.002Z";
  const auto lines = clusterLines(c);
  // The cluster's line, three nodes and the quorum. The check stops the test here if lines are
  // missing, before back() is used.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(),
            "  Quorum lost at 2026-12-18T08:48:56.002Z: no node given was left to serve");
  // A default Cluster gives no lines at all, not even the one with the size.
  EXPECT_TRUE(clusterLines(Cluster{}).empty());
}

TEST(JsonString, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(jsonString("a\"b\\c\r\n\t\x01"), "\"a\\\"b\\\\c\\r\\n\\t\\u0001\"");
}

// Appends one worker's result; the report lists records in the order they are added. Mind the
// argument order: workerUid takes the level before the test, TClient the test before the level,
// and since all are integers a swap would still compile. A non-empty `error` marks the worker as
// failed, whatever its time.
void addRecord(Run& in, int level, int test, int client, long double time, std::string error = {}) {
  TClient c(qxscoring::workerUid(level, test, client), test, level, client);
  c.Time = time;
  c.Error = std::move(error);
  in.records.push_back(c);
}

TEST(Report, StatsSkipFailedWorkersAndScoresNeedBothFirstScripts) {
  qxruns::Run in;
  in.outcome = "stopped_on_errors";
  in.scriptNames = {"Processor Test", "Disk Write", "Disk cache", "Locking"};
  auto add = [&](int q, int r, int p, long double t, std::string error = {}) {
    addRecord(in, q, r, p, t, std::move(error));
  };
  add(1, 1, 1, 12);
  add(1, 2, 1, 16);
  add(2, 1, 1, 10);
  // Counted in the statistics, this worker would make them count 2 and average 5, not the count 1
  // and average 10 expected below.
  add(2, 1, 2, 0, "Lock time out.");  // failed: out of the stats, 0 in the score's average
  in.scoreLabel = "7";
  const std::string json = renderReport(in);
  EXPECT_NE(json.find("{\"test\": 1, \"name\": \"Processor Test\", \"count\": 1, \"avg\": 10,"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"Error\": \"Lock time out.\""), std::string::npos);
  // Level 1 has both scripts (130 / 20 = 6.5 -> 7); level 2 never ran script 2.
  EXPECT_NE(json.find("\"scores\": [\n    {\"clients\": 1, \"score\": 7}\n  ]"), std::string::npos)
      << json;
  // The closing brace on the next line makes this the document's own score, which comes last; a
  // level's entry has its brace right after the number.
  EXPECT_NE(json.find("\"score\": 7\n}"), std::string::npos);
}

// Scripts read the report line by line and by field: its layout, field order and number forms
// ("10", "3e-05", "1e+16", null for no score) stay exactly these.
TEST(Report, DocumentKeepsItsExactForm) {
  // The server type is left unset here and in the empty run below, so both documents also fix its
  // default, "qxdb".
  qxruns::Run in;
  in.host = "127.0.0.1";
  in.port = 16000;
  in.alias = "Bench";
  in.clients = 2;
  in.outcome = "stopped_on_errors";
  in.failure = "Lock time out.";
  in.scriptNames = {"Processor Test", "Disk Write", "Disk cache", "Locking"};
  // The four times of level 1 cover the number forms: plain fractions, a small exponent with two
  // digits and a large one with a plus sign.
  addRecord(in, 1, 1, 1, 12.5L);
  addRecord(in, 1, 2, 1, 0.25L);
  addRecord(in, 1, 3, 1, 3e-05L);
  addRecord(in, 1, 4, 1, 1e16L);
  addRecord(in, 2, 1, 1, 10);
  // The failed worker stays among the records with time 0, but its script's statistics count one
  // worker.
  addRecord(in, 2, 1, 2, 0, "Lock time out.");
  // A third in long double has more digits than a double holds; the report prints
  // 0.3333333333333333. With the 2 of the next worker the average is 1.1666666666666667 and p50 is
  // the lower value, rank 1 of 2.
  addRecord(in, 2, 2, 1, 1.0L / 3);
  addRecord(in, 2, 2, 2, 2);
  in.durations = {{1, 3}, {2, 5}};
  // The label is written as the number at the end, independently of the levels' scores: the
  // document ends in 7 although the levels score 10 and 25.
  in.scoreLabel = "7";
  in.serverName = "TellmarkQX";
  in.serverVersion = "qxdb 1.0.0.20";
  in.tls = qxruns::TlsRecord{"verify-full", true, "TLSv1.3", "TLS_AES_256_GCM_SHA384"};
  in.workDivisor = 100;
  in.startedUtc = "2026-12-17T14:05:09.123Z";
  in.endedUtc = "2026-12-17T14:05:30.004Z";
  in.toolVersion = "1.0.0.20";
  in.clientHost = "bench-1";
  in.clientCores = 2;
  in.clientKernel = "6.1.0-13-amd64";
  // The comparison is byte for byte, including the spaces, the line breaks and the final newline.
  // Level 2 ran only two scripts, and its list holds just those, with no empty entries for the
  // others.
  EXPECT_EQ(renderReport(in), R"({
  "schema_version": 1,
  "server_type": "qxdb",
  "host": "127.0.0.1",
  "port": 16000,
  "alias": "Bench",
  "clients": 2,
  "outcome": "stopped_on_errors",
  "failure": "Lock time out.",
  "server_name": "TellmarkQX",
  "server_version": "qxdb 1.0.0.20",
  "tls": {"mode": "verify-full", "encrypted": true, "protocol": "TLSv1.3", "cipher": "TLS_AES_256_GCM_SHA384"},
  "work_divisor": 100,
  "started_utc": "2026-12-17T14:05:09.123Z",
  "ended_utc": "2026-12-17T14:05:30.004Z",
  "tool_version": "1.0.0.20",
  "client_machine": {"host_name": "bench-1", "cores": 2, "kernel": "6.1.0-13-amd64"},
  "series": "",
  "repeat": 0,
  "script_names": [
    "Processor Test",
    "Disk Write",
    "Disk cache",
    "Locking"
  ],
  "records": [
    {"Host": "Total Clients=1, Test=1, This Client=1", "Time": 12.5, "Pass": 1, "Thread": 1, "Test": 1, "Error": ""},
    {"Host": "Total Clients=1, Test=2, This Client=1", "Time": 0.25, "Pass": 1, "Thread": 1, "Test": 2, "Error": ""},
    {"Host": "Total Clients=1, Test=3, This Client=1", "Time": 3e-05, "Pass": 1, "Thread": 1, "Test": 3, "Error": ""},
    {"Host": "Total Clients=1, Test=4, This Client=1", "Time": 1e+16, "Pass": 1, "Thread": 1, "Test": 4, "Error": ""},
    {"Host": "Total Clients=2, Test=1, This Client=1", "Time": 10, "Pass": 2, "Thread": 1, "Test": 1, "Error": ""},
    {"Host": "Total Clients=2, Test=1, This Client=2", "Time": 0, "Pass": 2, "Thread": 2, "Test": 1, "Error": "Lock time out."},
    {"Host": "Total Clients=2, Test=2, This Client=1", "Time": 0.3333333333333333, "Pass": 2, "Thread": 1, "Test": 2, "Error": ""},
    {"Host": "Total Clients=2, Test=2, This Client=2", "Time": 2, "Pass": 2, "Thread": 2, "Test": 2, "Error": ""}
  ],
  "durations": [
    {"clients": 1, "seconds": 3},
    {"clients": 2, "seconds": 5}
  ],
  "levels": [
    {"clients": 1, "scripts": [
      {"test": 1, "name": "Processor Test", "count": 1, "avg": 12.5, "min": 12.5, "max": 12.5, "p50": 12.5, "p95": 12.5},
      {"test": 2, "name": "Disk Write", "count": 1, "avg": 0.25, "min": 0.25, "max": 0.25, "p50": 0.25, "p95": 0.25},
      {"test": 3, "name": "Disk cache", "count": 1, "avg": 3e-05, "min": 3e-05, "max": 3e-05, "p50": 3e-05, "p95": 3e-05},
      {"test": 4, "name": "Locking", "count": 1, "avg": 1e+16, "min": 1e+16, "max": 1e+16, "p50": 1e+16, "p95": 1e+16}]},
    {"clients": 2, "scripts": [
      {"test": 1, "name": "Processor Test", "count": 1, "avg": 10, "min": 10, "max": 10, "p50": 10, "p95": 10},
      {"test": 2, "name": "Disk Write", "count": 2, "avg": 1.1666666666666667, "min": 0.3333333333333333, "max": 2, "p50": 0.3333333333333333, "p95": 2}]}
  ],
  "scores": [
    {"clients": 1, "score": 10},
    {"clients": 2, "score": 25}
  ],
  "score": 7
}
)");

  // Read back, the same run renders the same bytes: export and import round-trip.
  EXPECT_EQ(renderReport(parseReport(renderReport(in))), renderReport(in));

  // Shows how each kind of missing value is written: `failure` and `tls` are left out,
  // `work_divisor` and `score` are null, lists are `[]`, and texts and counts stay as "" and 0.
  qxruns::Run empty;
  empty.outcome = "failed";
  EXPECT_EQ(renderReport(empty), R"({
  "schema_version": 1,
  "server_type": "qxdb",
  "host": "",
  "port": 0,
  "alias": "",
  "clients": 0,
  "outcome": "failed",
  "server_name": "",
  "server_version": "",
  "work_divisor": null,
  "started_utc": "",
  "ended_utc": "",
  "tool_version": "",
  "client_machine": {"host_name": "", "cores": 0, "kernel": ""},
  "series": "",
  "repeat": 0,
  "script_names": [],
  "records": [],
  "durations": [],
  "levels": [],
  "scores": [],
  "score": null
}
)");
}

// A server's error text may hold any bytes. Valid UTF-8 and every control character come back
// as they were; each ill-formed part becomes one U+FFFD and the text around it survives.
struct ErrorTextCase {
  const char* name;
  std::string bytes;
  std::string readBack;
};

// A macro and not a constant, because only literals standing side by side are joined by the
// compiler.
#define QX_FFFD "\xEF\xBF\xBD"

// The tables are static locals, built on the first call and kept until the program ends, so the
// reference stays valid for both users: the parameterised tests and the one that puts all the
// texts in one report. `multiByte` and `controls` must come before `cases`, which copies them.
const std::vector<ErrorTextCase>& errorTexts() {
  // Two-, three- and four-byte sequences: "Übergröße 超时 😀".
  static const std::string multiByte =
      "\xC3\x9C"
      "bergr\xC3\xB6\xC3\x9F"
      "e \xE8\xB6\x85\xE6\x97\xB6 \xF0\x9F\x98\x80";
  static const std::string controls = "l1\r\nl2\tx\x01\x08\x0C\x1B[0m\x1F\x7F";
  // The number of U+FFFD follows from where a sequence stops being possible. E2 82 is a good start
  // cut short, so it gives one. C0 can start nothing, so C0 AF gives two. After ED only 80 to 9F
  // may follow, so ED A0 80 gives three. The Nul case passes its length, as the string would
  // otherwise end at the zero byte. In the last case the backslash and u0041 are plain text and
  // must not come back as "A".
  static const std::vector<ErrorTextCase> cases = {
      {"PlainAscii", "Lock time out.", "Lock time out."},
      {"ValidMultiByte", multiByte, multiByte},
      {"LoneContinuationByte",
       "a\x80"
       "b",
       "a" QX_FFFD "b"},
      {"TruncatedSequence", "time\xE2\x82 out", "time" QX_FFFD " out"},
      {"TruncatedAtTheEnd", "end\xF0\x9F\x98", "end" QX_FFFD},
      {"OverlongSlash",
       "\xC0\xAF"
       "etc",
       QX_FFFD QX_FFFD "etc"},
      {"EncodedSurrogate", "x\xED\xA0\x80y", "x" QX_FFFD QX_FFFD QX_FFFD "y"},
      {"BytesNoUtf8Has", "\xFF\xFE", QX_FFFD QX_FFFD},
      {"Nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"ControlCharacters", controls, controls},
      {"QuotesAndBackslashes", "near \"x\": C:\\dir\\ \\u0041", "near \"x\": C:\\dir\\ \\u0041"},
  };
  return cases;
}

#undef QX_FFFD

// Puts the text in both places that carry one, the run's failure and a worker's error. The second
// worker has no error, so the tests can see that the record after the text is unharmed.
Run reportWithError(const std::string& error) {
  qxruns::Run in;
  in.outcome = "failed";
  in.failure = error;
  addRecord(in, 1, 1, 1, 12.5L, error);
  addRecord(in, 1, 2, 1, 3);
  return in;
}

class ErrorText : public ::testing::TestWithParam<ErrorTextCase> {};

// The asserts stop the test before a document that did not parse, or has too few records, is
// indexed.
TEST_P(ErrorText, GivesAStrictlyValidReport) {
  const std::string json = renderReport(reportWithError(GetParam().bytes));
  nlohmann::json doc;
  // nlohmann's parser rejects ill-formed UTF-8 and unescaped control characters.
  ASSERT_NO_THROW(doc = nlohmann::json::parse(json)) << json;
  EXPECT_EQ(doc["failure"], GetParam().readBack);
  ASSERT_EQ(doc["records"].size(), 2u);
  EXPECT_EQ(doc["records"][0]["Error"], GetParam().readBack);
  EXPECT_EQ(doc["records"][0]["Time"], 12.5);
  EXPECT_EQ(doc["records"][1]["Error"], "");
  // The first script's only worker failed, yet the script keeps its entry, which is why the second
  // one is at index 1.
  EXPECT_EQ(doc["levels"][0]["scripts"][1]["avg"], 3);
  EXPECT_EQ(doc["outcome"], "failed");
}

// Compares the two renderings, not the original bytes: the first has already turned ill-formed
// parts into U+FFFD, which is valid and passes through the second unchanged.
TEST_P(ErrorText, ReadsBackAsTheSameReport) {
  const std::string json = renderReport(reportWithError(GetParam().bytes));
  EXPECT_EQ(renderReport(parseReport(json)), json);
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorText, ::testing::ValuesIn(errorTexts()),
                         qxtestsupport::CaseName());

// A second, independent strict reader: Python's json module, which decodes the file as UTF-8.
TEST(ErrorTexts, AllInOneReportPassPythonsJsonTool) {
  qxruns::Run in;
  in.outcome = "failed";
  int client = 0;
  for (const auto& c : errorTexts()) {
    // Each text gets a client number of its own, from 1 up, so no two records share a Host.
    addRecord(in, 1, 1, ++client, 0, c.bytes);
    // Joining the texts also puts ill-formed ends in the middle: the cut-off F0 9F 98 is followed
    // by the C0 of the next case.
    in.failure += c.bytes;
  }
  // The process id keeps test processes running at the same time from writing to the same file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("qxbench-report-test-" + std::to_string(::getpid()) + ".json");
  {
    // The block closes the stream, and so flushes it, before Python opens the file. Binary mode
    // keeps the bytes as rendered.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << renderReport(in);
  }
  const std::string command = "python3 -m json.tool '" + path.string() + "' > /dev/null";
  // The status is 0 only if the shell found python3 and the tool accepted the file, so the test
  // needs Python on the machine. The file is removed before the check, whatever the result.
  const int status = std::system(command.c_str());
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << command;
}

// What is not a run report is refused with a reason that names the fault.
struct MalformedCase {
  const char* name;
  std::string text;
  std::string reason;  // a part of the message
};

class Malformed : public ::testing::TestWithParam<MalformedCase> {};

// Only a ReportError counts as a refusal: any other exception passes this handler and gtest
// reports it as a failure.
TEST_P(Malformed, IsRefusedWithItsReason) {
  try {
    parseReport(GetParam().text);
    FAIL() << "accepted";
  } catch (const ReportError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
  }
}

// Each text has a single fault, so the reason can only be about that one: the cluster cases and
// the newer schema carry an empty but valid records list. The reasons also fix the path to the
// fault, with its index, as in "cluster: nodes[0]". Schema 2 is refused because it is above the 1
// that renderReport writes.
INSTANTIATE_TEST_SUITE_P(
    Table, Malformed,
    ::testing::Values(
        MalformedCase{"NotJson", "{\"records\": [", "not JSON"},
        MalformedCase{"NoRecords", "{\"outcome\": \"completed\"}", "no \"records\" list"},
        MalformedCase{"RecordNotAnObject", "{\"records\": [1]}", "records[0]: not an object"},
        MalformedCase{"TimeIsText", "{\"records\": [{\"Time\": \"fast\"}]}",
                      "records[0]: \"Time\" has the wrong kind of value"},
        MalformedCase{"ClusterNodeNotAnObject",
                      "{\"records\": [], \"cluster\": {\"size\": 3, \"nodes\": [7]}}",
                      "cluster: nodes[0]: not an object"},
        MalformedCase{"ClusterSizeIsText", "{\"records\": [], \"cluster\": {\"size\": \"three\"}}",
                      "cluster: \"size\" has the wrong kind of value"},
        MalformedCase{"NewerSchema", "{\"schema_version\": 2, \"records\": []}",
                      "newer version (schema_version 2)"}),
    qxtestsupport::CaseName());

}  // namespace
}  // namespace qxruns

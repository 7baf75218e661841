// The qxbench line of a script's breakdown and its notes: tables of cases.
#include "breakdown/classes.h"

#include <gtest/gtest.h>

#include <chrono>

#include "breakdown/kept.h"
#include "families/qxdb/qxdb_accounts.h"
#include "runstore/report.h"
#include "tests/support/case_name.h"

namespace qxbreakdown {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// Builds a breakdown as a sampling source would leave it, with one amount per class given. The
// samples are the sum of the amounts, so they are taken after the loop: 251 + 202 + 12 + 55 + 92
// gives the 612 of the first row.
ScriptBreakdown sampled(std::initializer_list<std::pair<TimeClass, double>> amounts) {
  ScriptBreakdown b;
  b.level = 3;
  b.script = "Disk Write";
  for (auto [c, a] : amounts) b.amount[static_cast<std::size_t>(c)] = a;
  b.samples = static_cast<std::int64_t>(b.total());
  return b;
}

struct LineCase {
  const char* name;
  ScriptBreakdown breakdown;
  const char* expected;
};

class Line : public testing::TestWithParam<LineCase> {};

TEST_P(Line, IsPrintedInTheReportsForm) {
  EXPECT_EQ(formatLine(GetParam().breakdown), GetParam().expected);
}

// The flag makes the line end in "(measured)" in place of a sample count, although sampled() has
// set one too. The shares still come from the total: 3e9 of 4e9 is 75%.
ScriptBreakdown measured() {
  ScriptBreakdown b = sampled({{TimeClass::kCpu, 3e9}, {TimeClass::kClient, 1e9}});
  b.measured = true;
  return b;
}
// No amounts, so the total is zero and the line gives the note where the shares would stand. The
// text is noted twice on purpose: both the printed line and the Notes test expect it once.
ScriptBreakdown noted() {
  ScriptBreakdown b = sampled({});
  b.note("not available: the sampler could not connect: refused");
  b.note("not available: the sampler could not connect: refused");
  return b;
}

// The first row fixes the rounding to the nearest whole: Lock is 12 of 612, 1.96%, and prints as
// 2%. CPU, I/O, Lock, Client and Other print even at 0%, while IPC/Timeout appears only in the row
// that has some.
INSTANTIATE_TEST_SUITE_P(
    Breakdowns, Line,
    testing::Values(
        LineCase{"Sampled",
                 sampled({{TimeClass::kCpu, 251},
                          {TimeClass::kIo, 202},
                          {TimeClass::kLock, 12},
                          {TimeClass::kClient, 55},
                          {TimeClass::kOther, 92}}),
                 "L3 Disk Write: CPU 41% I/O 33% Lock 2% Client 9% Other 15% (612 samples)"},
        LineCase{"WaitClassesOnlyWhenSeen",
                 sampled({{TimeClass::kCpu, 50}, {TimeClass::kIpcTimeout, 50}}),
                 "L3 Disk Write: CPU 50% I/O 0% Lock 0% IPC/Timeout 50% Client 0% Other 0% "
                 "(100 samples)"},
        LineCase{"Measured", measured(),
                 "L3 Disk Write: CPU 75% I/O 0% Lock 0% Client 25% Other 0% (measured)"},
        LineCase{"NothingSampled", noted(),
                 "L3 Disk Write: not available (not available: the sampler could not connect: "
                 "refused)"}),
    qxtestsupport::CaseName());

// What a kept run holds (each class's share, through the store's JSON) prints as the run
// printed it: what `qxbench show` relies on.
TEST_P(Line, PrintsTheSameOnceKept) {
  // Counters and a further note are added to a copy of the row, so that the trip through JSON has
  // to carry them as well as the shares.
  ScriptBreakdown b = GetParam().breakdown;
  b.counters = {{"WAL bytes", 44948038}, {"WAL syncs", 64}};
  b.note("the sampler lost 2 samples");
  const qxruns::TimeBreakdown kept = keptBreakdown({b}).front();
  // The printed lines are compared, not the fields: a kept run holds shares, so its amounts need
  // not equal those of the run.
  EXPECT_EQ(printedLines(restoredBreakdown(qxruns::parseBreakdown(qxruns::renderBreakdown(kept)))),
            printedLines(b));
}

// What the Time page's legend lists: the classes the run's source can report.
TEST(Reportable, ClassesAreThoseOfTheSource) {
  // Only this breakdown names its classes; those from sampled() leave the list as it was
  // constructed.
  ScriptBreakdown accounts = measured();
  accounts.reportable = accountClasses();
  const auto names = [](const std::vector<TimeClass>& classes) {
    std::string out;
    for (TimeClass c : classes) out += std::string(out.empty() ? "" : " ") + className(c);
    return out;
  };
  EXPECT_EQ(names(reportableClasses({accounts, accounts})), "CPU I/O Lock Client Other");
  // A breakdown that names no classes adds none to those another one names. Only when no breakdown
  // names its classes, or there is none at all, does the full list of seven come out.
  EXPECT_EQ(names(reportableClasses({accounts, sampled({})})), "CPU I/O Lock Client Other");
  EXPECT_EQ(names(reportableClasses({sampled({})})),
            "CPU I/O Lock LWLock IPC/Timeout Client Other");
  EXPECT_EQ(names(reportableClasses({})), "CPU I/O Lock LWLock IPC/Timeout Client Other");
}

TEST(Notes, EachTextOnce) {
  EXPECT_EQ(noted().notes.size(), 1u);
}

}  // namespace
}  // namespace qxbreakdown

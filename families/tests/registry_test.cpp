// The list of families: the names each is found by, the stored server types that kept runs
// carry (they must never change), and what every family must answer alike.
#include "families/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "client/client_errors.h"
#include "loadtest/plan.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"

namespace qxfamilies {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

TEST(FamilyList, TheDefaultIsTheFirstAndEveryNameIsOneFamilys) {
  ASSERT_FALSE(all().empty());
  EXPECT_EQ(&defaultFamily(), all().front());
  EXPECT_EQ(defaultFamily().commandLineName(), "qxdb");
  std::set<std::string> display, command, stored;
  for (const ServerFamily* f : all()) {
    EXPECT_TRUE(display.emplace(f->displayName()).second) << f->displayName();
    EXPECT_TRUE(command.emplace(f->commandLineName()).second) << f->commandLineName();
    EXPECT_TRUE(stored.emplace(f->storedName()).second) << f->storedName();
    EXPECT_EQ(byCommandLineName(f->commandLineName()), f);
    EXPECT_EQ(byStoredName(f->storedName()), f);
    EXPECT_NE(f->defaultPort(), 0);
  }
}

struct LookupCase {
  const char* name;
  const char* given;
  const char* commandLineName;  // nullptr: no family
};

class FamilyByCommandLineName : public ::testing::TestWithParam<LookupCase> {};

TEST_P(FamilyByCommandLineName, MatchesInAnyCaseAndNothingElse) {
  const LookupCase& c = GetParam();
  const ServerFamily* f = byCommandLineName(c.given);
  if (c.commandLineName == nullptr) {
    EXPECT_EQ(f, nullptr);
  } else {
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->commandLineName(), c.commandLineName);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FamilyByCommandLineName,
    ::testing::Values(LookupCase{"Qxdb", "qxdb", "qxdb"},
                      LookupCase{"QxdbInCapitals", "QXDB", "qxdb"},
                      LookupCase{"PostgreSQLAsTheBoxShowsIt", "PostgreSQL", "postgresql"},
                      LookupCase{"ShortFormIsNoName", "postgres", nullptr},
                      LookupCase{"Unknown", "oracle", nullptr}, LookupCase{"Empty", "", nullptr}),
    qxtestsupport::CaseName());

// Kept runs name their family by these values; a store written before must still find it.
TEST(FamilyList, StoredServerTypesOfKeptRunsStillFindTheirFamily) {
  ASSERT_NE(byStoredName("qxdb"), nullptr);
  EXPECT_EQ(byStoredName("qxdb")->displayName(), "qxdb");
  ASSERT_NE(byStoredName("PostgreSQL"), nullptr);
  EXPECT_EQ(byStoredName("PostgreSQL")->commandLineName(), "postgresql");
  EXPECT_EQ(byStoredName("postgresql"), nullptr);  // stored names are exact
}

TEST(FamilyList, CommandLineNamesInTheListsOrder) {
  std::string expected;
  for (const ServerFamily* f : all()) {
    if (!expected.empty()) expected += "|";
    expected += f->commandLineName();
  }
  EXPECT_EQ(commandLineNames("|"), expected);
  EXPECT_TRUE(expected.starts_with("qxdb|postgresql"));
}

// Every family runs the same four scripts under the same names, and has its fixed tables.
TEST(FamilyList, EveryFamilyHasTheFourScriptsAndTheFixedTables) {
  const auto& reference = defaultFamily().scripts();
  ASSERT_EQ(reference.size(), 4u);
  for (const ServerFamily* f : all()) {
    const auto& scripts = f->scripts();
    ASSERT_EQ(scripts.size(), reference.size()) << f->displayName();
    for (std::size_t k = 0; k < scripts.size(); ++k)
      EXPECT_EQ(scripts[k].name, reference[k].name) << f->displayName();
    const qxscripts::FixedTableSql fixed = f->fixedTables();
    EXPECT_NE(fixed.query1, nullptr);
    EXPECT_NE(fixed.query2, nullptr);
    EXPECT_NE(fixed.closeDown, nullptr);
  }
}

// A work divisor shortens every loop of every script, Locking's included: a loop in a form that
// the scaling misses would run whole in a plan meant to be short.
TEST(FamilyList, AWorkDivisorShortensEveryLoopOfEveryScript) {
  const std::regex bound(R"(<\s*(\d+)\s+(do|DO|LOOP)\b)");
  const auto bounds = [&bound](const std::string& text) {
    std::vector<long> out;
    for (std::sregex_iterator it(text.begin(), text.end(), bound), end; it != end; ++it)
      out.push_back(std::stol((*it)[1].str()));
    return out;
  };
  for (const ServerFamily* f : all()) {
    for (const qxscripts::Script& script : f->scripts()) {
      SCOPED_TRACE(std::string(f->displayName()) + " " + script.name);
      const std::vector<long> whole = bounds(script.text());
      const std::vector<long> scaled = bounds(qxloadtest::scaleLoops(script.text(), 100));
      EXPECT_FALSE(whole.empty());
      ASSERT_EQ(scaled.size(), whole.size());
      for (std::size_t i = 0; i < whole.size(); ++i)
        EXPECT_EQ(scaled[i], std::max(1L, whole[i] / 100)) << "loop " << i + 1;
    }
  }
}

struct ErrorCase {
  const char* name;
  const char* family;      // command-line name
  const char* serverCode;  // the server's own
  int code;                // the tool's
};

class FamilyErrorCode : public ::testing::TestWithParam<ErrorCase> {};

// The conflicts the load test counts get the same code from every family.
TEST_P(FamilyErrorCode, MapsTheServersCodeToTheTools) {
  const ErrorCase& c = GetParam();
  const ServerFamily* f = byCommandLineName(c.family);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->errorCode(c.serverCode), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FamilyErrorCode,
    ::testing::Values(ErrorCase{"QxdbLockTimeOut", "qxdb", "10249", qxproto::err::kLockTimeout},
                      ErrorCase{"QxdbDeadlock", "qxdb", "10255", qxproto::err::kDeadlock},
                      ErrorCase{"QxdbNotANumber", "qxdb", "55P03", qxclient::err::kServerError},
                      ErrorCase{"PostgresLockNotAvailable", "postgresql", "55P03",
                                qxproto::err::kLockTimeout},
                      ErrorCase{"PostgresDeadlock", "postgresql", "40P01", qxproto::err::kDeadlock},
                      ErrorCase{"PostgresWrongPassword", "postgresql", "28P01",
                                qxproto::err::kInvalidUserPassword}),
    qxtestsupport::CaseName());

}  // namespace
}  // namespace qxfamilies

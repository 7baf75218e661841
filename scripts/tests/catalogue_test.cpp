// qxdb's catalogue byte for byte (the reference every family's scripts follow) and the preparation
// rules for one worker. Each other family's cases sit beside it (families/<family>/tests/).
#include "scripts/catalogue.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "families/qxdb/catalogue_qxdb.h"
#include "scripts/prepare.h"
#include "tests/support/case_name.h"

namespace qxscripts {
namespace {

using qxfamilies::qxdb::SQLStrings;

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// Hashes the whole text in one call; len receives the digest's real length, 32 bytes for SHA-256,
// so the result has 64 lower-case hex digits, the form the expected values are written in.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte goes first, so 0xe7 becomes "e7".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// What one catalogue script must look like. The hash alone would catch any change; the line count,
// empty lines and byte count are there to show where a text differs when the hash does not match.
struct ScriptShape {
  const char* name;
  std::size_t lines;
  std::vector<int> emptyLines;  // 1-based
  std::size_t bytes;
  const char* sha256;  // of the CR LF text
};

// The pair holds the 1-based script number and the shape expected at that place, so a changed
// order of scripts fails as well as a changed text.
class CatalogueScript : public ::testing::TestWithParam<std::pair<int, ScriptShape>> {};

TEST_P(CatalogueScript, MatchesByteForByte) {
  const auto& [number, shape] = GetParam();
  // Script number 1 is element 0; at() throws when the catalogue is too short, so the test fails
  // instead of reading past the end.
  const Script& s = SQLStrings().at(number - 1);
  EXPECT_EQ(s.name, shape.name);
  // A wrong line count ends the test here, since the line numbers compared below would mean
  // little.
  ASSERT_EQ(s.lines.size(), shape.lines);
  std::vector<int> empty;
  for (std::size_t i = 0; i < s.lines.size(); ++i) {
    if (s.lines[i].empty()) empty.push_back(static_cast<int>(i + 1));
    // The empty check must come first, because back() on an empty view is undefined.
    EXPECT_TRUE(s.lines[i].empty() || s.lines[i].back() != ' ') << "trailing blank, line " << i + 1;
  }
  EXPECT_EQ(empty, shape.emptyLines);
  const std::string text = s.text();
  // The byte count includes two bytes of CR LF for each line: the 339 of "Processor Test" are 11
  // line ends, 22 bytes, and 317 bytes of script.
  EXPECT_EQ(text.size(), shape.bytes);
  EXPECT_EQ(sha256Hex(text), shape.sha256);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(text.find('\t'), std::string::npos);
}

// The fields of a row depend on each other. Adding one empty line to a script raises its line
// count by one and its byte count by two, shifts the later empty line numbers and changes the
// hash.
INSTANTIATE_TEST_SUITE_P(
    Scripts, CatalogueScript,
    ::testing::Values(
        std::pair{1,
                  ScriptShape{"Processor Test",
                              11,
                              {},
                              339,
                              "e7f60268d45fd9e5bceb6fa04a563e2f042ac21498aa8dfce8e140c0c4179d4c"}},
        std::pair{2,
                  ScriptShape{"Disk Write",
                              50,
                              {2, 6, 9, 10, 29, 39, 40, 44, 47, 48},
                              1509,
                              "00f8271e58b1e709f19a4f5d22677a104691c49457f747485dd2e012c09d180a"}},
        std::pair{3,
                  ScriptShape{"Disk cache",
                              50,
                              {2,  4,  6,  10, 11, 22, 23, 26, 30, 33, 35,
                               36, 38, 39, 40, 42, 43, 44, 46, 48, 49},
                              1170,
                              "a9cb084f280c0fa7a070e03788ba64c9085a66c50888f00d9ac4645395c6062c"}},
        std::pair{4,
                  ScriptShape{"Locking",
                              16,
                              {4, 16},
                              398,
                              "b064990b4992a889b84afc7e69410f3358adf1b5690aa699a4ccd3e066095e24"}}),
    qxtestsupport::CaseName());

TEST(Catalogue, HoldsExactlyFourScriptsAndLockingEndsWithTwoLineBreaks) {
  // Stops before element 3 is read from a shorter catalogue.
  ASSERT_EQ(SQLStrings().size(), 4u);
  const std::string locking = SQLStrings()[3].text();
  EXPECT_EQ(locking.substr(locking.size() - 4), "\r\n\r\n");
}

// One script prepared for one client. A table of nullopt means the script names no worker table,
// and its text must then come back unchanged; mustContain lists pieces that show the name in its
// place.
struct PrepareCase {
  const char* name;
  int script;  // 1-based
  int level;
  int client;
  std::optional<std::string> table;
  std::vector<std::string> mustContain;
};

class PrepareForWorker : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareForWorker, SubstitutesTheWorkersTable) {
  const PrepareCase& c = GetParam();
  // The real catalogue text is used, so a placeholder added to or taken out of a script shows up
  // here too.
  const std::string text = SQLStrings()[c.script - 1].text();
  const PreparedScript p = prepareScript(text, c.level, c.client);
  EXPECT_EQ(p.table, c.table);
  if (!c.table) {
    EXPECT_EQ(p.sql, text);
  }
  // Holds for unchanged scripts as well: a text without a table never had a "%s" to begin with.
  EXPECT_EQ(p.sql.find("%s"), std::string::npos);
  for (const auto& needle : c.mustContain) {
    EXPECT_NE(p.sql.find(needle), std::string::npos) << needle;
  }
}

// The pass knows nothing of SQL, so placeholders inside "//" comments are filled too. In "Disk
// cache" the full name lands behind a literal "speedtest", which gives 'speedtestspeedtest1_1'.
// "Disk Write" uses all four arguments: DROP, CREATE, INSERT and the first value.
INSTANTIATE_TEST_SUITE_P(
    Table, PrepareForWorker,
    ::testing::Values(
        PrepareCase{"ProcessorTestUnchanged", 1, 1, 1, std::nullopt, {}},
        PrepareCase{"LockingUnchanged", 4, 3, 2, std::nullopt, {}},
        PrepareCase{"DiskWriteNamesTheTableFourTimes",
                    2,
                    1,
                    1,
                    "speedtest1_1",
                    {"DROP TABLE IF EXISTS speedtest1_1;\r\n", "CREATE TABLE speedtest1_1 (\r\n",
                     "INSERT INTO speedtest1_1 (companyName,address1,address2,city,postalCode,"
                     "country) VALUES ('speedtest1_1', 'TEST ADDRESS'"}},
        PrepareCase{"DiskCacheCommentsAndSelect",
                    3,
                    1,
                    1,
                    "speedtest1_1",
                    {"\r\n//SET MyTable = 'speedtestspeedtest1_1'; speedtest1_1\r\n",
                     "\r\nSELECT * FROM speedtest1_1;\r\n",
                     "\r\n// DROP TABLE speedtest1_1; absorb FORMAT\r\n"}},
        PrepareCase{"LongestNameAtLevelHundred",
                    2,
                    100,
                    100,
                    "speedtest100_100",
                    {"VALUES ('speedtest100_100'"}}),
    qxtestsupport::CaseName());

struct FormatCase {
  const char* name;
  std::string text;
  std::string expected;  // empty: PrepareError expected
};

class PlaceholderPass : public ::testing::TestWithParam<FormatCase> {};

// Each row is prepared for level 2, client 1, which is why the expected texts contain
// speedtest2_1.
TEST_P(PlaceholderPass, FollowsThePrintfRules) {
  const FormatCase& c = GetParam();
  if (c.expected.empty()) {
    EXPECT_THROW(prepareScript(c.text, 2, 1), PrepareError);
  } else {
    EXPECT_EQ(prepareScript(c.text, 2, 1).sql, c.expected);
  }
}

// The first row has no "%s", so its "%d" and "%%" both survive. In the second, "%s" switches the
// pass on and "100%%" shrinks to "100%". The last two rejected texts also need their leading "%s":
// without it they would be returned untouched.
INSTANTIATE_TEST_SUITE_P(
    Table, PlaceholderPass,
    ::testing::Values(FormatCase{"PercentWithoutPlaceholderUntouched", "a %d %% b", "a %d %% b"},
                      FormatCase{"DoublePercentCollapses", "%s 100%%", "speedtest2_1 100%"},
                      FormatCase{"FifthPlaceholderRejected", "%s%s%s%s%s", ""},
                      FormatCase{"OtherDirectiveRejected", "%s %d", ""},
                      FormatCase{"LonePercentAtEndRejected", "%s %", ""}),
    qxtestsupport::CaseName());

// Walks the scripts in the outer loop and the clients in the inner one. Scripts 2 and 3 both name
// a client's table, so six calls to addTableToDelete leave three entries, in the order script 2
// first gave them.
TEST(TablesToDelete, LevelListsEachClientsTableOnceInClientOrder) {
  const int level = 3;
  std::vector<std::string> tables;
  for (std::size_t k = 0; k < SQLStrings().size(); ++k) {
    for (int p = 1; p <= level; ++p) {
      const PreparedScript prepared = prepareScript(SQLStrings()[k].text(), level, p);
      // Scripts without a placeholder carry no table and add nothing to the list.
      if (prepared.table) addTableToDelete(tables, *prepared.table);
    }
  }
  EXPECT_EQ(tables, (std::vector<std::string>{"speedtest3_1", "speedtest3_2", "speedtest3_3"}));
}

// The names a leftover sweep may drop: exactly the tool's own, and nothing that only resembles
// them.
struct NameCase {
  const char* name;
  const char* table;
  // True when the name must be recognised as a worker's scratch table, which makes it one that may
  // be dropped.
  bool workers;
};

class WorkerTableNames : public ::testing::TestWithParam<NameCase> {};

// A wrong true is the costly failure, as the alias step deletes each table this function accepts.
TEST_P(WorkerTableNames, OnlyTheToolsOwnFormIsAWorkersTable) {
  EXPECT_EQ(isWorkerTableName(GetParam().table), GetParam().workers) << GetParam().table;
}

// The refused rows stop at different checks. "speedtest" is no longer than the stem,
// "speedtestlocking" has no digit after it, and "speedtest101_1" reads 101, above the limit.
// "speedtest2_3" parses fully but fails because client 3 exceeds level 2, and "speedtest3_1 "
// leaves a blank over.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerTableNames,
    ::testing::Values(NameCase{"FirstLevel", "speedtest1_1", true},
                      NameCase{"LastLevelLastClient", "speedtest100_100", true},
                      NameCase{"AnyCase", "SpeedTest2_1", true},
                      NameCase{"ClientAboveItsLevel", "speedtest2_3", false},
                      NameCase{"LevelAboveHundred", "speedtest101_1", false},
                      NameCase{"LeadingZero", "speedtest02_1", false},
                      NameCase{"ZeroClient", "speedtest1_0", false},
                      NameCase{"TheSharedTable", "speedtest", false},
                      NameCase{"TheLockingTable", "speedtestlocking", false},
                      NameCase{"NoClient", "speedtest3_", false},
                      NameCase{"TrailingText", "speedtest3_1_old", false},
                      NameCase{"LeadingText", "my_speedtest3_1", false},
                      NameCase{"Blank", "speedtest3_1 ", false}, NameCase{"Empty", "", false}),
    qxtestsupport::CaseName());

TEST(Rules, PassesByNumberAndNamePrefix) {
  EXPECT_EQ(passesFor(1), 1);
  EXPECT_EQ(passesFor(3), 1);
  EXPECT_EQ(passesFor(4), 100);
  EXPECT_TRUE(startsWorkers(SQLStrings()[0]));
  // Only the name is looked at, so a script without lines is enough here.
  EXPECT_FALSE(startsWorkers(Script{"-Disabled", {}}));
}

}  // namespace
}  // namespace qxscripts

// Splitting PostgreSQL scripts into statements: every lexical state that can hide a semicolon,
// and the line and column a server's position becomes.
#include "families/postgresql/pg_script.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace qxclient {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// Runs splitPgStatements over a table of scripts and compares the trimmed pieces with the expected
// list, then checks how byte offsets turn into lines, columns and character counts. Trimming keeps
// blanks around a piece out of the table, while the offset check uses the untrimmed text.
std::vector<std::string> split(std::string_view script) {
  std::vector<std::string> out;
  for (const auto& s : splitPgStatements(script)) {
    // The offset must point at the text it belongs to.
    EXPECT_EQ(script.substr(s.offset, s.text.size()), s.text);
    std::string t(s.text);
    const auto first = t.find_first_not_of(" \r\n\t");
    const auto last = t.find_last_not_of(" \r\n\t");
    // For " SELECT 2" first is 1 and last is 8, so substr(1, 8) gives "SELECT 2". A blank piece
    // becomes "", since substr at npos would throw; it still counts as an element and so fails the
    // comparison.
    out.push_back(first == std::string::npos ? "" : t.substr(first, last - first + 1));
  }
  return out;
}

struct SplitCase {
  const char* name;
  const char* script;
  // An empty list means that no statement may come out, as for a script of semicolons and
  // comments.
  std::vector<std::string> statements;
};

class PgScriptSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PgScriptSplit, SplitsWhereTheServerWould) {
  EXPECT_EQ(split(GetParam().script), GetParam().statements);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PgScriptSplit,
    ::testing::Values(
        SplitCase{"Plain", "SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
        SplitCase{
            "CrLfAndTrailingSemicolon", "SELECT 1;\r\nSELECT 2;\r\n", {"SELECT 1", "SELECT 2"}},
        SplitCase{"EmptyPiecesAndComments", ";; -- only a comment;\n /* c; */ ;", {}},
        SplitCase{
            "QuotedSemicolon", "SELECT 'a;b''c;'; SELECT 2", {"SELECT 'a;b''c;'", "SELECT 2"}},
        SplitCase{
            "EscapeString", R"(SELECT E'a\';b'; SELECT 2)", {R"(SELECT E'a\';b')", "SELECT 2"}},
        SplitCase{
            "BackslashInPlainString", R"(SELECT 'a\'; SELECT 2)", {R"(SELECT 'a\')", "SELECT 2"}},
        SplitCase{
            "NameEndingInE", R"(SELECT somE'x\'; SELECT 2)", {R"(SELECT somE'x\')", "SELECT 2"}},
        SplitCase{"QuotedName",
                  "SELECT 1 AS \"a;\"\"b\"; SELECT 2",
                  {"SELECT 1 AS \"a;\"\"b\"", "SELECT 2"}},
        SplitCase{"DollarBody",
                  "DO $$ BEGIN INSERT INTO t VALUES (1); COMMIT; END $$; SELECT 2",
                  {"DO $$ BEGIN INSERT INTO t VALUES (1); COMMIT; END $$", "SELECT 2"}},
        SplitCase{"TaggedDollarBodyHoldingDollars",
                  "DO $body$ BEGIN PERFORM $$;$$; END $body$; SELECT 2",
                  {"DO $body$ BEGIN PERFORM $$;$$; END $body$", "SELECT 2"}},
        SplitCase{
            "DollarInsideANameIsNoQuote", "SELECT a$b$; SELECT 2", {"SELECT a$b$", "SELECT 2"}},
        SplitCase{"Parameter", "SELECT $1; SELECT 2", {"SELECT $1", "SELECT 2"}},
        SplitCase{"NestedBlockComment",
                  "SELECT /* a /* ; */ ; */ 1; SELECT 2",
                  {"SELECT /* a /* ; */ ; */ 1", "SELECT 2"}},
        SplitCase{"LineComment",
                  "SELECT 1 -- ; not here\n; SELECT 2",
                  {"SELECT 1 -- ; not here", "SELECT 2"}},
        SplitCase{"Brackets",
                  "CREATE RULE r AS ON INSERT TO t DO ALSO (SELECT 1; SELECT 2); SELECT 3",
                  {"CREATE RULE r AS ON INSERT TO t DO ALSO (SELECT 1; SELECT 2)", "SELECT 3"}},
        SplitCase{
            "UnterminatedStringRunsToTheEnd", "SELECT 'a; SELECT 2", {"SELECT 'a; SELECT 2"}}),
    qxtestsupport::CaseName());

TEST(PgScriptPosition, CountsLinesAndCharacters) {
  const std::string script = "SELECT 1;\r\nSELECT 'é', x";
  const std::size_t x = script.find('x');
  EXPECT_EQ(positionOf(script, x).line, 2u);
  EXPECT_EQ(positionOf(script, x).column, 13u);  // é is one character of two bytes
  const std::size_t second = script.find("SELECT 'é'");
  // The two functions count from different bases: column 13 is character 12. The second line
  // starts at byte 11, and 12 characters take 13 bytes because of é, which gives 24, the offset of
  // x.
  EXPECT_EQ(second + byteOffsetOfChar(script.substr(second), 12), x);
}

}  // namespace
}  // namespace qxclient

// PostgreSQL's four scripts as the workers get them: the same names, order and time limits as
// qxdb's catalogue (the dialect's "#T n;"), Locking one block inside the pass transaction, and
// each worker's table put where the text asks for it.
#include "families/postgresql/catalogue_pg.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "families/qxdb/catalogue_qxdb.h"
#include "scripts/prepare.h"
#include "tests/support/case_name.h"

namespace qxfamilies::postgresql {
namespace {

using qxscripts::Script;
using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// The names in the same order, and each single-pass script the same server time limit as the
// dialect's "#T n;" switch, as its first statement, lifted again after the CALL that does the
// work.
TEST(PgCatalogue, SameScriptsAndTimeLimitsAsTheDialect) {
  const std::vector<Script>& qx = qxfamilies::qxdb::SQLStrings();
  const std::vector<Script>& pg = SQLStrings();
  ASSERT_EQ(pg.size(), qx.size());
  for (std::size_t k = 0; k < qx.size(); ++k) {
    EXPECT_EQ(pg[k].name, qx[k].name);
    const std::string_view first = qx[k].lines.front();
    if (first.starts_with("#T ")) {
      EXPECT_EQ(pg[k].lines.front(), "SET statement_timeout = " + std::string(first.substr(3)))
          << pg[k].name;
      ASSERT_GE(pg[k].lines.size(), 2u);
      EXPECT_TRUE(pg[k].lines.end()[-2].starts_with("CALL pg_temp.")) << pg[k].name;
      EXPECT_EQ(pg[k].lines.back(), "SET statement_timeout = 0;") << pg[k].name;
    }
  }
}

// "Locking" runs inside the transaction the worker opens for each pass: one DO block that does
// not commit and takes the shared table's write lock first, waiting for it as qxdb's writers do.
TEST(PgCatalogue, LockingIsOneBlockInsideThePassTransaction) {
  const std::string text = SQLStrings()[3].text();
  EXPECT_TRUE(text.starts_with("DO $$\r\n"));
  EXPECT_TRUE(text.ends_with("END $$;\r\n"));
  EXPECT_EQ(text.find("COMMIT"), std::string::npos);
  EXPECT_NE(text.find("LOCK TABLE speedtest IN SHARE ROW EXCLUSIVE MODE;"), std::string::npos);
}

struct PrepareCase {
  const char* name;
  int script;  // 1-based
  int level;
  int client;
  std::optional<std::string> table;
  std::vector<std::string> mustContain;
};

class PgPrepareForWorker : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PgPrepareForWorker, SubstitutesTheWorkersTable) {
  const PrepareCase& c = GetParam();
  const std::string text = SQLStrings()[c.script - 1].text();
  const qxscripts::PreparedScript p = qxscripts::prepareScript(text, c.level, c.client);
  EXPECT_EQ(p.table, c.table);
  if (!c.table) {
    EXPECT_EQ(p.sql, text);
  }
  EXPECT_EQ(p.sql.find("%s"), std::string::npos);
  for (const auto& needle : c.mustContain) {
    EXPECT_NE(p.sql.find(needle), std::string::npos) << needle;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PgPrepareForWorker,
    ::testing::Values(
        PrepareCase{"ProcessorTestUnchanged", 1, 2, 1, std::nullopt, {}},
        PrepareCase{"LockingUnchanged", 4, 3, 2, std::nullopt, {}},
        PrepareCase{
            "DiskWriteNamesTheTableFourTimes",
            2,
            3,
            2,
            "speedtest3_2",
            {"  DROP TABLE IF EXISTS speedtest3_2;\r\n", "  CREATE TABLE speedtest3_2 (\r\n",
             "    INSERT INTO speedtest3_2 (companyName,address1,address2,city,postalCode,"
             "country) VALUES ('speedtest3_2', 'TEST ADDRESS'"}},
        PrepareCase{"DiskCacheReadsTheTable",
                    3,
                    3,
                    2,
                    "speedtest3_2",
                    {"  FOR R IN SELECT * FROM speedtest3_2 LOOP\r\n"}}),
    qxtestsupport::CaseName());

}  // namespace
}  // namespace qxfamilies::postgresql

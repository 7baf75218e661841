// Catalog: aliases on disk, their order and their validation.
#include <gtest/gtest.h>

#include "dbserver/engine/engine.h"
#include "dbserver/engine/tests/temp_data_dir.h"
#include "protocol/error_codes.h"

namespace qxdb {
namespace {

using enginetest::TempDataDir;

// Checks how a catalog over a temporary data directory sorts, validates and looks up aliases
// without regard to case. Byte order would put ALPHA2 before Alpha; ignoring case, Alpha is a
// prefix of ALPHA2 and comes first.
TEST(Catalog, ListsAliasesCaseInsensitivelySorted) {
  TempDataDir dir({"beta", "Alpha", "Bench", "ALPHA2"});
  Catalog catalog(dir.path());
  EXPECT_EQ(catalog.aliasNames(), (std::vector<std::string>{"Alpha", "ALPHA2", "Bench", "beta"}));
}

TEST(Catalog, RefusesBadOrDuplicateAliasNames) {
  TempDataDir dir({"Bench"});
  // The last entry is well formed and fails only because it equals the existing Bench when case is
  // ignored.
  for (std::string bad :
       std::vector<std::string>{"", "a b", "../x", "x;y", std::string(65, 'a'), "bench"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(Catalog::createAlias(dir.path(), bad), EngineError);
  }
  // With the 65-character name refused above, this pins the longest accepted name at exactly 64.
  EXPECT_NO_THROW(Catalog::createAlias(dir.path(), std::string(64, 'a')));
}

TEST(Catalog, OpensAliasCaseInsensitivelyAndNamesAMissingOne) {
  TempDataDir dir({"Bench"});
  Catalog catalog(dir.path());
  SessionEngine s(catalog);
  EXPECT_NO_THROW(s.closeDatabase(s.openDatabase("bench")));
  try {
    s.openDatabase("Nope");
    FAIL() << "opened a missing alias";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.code(), qxproto::err::kUnknownAlias);
    EXPECT_EQ(e.message(), "Alias 'Nope' does not exist.");
  }
}

}  // namespace
}  // namespace qxdb

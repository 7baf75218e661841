// The class of a pg_stat_activity row of a worker: a table of cases.
#include <gtest/gtest.h>

#include "families/postgresql/pg_sampler.h"
#include "tests/support/case_name.h"

namespace qxbreakdown {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// Checks classifyPg against a fixed table: each entry pairs a session state and a wait event type
// with the TimeClass they must yield, and the parameterised test makes one call per entry without
// opening a connection itself.
struct PgRowCase {
  const char* name;
  const char* state;
  const char* waitEventType;
  TimeClass expected;
};

class PgRow : public testing::TestWithParam<PgRowCase> {};

TEST_P(PgRow, FallsInItsClass) {
  EXPECT_EQ(classifyPg(GetParam().state, GetParam().waitEventType), GetParam().expected);
}

// Among the active rows the wait type picks the class: "IO" gives kIo, while "IPC" and "Timeout"
// share kIpcTimeout. The idle rows all give kClient, even the aborted transaction, which has no
// "Client" wait to go by. kOther takes what fits nowhere else, here the wait type "Extension" and
// the state "fastpath function call".
INSTANTIATE_TEST_SUITE_P(
    Rows, PgRow,
    testing::Values(PgRowCase{"ActiveNoWait", "active", "", TimeClass::kCpu},
                    PgRowCase{"ActiveIo", "active", "IO", TimeClass::kIo},
                    PgRowCase{"ActiveLock", "active", "Lock", TimeClass::kLock},
                    PgRowCase{"ActiveLwLock", "active", "LWLock", TimeClass::kLwLock},
                    PgRowCase{"ActiveIpc", "active", "IPC", TimeClass::kIpcTimeout},
                    PgRowCase{"ActiveTimeout", "active", "Timeout", TimeClass::kIpcTimeout},
                    PgRowCase{"ActiveClient", "active", "Client", TimeClass::kClient},
                    PgRowCase{"Idle", "idle", "Client", TimeClass::kClient},
                    PgRowCase{"IdleInTransaction", "idle in transaction", "Client",
                              TimeClass::kClient},
                    PgRowCase{"IdleInTransactionAborted", "idle in transaction (aborted)", "",
                              TimeClass::kClient},
                    PgRowCase{"ActiveExtension", "active", "Extension", TimeClass::kOther},
                    PgRowCase{"FastpathCall", "fastpath function call", "", TimeClass::kOther}),
    qxtestsupport::CaseName());

}  // namespace
}  // namespace qxbreakdown

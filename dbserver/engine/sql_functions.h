// SQL functions that the engine adds to each SQLite connection, so that expressions inside table
// queries follow the dialect (POWER, division that fails on zero). Owned by the dialect engine.
#pragma once

#include <sqlite3.h>

namespace qxdb {

void registerFunctions(sqlite3* db);  // throws EngineError when SQLite refuses

}  // namespace qxdb

// Turns SQLite's failures into the engine's errors: codes the clients know, and messages that
// name the statement's line and column. Owned by the dialect engine; pure functions.
#pragma once

#include <string>

#include "dbserver/engine/ast.h"
#include "dbserver/engine/engine.h"

namespace qxdb {

// rc: SQLite's (extended) result code; message: sqlite3_errmsg; at: the statement's position;
// cancelled: whether the session was cancelled (an interrupt then is no time-out).
EngineError sqlError(int rc, const std::string& message, sql::Pos at, bool cancelled);

}  // namespace qxdb

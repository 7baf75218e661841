// The dialect's parser: builds the syntax tree of one script from its tokens.
// Owned by the dialect engine; a pure function of the text, safe from any thread.
#pragma once

#include <string_view>

#include "dbserver/engine/ast.h"

namespace qxdb::sql {

// Parses a whole script. Throws EngineError(kSqlSyntax) with a message of the form
// `near "X": syntax error at line L, column C` (or the lexer's own) on the first fault.
Script parse(std::string_view script);

}  // namespace qxdb::sql

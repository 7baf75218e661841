// Splits a PostgreSQL script into its statements, as psql does: a semicolon ends a statement
// unless it is inside a string ('...', E'...'), a quoted name ("..."), a dollar-quoted body
// ($$...$$, $tag$...$tag$), a comment (--, nested /* */) or brackets. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qxclient {

struct PgStatement {
  std::string_view text;  // without its terminating semicolon
  std::size_t offset;     // where `text` begins in the script
};

// The script's statements in order; pieces that hold only blanks and comments are left out.
std::vector<PgStatement> splitPgStatements(std::string_view script);

// 1-based line and column of byte `offset` in `text`; the column counts characters (UTF-8).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};
TextPosition positionOf(std::string_view text, std::size_t offset);

// Byte offset of the `chars`-th character (0-based) of `text`; text.size() when past the end.
std::size_t byteOffsetOfChar(std::string_view text, std::size_t chars);

}  // namespace qxclient

// The dialect's lexer: splits a script into tokens that carry their line and column.
// Owned by the dialect engine; a pure function of the text, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qxdb::sql {

enum class Tok : std::uint8_t {
  kIdent,        // bare name, may begin with '#': Counter, #SpeedTest, #T
  kQuotedIdent,  // "name" (text holds the name without quotes)
  kString,       // 'text' (text holds the value, '' unescaped)
  kInteger,
  kFloat,
  kSymbol,  // ( ) , ; . * + - / = < > <= >= <> != ||
  kEnd,
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;          // as described per kind; symbols and numbers as written
  std::uint32_t offset = 0;  // byte offset of the first character in the script
  std::uint32_t line = 1;    // 1-based
  std::uint32_t column = 1;  // 1-based, in bytes
  bool is(std::string_view symbol) const { return kind == Tok::kSymbol && text == symbol; }
  bool isWord(std::string_view word) const;  // bare name equal to word, ignoring case
};

// Tokenises the whole script. Comments (// and -- to the end of the line, /* */) and blanks are
// skipped. Throws EngineError(kSqlSyntax) naming line and column for an unterminated string,
// quoted name or comment, or a character that starts no token. The last token is kEnd.
std::vector<Token> tokenize(std::string_view script);

}  // namespace qxdb::sql

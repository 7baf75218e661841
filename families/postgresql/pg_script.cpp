// A single pass over the script with the lexical states that can hide a semicolon. Statements
// are sent one by one so that each runs in its own transaction outside an explicit one (as on
// qxdb) and a procedure or DO block may COMMIT: PostgreSQL runs a multi-statement query string
// as one implicit transaction, where neither holds.
#include "families/postgresql/pg_script.h"

namespace qxclient {
namespace {

bool isIdentStart(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
bool isIdentChar(char c) {
  return isIdentStart(c) || (c >= '0' && c <= '9') || c == '$';
}

// At s[i] == '$': the length of a dollar-quote delimiter ($$ or $tag$) starting there, or 0.
std::size_t dollarTagLength(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '$') return 2;
  if (j >= s.size() || !isIdentStart(s[j])) return 0;
  while (j < s.size() && isIdentChar(s[j]) && s[j] != '$') ++j;
  return j < s.size() && s[j] == '$' ? j - i + 1 : 0;
}

}  // namespace

std::vector<PgStatement> splitPgStatements(std::string_view s) {
  std::vector<PgStatement> out;
  std::size_t start = 0;
  bool content = false;  // the current piece holds more than blanks and comments
  int parens = 0;
  auto finish = [&](std::size_t end) {
    if (content) out.push_back(PgStatement{s.substr(start, end - start), start});
    start = end + 1;
    content = false;
    parens = 0;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '-' && next == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && next == '*') {
      int depth = 1;
      i += 2;
      while (i < s.size() && depth > 0) {
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == ';' && parens == 0) {
      finish(i);
      ++i;
      continue;
    }
    content = true;
    if (c == '(') {
      ++parens;
    } else if (c == ')') {
      if (parens > 0) --parens;
    } else if (c == '\'') {
      // E'...' takes backslash escapes; a plain string only the doubled quote.
      const bool escapes =
          i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && (i < 2 || !isIdentChar(s[i - 2]));
      ++i;
      while (i < s.size()) {
        if (escapes && s[i] == '\\') {
          i += 2;
        } else if (s[i] == '\'') {
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            i += 2;
          } else {
            break;
          }
        } else {
          ++i;
        }
      }
    } else if (c == '"') {
      ++i;
      while (i < s.size()) {
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            i += 2;
          } else {
            break;
          }
        } else {
          ++i;
        }
      }
    } else if (c == '$' && (i == 0 || !isIdentChar(s[i - 1]))) {
      if (const std::size_t n = dollarTagLength(s, i); n > 0) {
        const std::string_view tag = s.substr(i, n);
        const std::size_t close = s.find(tag, i + n);
        i = close == std::string_view::npos ? s.size() : close + n;
        continue;
      }
    } else if (isIdentStart(c)) {
      while (i < s.size() && isIdentChar(s[i])) ++i;
      continue;
    }
    ++i;
  }
  finish(s.size());
  return out;
}

TextPosition positionOf(std::string_view text, std::size_t offset) {
  TextPosition p;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++p.column;  // continuation bytes of a UTF-8 character do not count
    }
  }
  return p;
}

std::size_t byteOffsetOfChar(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return text.size();
}

}  // namespace qxclient

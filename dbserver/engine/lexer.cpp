// Lexer of the dialect. Line ends may be CR LF (the tool's scripts), LF or a lone CR; a "//" or
// "--" comment ends at whichever comes first.
#include "dbserver/engine/lexer.h"

#include <fmt/format.h>

#include "dbserver/engine/engine.h"
#include "dbserver/engine/text.h"
#include "protocol/error_codes.h"

namespace qxdb::sql {

// Turns a script into a flat token vector in one forward pass, holding one cursor and the current
// line's number and start. Each round of the loop skips blanks and comments, stamps the token's
// position, then lets the first character pick the scanner, which moves the cursor past what it
// took. Errors are thrown, so a caller gets the whole list or nothing. Keywords are not told apart
// here: they stay bare names, matched later without regard to case, and a quoted name never
// matches one.
bool Token::isWord(std::string_view word) const {
  return kind == Tok::kIdent && text::iequals(text, word);
}

namespace {

// Bytes from 0x80 up count as letters, so a UTF-8 name stays in one token. The cast matters where
// char is signed.
bool identStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '#' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool identPart(char c) {
  return identStart(c) || (c >= '0' && c <= '9') || c == '$';
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      skipBlanksAndComments();
      Token t;
      // Stamped after the blanks and before scanning, so errors from the scanners point at the
      // token's first character.
      t.offset = static_cast<std::uint32_t>(pos_);
      t.line = line_;
      t.column = column();
      if (pos_ >= s_.size()) {
        // The token still has its default kind, kEnd, and carries the position just past the text.
        out.push_back(std::move(t));
        return out;
      }
      char c = s_[pos_];
      if (identStart(c)) {
        std::size_t b = pos_;
        while (pos_ < s_.size() && identPart(s_[pos_])) ++pos_;
        t.kind = Tok::kIdent;
        t.text = std::string(s_.substr(b, pos_ - b));
      } else if (digit(c) || (c == '.' && pos_ + 1 < s_.size() && digit(s_[pos_ + 1]))) {
        number(t);
      } else if (c == '\'' || c == '"') {
        quoted(t, c);
      } else {
        symbol(t);
      }
      out.push_back(std::move(t));
    }
  }

 private:
  std::uint32_t column() const { return static_cast<std::uint32_t>(pos_ - lineStart_ + 1); }

  [[noreturn]] void fail(const std::string& what, std::uint32_t line, std::uint32_t col) {
    throw EngineError(qxproto::err::kSqlSyntax,
                      fmt::format("{} at line {}, column {}", what, line, col));
  }

  // Moves past one character, counting lines (CR LF counts once).
  void advance() {
    char c = s_[pos_++];
    // In CR LF the CR is passed over uncounted and the LF counts; a CR with anything else behind
    // it counts itself.
    if (c == '\n' || (c == '\r' && (pos_ >= s_.size() || s_[pos_] != '\n'))) {
      ++line_;
      lineStart_ = pos_;
    }
  }

  void skipBlanksAndComments() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        advance();
      } else if ((c == '/' || c == '-') && pos_ + 1 < s_.size() && s_[pos_ + 1] == c) {
        while (pos_ < s_.size() && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        std::uint32_t line = line_, col = column();
        pos_ += 2;
        while (pos_ + 1 < s_.size() && !(s_[pos_] == '*' && s_[pos_ + 1] == '/')) advance();
        if (pos_ + 1 >= s_.size()) fail("unterminated comment", line, col);
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  // Takes no sign: "-5" becomes a symbol and an integer. "1." and ".5" are floats.
  void number(Token& t) {
    std::size_t b = pos_;
    bool isFloat = false;
    while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      isFloat = true;
      ++pos_;
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t e = pos_ + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      // The exponent is taken only if a digit follows. In "1e+" the cursor stays on the 'e', which
      // the check below rejects as malformed.
      if (e < s_.size() && digit(s_[e])) {
        isFloat = true;
        pos_ = e;
        while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
      }
    }
    if (pos_ < s_.size() && identStart(s_[pos_]))
      fail(fmt::format("near \"{}\": malformed number", s_.substr(b, pos_ + 1 - b)), t.line,
           t.column);
    t.kind = isFloat ? Tok::kFloat : Tok::kInteger;
    t.text = std::string(s_.substr(b, pos_ - b));
  }

  void quoted(Token& t, char q) {
    ++pos_;
    std::string value;
    for (;;) {
      if (pos_ >= s_.size())
        fail(q == '\'' ? "unterminated string" : "unterminated quoted name", t.line, t.column);
      char c = s_[pos_];
      if (c == q) {
        // A doubled quote stands for one: 'it''s' yields it's.
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == q) {
          value += q;
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      value += c;
      // Quoted text may span lines, so the line count must follow it.
      advance();
    }
    t.kind = q == '\'' ? Tok::kString : Tok::kQuotedIdent;
    t.text = std::move(value);
  }

  void symbol(Token& t) {
    // Tried before single characters, or "<=" would split in two. A lone '!' or '|' is an error.
    static constexpr std::string_view kTwo[] = {"<=", ">=", "<>", "!=", "||"};
    for (auto two : kTwo) {
      if (s_.substr(pos_, 2) == two) {
        t.kind = Tok::kSymbol;
        t.text = std::string(two);
        pos_ += 2;
        return;
      }
    }
    char c = s_[pos_];
    if (std::string_view("(),;.*+-/=<>").find(c) == std::string_view::npos)
      fail(fmt::format("near \"{}\": unexpected character", c), t.line, t.column);
    t.kind = Tok::kSymbol;
    t.text = std::string(1, c);
    ++pos_;
  }

  // Only a view, but tokens copy their text and can outlive the script.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t lineStart_ = 0;
  std::uint32_t line_ = 1;
};

}  // namespace

std::vector<Token> tokenize(std::string_view script) {
  return Lexer(script).run();
}

}  // namespace qxdb::sql

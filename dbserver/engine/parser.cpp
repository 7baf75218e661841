// Recursive-descent parser of the dialect. Statements end with ';' (optional before the end of
// the script). Expression precedence, lowest first: OR, AND, NOT, comparison, + - ||, * /, unary.
// Nesting (brackets, signs, NOT, operator chains, sub-queries, IF and WHILE bodies) is bounded
// here, so the later stages, which all recurse over the tree, stay within the thread's stack.
#include "dbserver/engine/parser.h"

#include <fmt/format.h>

#include <charconv>
#include <initializer_list>

#include "dbserver/engine/engine.h"
#include "dbserver/engine/lexer.h"
#include "dbserver/engine/text.h"
#include "protocol/error_codes.h"

namespace qxdb::sql {

namespace {

// Words that end an expression or a list, so they are never taken as a name or an alias.
constexpr std::string_view kReserved[] = {
    "select", "from", "where",  "as",   "and",     "or",     "not",  "then",   "do",
    "end",    "if",   "while",  "set",  "declare", "insert", "into", "values", "create",
    "table",  "drop", "exists", "null", "cast",    "else",   "true", "false"};

// Levels of nesting a script may use; deeper is a syntax error.
constexpr int kMaxNesting = 200;

// Only bare words can be reserved, in any letter case; a quoted "select" remains usable as a name.
bool reserved(const Token& t) {
  if (t.kind != Tok::kIdent) return false;
  for (auto w : kReserved)
    if (text::iequals(t.text, w)) return true;
  return false;
}

// Turns the token list into a tree with a single cursor, pos_. Each parsing method starts at the
// current token and leaves the cursor on the first token after its construct; errors leave by
// exception, so there is no recovery. References to tokens stay valid throughout because t_ is not
// changed after construction. The list must not be empty, and its last token must be kEnd for the
// loops to stop.
class Parser {
 public:
  // `src` is only viewed, so it must outlive the parser; tokenLength() reads it.
  Parser(std::string_view src, std::vector<Token> toks) : src_(src), t_(std::move(toks)) {}

  Script script() {
    Script s;
    // The prefix counts only if an integer follows; otherwise the word goes to statement(), which
    // rejects it. The value must fit 32 bits: 4294967295 is accepted, 4294967296 is out of range.
    if (peek().isWord("#T") && peek(1).kind == Tok::kInteger) {
      next();
      const Token& n = next();
      std::uint32_t ms = 0;
      auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), ms);
      if (r.ec != std::errc()) fail(n, "time-out out of range");
      s.timeoutMs = ms;
      endStatement();
    }
    while (peek().kind != Tok::kEnd) s.stmts.push_back(statement());
    return s;
  }

 private:
  const Token& peek(std::size_t ahead = 0) const {
    // Looking past the end yields the last token, so callers may peek ahead without checking.
    std::size_t i = std::min(pos_ + ahead, t_.size() - 1);
    return t_[i];
  }
  // Returns the token it consumes. The cursor does not move beyond the last token, so repeated
  // calls at the end keep returning it.
  const Token& next() {
    const Token& t = t_[pos_];
    if (pos_ + 1 < t_.size()) ++pos_;
    return t;
  }
  static Pos at(const Token& t) { return {t.line, t.column}; }

  // One more level of nesting from here on, until the enclosing Level ends.
  void deeper() {
    // Nothing is undone here: the caller must hold a Level, whose destructor also restores the
    // count when this throws. Level 200 is still accepted, level 201 fails.
    if (++depth_ > kMaxNesting)
      fail(peek(), fmt::format("nesting deeper than {} levels", kMaxNesting));
  }
  // Restores the nesting depth on leaving a construct, however many levels it added.
  class Level {
   public:
    explicit Level(Parser& p) : p_(p), saved_(p.depth_) {}
    // Sets the saved depth back instead of subtracting one, because an operator chain calls
    // deeper() once per operator under a single Level.
    ~Level() { p_.depth_ = saved_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Parser& p_;
    int saved_;
  };

  [[noreturn]] void fail(const Token& t, std::string_view what = "syntax error") {
    // Strings and quoted names get their quotes back, so the message shows the token much as it
    // was written.
    std::string near = t.kind == Tok::kEnd           ? "end of script"
                       : t.kind == Tok::kString      ? "'" + t.text + "'"
                       : t.kind == Tok::kQuotedIdent ? "\"" + t.text + "\""
                                                     : t.text;
    throw EngineError(
        qxproto::err::kSqlSyntax,
        t.kind == Tok::kEnd
            ? fmt::format("near end of script: {} at line {}, column {}", what, t.line, t.column)
            : fmt::format("near \"{}\": {} at line {}, column {}", near, what, t.line, t.column));
  }

  // On a mismatch the cursor stays put, which lets callers try one alternative after another.
  bool acceptWord(std::string_view w) {
    if (!peek().isWord(w)) return false;
    next();
    return true;
  }
  void expectWord(std::string_view w) {
    if (!acceptWord(w)) fail(peek());
  }
  bool acceptSymbol(std::string_view s) {
    if (!peek().is(s)) return false;
    next();
    return true;
  }
  void expectSymbol(std::string_view s) {
    if (!acceptSymbol(s)) fail(peek());
  }
  void endStatement() {
    // The end of the script may replace the semicolon, but a closing word may not: in WHILE a DO
    // SET x = 1 END WHILE the parse fails at END.
    if (acceptSymbol(";")) return;
    if (peek().kind != Tok::kEnd) fail(peek());
  }

  // A name: bare (not a reserved word) or quoted.
  std::string name() {
    // The token is checked before it is consumed, so the error points at the name itself.
    const Token& t = peek();
    if (t.kind == Tok::kQuotedIdent && text::hasControl(t.text))
      throw EngineError(
          qxproto::err::kSqlSyntax,
          fmt::format("a name cannot contain control characters at line {}, column {}", t.line,
                      t.column));
    if ((t.kind == Tok::kIdent && !reserved(t)) || t.kind == Tok::kQuotedIdent) return next().text;
    fail(t);
  }

  TableName tableName() {
    // The position is taken first, since name() moves the cursor.
    Pos p = at(peek());
    return {name(), p};
  }

  // Accepts 1 to 4294967295; zero, an overflowing number or another kind of token is a syntax
  // error at that token.
  std::uint32_t smallInteger() {
    const Token& t = peek();
    std::uint32_t v = 0;
    if (t.kind != Tok::kInteger ||
        std::from_chars(t.text.data(), t.text.data() + t.text.size(), v).ec != std::errc() ||
        v == 0)
      fail(t);
    next();
    return v;
  }

  TypeSpec type() {
    // Keeps hold of the first token, so that an unknown type is reported by its name.
    const Token& t = peek();
    TypeSpec ts;
    if (acceptWord("integer") || acceptWord("int")) {
      ts.name = TypeName::kInteger;
    } else if (acceptWord("bigint") || acceptWord("largeint")) {
      ts.name = TypeName::kBigint;
    } else if (acceptWord("double")) {
      // PRECISION is optional, so the result of the call is ignored.
      acceptWord("precision");
      ts.name = TypeName::kDouble;
    } else if (acceptWord("float") || acceptWord("real")) {
      ts.name = TypeName::kDouble;
    } else if (acceptWord("varchar") || acceptWord("char")) {
      ts.name = TypeName::kVarchar;
      // The length is mandatory: VARCHAR(20) parses, a bare VARCHAR does not. CHAR is treated
      // exactly like VARCHAR.
      expectSymbol("(");
      ts.length = smallInteger();
      expectSymbol(")");
    } else if (acceptWord("timestamp")) {
      ts.name = TypeName::kTimestamp;
    } else if (acceptWord("boolean")) {
      ts.name = TypeName::kBoolean;
    } else if (acceptWord("autoinc")) {
      ts.name = TypeName::kAutoinc;
    } else {
      fail(t, "unknown type");
    }
    return ts;
  }

  // Reads statements up to one of `enders`, which is left for the caller to consume. The body may
  // be empty. Each block costs one level, so nested IF and WHILE bodies count towards the limit.
  std::vector<StmtPtr> block(std::initializer_list<std::string_view> enders) {
    Level level(*this);
    deeper();
    std::vector<StmtPtr> out;
    for (;;) {
      for (auto e : enders)
        if (peek().isWord(e)) return out;
      if (peek().kind == Tok::kEnd) fail(peek());
      out.push_back(statement());
    }
  }

  StmtPtr make(StmtKind k, const Token& t) {
    auto s = std::make_unique<Stmt>();
    s->kind = k;
    s->at = at(t);
    return s;
  }

  StmtPtr statement() {
    // This token gives the statement its position; the reference still names the first word after
    // the cursor has moved on.
    const Token& t = peek();
    StmtPtr s;
    if (acceptWord("declare")) {
      s = make(StmtKind::kDeclare, t);
      // One type serves the whole list: DECLARE a, b INTEGER gives both names the same type.
      do s->names.push_back(name());
      while (acceptSymbol(","));
      // type() itself accepts AUTOINC, so a variable of that type has to be refused before the
      // call.
      if (peek().isWord("autoinc")) fail(peek(), "unknown type");
      s->type = type();
    } else if (acceptWord("set")) {
      s = make(StmtKind::kSet, t);
      s->names.push_back(name());
      // Only this first `=` assigns. In SET x = a = b the rest is parsed as the comparison a = b.
      expectSymbol("=");
      s->expr = expr();
    } else if (acceptWord("while")) {
      s = make(StmtKind::kWhile, t);
      s->expr = expr();
      expectWord("do");
      s->body = block({"end"});
      expectWord("end");
      expectWord("while");
    } else if (acceptWord("if")) {
      s = make(StmtKind::kIf, t);
      s->expr = expr();
      expectWord("then");
      s->body = block({"end", "else"});
      // The ELSE part stops only at END, so an IF written after ELSE is a nested statement and
      // needs an END IF of its own.
      if (acceptWord("else")) s->elseBody = block({"end"});
      expectWord("end");
      expectWord("if");
    } else if (acceptWord("create")) {
      s = make(StmtKind::kCreateTable, t);
      expectWord("table");
      s->table = tableName();
      expectSymbol("(");
      do s->columns.push_back(columnDef());
      while (acceptSymbol(","));
      expectSymbol(")");
    } else if (acceptWord("drop")) {
      s = make(StmtKind::kDropTable, t);
      expectWord("table");
      // IF is reserved and cannot be a bare table name, so one token is enough to decide.
      if (acceptWord("if")) {
        expectWord("exists");
        s->ifExists = true;
      }
      s->table = tableName();
    } else if (acceptWord("insert")) {
      s = make(StmtKind::kInsert, t);
      expectWord("into");
      s->table = tableName();
      expectSymbol("(");
      do s->names.push_back(name());
      while (acceptSymbol(","));
      expectSymbol(")");
      expectWord("values");
      expectSymbol("(");
      do s->values.push_back(expr());
      while (acceptSymbol(","));
      // Remembered so that a count mismatch is reported at the closing bracket, as for (a, b)
      // VALUES (1).
      const Token& close = peek();
      expectSymbol(")");
      if (s->values.size() != s->names.size())
        fail(close, "the number of values differs from the number of columns");
    } else if (peek().isWord("select")) {
      // SELECT is only peeked at, because select() consumes the word itself; sub-queries enter it
      // the same way.
      s = make(StmtKind::kSelect, t);
      s->select = select();
    } else {
      fail(t);
    }
    endStatement();
    return s;
  }

  ColumnDef columnDef() {
    ColumnDef c;
    c.at = at(peek());
    c.name = name();
    c.type = type();
    // NOT NULL and PRIMARY KEY may come in either order or not at all; a repeat just sets the same
    // flag again.
    for (;;) {
      if (acceptWord("not")) {
        expectWord("null");
        c.notNull = true;
      } else if (acceptWord("primary")) {
        expectWord("key");
        c.primaryKey = true;
      } else {
        break;
      }
    }
    return c;
  }

  // Shared by statements and sub-queries. It does not consume a semicolon, which belongs to
  // statement(). FROM and WHERE are each optional and independent at this stage.
  std::unique_ptr<Select> select() {
    Level level(*this);
    deeper();
    auto s = std::make_unique<Select>();
    s->at = at(peek());
    expectWord("select");
    do {
      SelectItem item;
      if (acceptSymbol("*")) {
        item.star = true;
      } else {
        item.expr = expr();
        if (acceptWord("as")) {
          // After AS a name is required. Without AS a following name is taken as the alias unless
          // it is reserved, which keeps FROM in SELECT a FROM t from becoming one.
          item.alias = name();
        } else if ((peek().kind == Tok::kIdent && !reserved(peek())) ||
                   peek().kind == Tok::kQuotedIdent) {
          item.alias = name();
        }
      }
      s->items.push_back(std::move(item));
    } while (acceptSymbol(","));
    if (acceptWord("from")) s->from = tableName();
    if (acceptWord("where")) s->where = expr();
    return s;
  }

  // Sets where the expression starts; its end is unknown until finish() is called after the last
  // token has been consumed.
  ExprPtr node(ExprKind k, const Token& t) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->at = at(t);
    e->begin = t.offset;
    return e;
  }
  // Marks the end of an expression that ends just before the current token.
  ExprPtr finish(ExprPtr e) {
    // The last consumed token gives the end, one past its final byte. For `a + 10` starting at
    // offset 7, the token 10 lies at offset 11 with length 2, so the end is 13.
    const Token& prev = t_[pos_ == 0 ? 0 : pos_ - 1];
    e->end = prev.offset + static_cast<std::uint32_t>(tokenLength(prev));
    return e;
  }
  std::size_t tokenLength(const Token& t) const {
    // Strings and quoted names lose their quotes in text; measure them in the source instead.
    if (t.kind == Tok::kString || t.kind == Tok::kQuotedIdent) {
      char q = src_[t.offset];
      std::size_t i = t.offset + 1;
      while (i < src_.size()) {
        if (src_[i] == q) {
          // A doubled quote is content, not the end. For 'it''s' the scan jumps from index 3 to 5,
          // finds the closing quote at 6 and returns 7.
          if (i + 1 < src_.size() && src_[i + 1] == q) {
            i += 2;
            continue;
          }
          return i + 1 - t.offset;
        }
        ++i;
      }
      return src_.size() - t.offset;
    }
    return t.text.size();
  }

  ExprPtr binary(const Token& opTok, std::string op, ExprPtr l, ExprPtr r) {
    auto e = node(ExprKind::kBinary, opTok);
    // The node starts where its left operand starts, not at the operator, so its source range
    // covers both operands.
    e->at = l->at;
    e->begin = l->begin;
    e->text = std::move(op);
    e->args.push_back(std::move(l));
    e->args.push_back(std::move(r));
    return finish(std::move(e));
  }

  ExprPtr expr() {
    Level level(*this);
    // Brackets, call arguments and CAST operands come back through here, so each of them costs a
    // level.
    deeper();
    return orExpr();
  }

  // In the operator chains below each operator nests the tree one level deeper on the left.
  ExprPtr orExpr() {
    // Operators group to the left: a OR b OR c becomes (a OR b) OR c. The Level spans the chain,
    // so its added depth is dropped once the chain is complete.
    Level level(*this);
    ExprPtr l = andExpr();
    while (peek().isWord("or")) {
      deeper();
      const Token& op = next();
      l = binary(op, "or", std::move(l), andExpr());
    }
    return l;
  }
  ExprPtr andExpr() {
    Level level(*this);
    ExprPtr l = notExpr();
    while (peek().isWord("and")) {
      deeper();
      const Token& op = next();
      l = binary(op, "and", std::move(l), notExpr());
    }
    return l;
  }
  ExprPtr notExpr() {
    // NOT applies to a whole comparison: NOT a = b is NOT (a = b). Repeated NOTs recurse, each
    // taking a level.
    if (peek().isWord("not")) {
      Level level(*this);
      deeper();
      const Token& t = next();
      auto e = node(ExprKind::kUnary, t);
      e->text = "not";
      e->args.push_back(notExpr());
      return finish(std::move(e));
    }
    return comparison();
  }
  ExprPtr comparison() {
    ExprPtr l = additive();
    // At most one comparison is taken. In a = b = c the second `=` is left to the caller, which
    // finds no use for it and reports a syntax error.
    for (auto op : {"=", "<>", "!=", "<", ">", "<=", ">="}) {
      if (peek().is(op)) {
        const Token& t = next();
        // Both spellings of "not equal" become <>, so later stages meet only one.
        std::string o = std::string(op) == "!=" ? "<>" : op;
        return binary(t, o, std::move(l), additive());
      }
    }
    return l;
  }
  ExprPtr additive() {
    Level level(*this);
    ExprPtr l = multiplicative();
    // `||` ranks with + and -, so 'a' || 1 + 2 is grouped as ('a' || 1) + 2.
    while (peek().is("+") || peek().is("-") || peek().is("||")) {
      deeper();
      const Token& t = next();
      l = binary(t, t.text, std::move(l), multiplicative());
    }
    return l;
  }
  ExprPtr multiplicative() {
    Level level(*this);
    ExprPtr l = unary();
    while (peek().is("*") || peek().is("/")) {
      deeper();
      const Token& t = next();
      l = binary(t, t.text, std::move(l), unary());
    }
    return l;
  }
  ExprPtr unary() {
    // A sign binds tighter than * and /: -a * b is (-a) * b. It stays a node of its own, so -5 is
    // a unary minus over the integer 5.
    if (peek().is("-") || peek().is("+")) {
      Level level(*this);
      deeper();
      const Token& t = next();
      auto e = node(ExprKind::kUnary, t);
      e->text = t.text;
      e->args.push_back(unary());
      return finish(std::move(e));
    }
    return primary();
  }

  ExprPtr primary() {
    // `t` stays the first token of the expression while the cursor moves, so nodes made from it
    // start at the right place.
    const Token& t = peek();
    switch (t.kind) {
      case Tok::kInteger:
      case Tok::kFloat:
      case Tok::kString: {
        auto e = node(t.kind == Tok::kInteger ? ExprKind::kInteger
                      : t.kind == Tok::kFloat ? ExprKind::kFloat
                                              : ExprKind::kString,
                      t);
        e->text = next().text;
        return finish(std::move(e));
      }
      // A quoted identifier is always a name here, never a keyword or the start of a call.
      case Tok::kQuotedIdent: {
        auto e = node(ExprKind::kName, t);
        e->text = next().text;
        return finish(std::move(e));
      }
      case Tok::kSymbol:
        if (t.is("(")) {
          next();
          if (peek().isWord("select")) {
            auto e = node(ExprKind::kSubquery, t);
            e->select = select();
            expectSymbol(")");
            return finish(std::move(e));
          }
          ExprPtr inner = expr();
          expectSymbol(")");
          // Brackets leave no node behind; the grouping lives on in the shape of the tree.
          return inner;
        }
        fail(t);
      case Tok::kIdent:
        break;
      case Tok::kEnd:
        fail(t);
    }
    if (t.isWord("null")) {
      auto e = node(ExprKind::kNull, t);
      next();
      return finish(std::move(e));
    }
    if (t.isWord("true") || t.isWord("false")) {
      auto e = node(ExprKind::kBoolean, t);
      // Stored in lower case, so TRUE and true look alike to later stages.
      e->text = text::lower(next().text);
      return finish(std::move(e));
    }
    if (t.isWord("exists")) {
      auto e = node(ExprKind::kExists, next());
      expectSymbol("(");
      e->select = select();
      expectSymbol(")");
      return finish(std::move(e));
    }
    if (t.isWord("cast")) {
      auto e = node(ExprKind::kCast, next());
      expectSymbol("(");
      e->args.push_back(expr());
      expectWord("as");
      e->type = type();
      expectSymbol(")");
      return finish(std::move(e));
    }
    // This word is not in kReserved, so it may serve as a name elsewhere. At the start of an
    // operand it means the current time unless it is quoted.
    if (t.isWord("current_timestamp")) {
      auto e = node(ExprKind::kCurrentTimestamp, next());
      return finish(std::move(e));
    }
    // This test has to follow the cases above: NULL, TRUE, FALSE, EXISTS and CAST are reserved
    // too, yet may begin an expression.
    if (reserved(t)) fail(t);
    // A name directly followed by a bracket is a call, with or without arguments. The name is not
    // checked against known functions here.
    if (peek(1).is("(")) {
      auto e = node(ExprKind::kCall, t);
      e->text = next().text;
      next();
      if (!peek().is(")")) {
        do e->args.push_back(expr());
        while (acceptSymbol(","));
      }
      expectSymbol(")");
      return finish(std::move(e));
    }
    auto e = node(ExprKind::kName, t);
    e->text = next().text;
    return finish(std::move(e));
  }

  std::string_view src_;
  std::vector<Token> t_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Script parse(std::string_view script) {
  // The whole script is tokenized before the first statement is parsed, and a syntax error
  // anywhere means that no Script is returned at all.
  return Parser(script, tokenize(script)).script();
}

}  // namespace qxdb::sql

// The compiler: turns a script's syntax tree into a Program. Variables become slots; expressions
// the interpreter can evaluate alone become evaluator nodes (constant ones folded once); table
// work becomes SQLite statement texts whose variables and literals are bound parameters, so no
// text from a script is ever spliced into SQL except as a quoted identifier.
#include <fmt/format.h>

#include <charconv>
#include <map>

#include "dbserver/engine/error_texts.h"
#include "dbserver/engine/nodes.h"
#include "dbserver/engine/parser.h"
#include "dbserver/engine/table_files.h"
#include "dbserver/engine/text.h"

namespace qxdb {

namespace err = qxproto::err;
using sql::Expr;
using sql::ExprKind;
using sql::Stmt;
using sql::StmtKind;
using sql::TypeName;

namespace {

[[noreturn]] void failAt(int code, const std::string& what, sql::Pos at) {
  throw EngineError(code, fmt::format("{} at line {}, column {}", what, at.line, at.column));
}

// A missing FROM counts as #dummy, so both forms of a table-less SELECT compile the same way.
bool isDummy(const std::optional<sql::TableName>& t) {
  return !t || text::iequals(t->name, "#dummy");
}
bool isSystem(const std::string& name) {
  return text::iequals(name, "#dummy") || text::iequals(name, "#tables");
}
// The system tables also start with '#', so callers rule those out first; otherwise "#tables"
// would be addressed as a session table.
bool isTemp(const std::string& name) {
  return !name.empty() && name[0] == '#';
}

// Compiles one script in a single walk over its tree. Table-free expressions go through expr() and
// become nodes; anything with a table in scope goes through sqlExpr(), which writes SQL text and
// collects the nodes to bind in a SqlCall. The walk follows script order, so a variable has to be
// declared above its first use.
class Compiler {
 public:
  Compiler(std::string_view src, Program& p) : src_(src), p_(p) {}

  std::vector<StmtNodePtr> top(const std::vector<sql::StmtPtr>& stmts) {
    // A statement-level SELECT before the last top-level SELECT can never give the script's
    // result (that later SELECT always runs after it), so its rows are read but not kept.
    std::size_t lastSelect = stmts.size();
    // Only top-level SELECTs count here: one inside an IF or WHILE may never run, so it cannot
    // supersede an earlier result. lastSelect stays at stmts.size() when there is none.
    for (std::size_t i = 0; i < stmts.size(); ++i)
      if (stmts[i]->kind == StmtKind::kSelect) lastSelect = i;
    std::vector<StmtNodePtr> out;
    for (std::size_t i = 0; i < stmts.size(); ++i) {
      // With SELECT, WHILE, SELECT, lastSelect is 2, so statements 0 and 1 are superseded. The
      // flag stays set while statement() descends into the WHILE's body, so SELECTs nested there
      // drop their rows too.
      superseded_ = lastSelect != stmts.size() && i < lastSelect;
      // A null node means there is nothing to do at run time; it is left out, so run() can call
      // each entry without a check.
      if (auto n = statement(*stmts[i])) out.push_back(std::move(n));
    }
    return out;
  }

 private:
  struct Var {
    std::size_t slot;
    sql::TypeSpec type;
  };

  // A block opens no scope of its own: vars_ is neither saved nor restored, so a variable declared
  // in a body stays known to the statements after it.
  std::vector<StmtNodePtr> block(const std::vector<sql::StmtPtr>& stmts) {
    std::vector<StmtNodePtr> out;
    for (const auto& s : stmts)
      if (auto n = statement(*s)) out.push_back(std::move(n));
    return out;
  }

  // Names are matched in lower case, the form in which kDeclare stores the keys. The pointer leads
  // into vars_, whose map nodes stay in place when more variables are added.
  const Var* lookup(const std::string& name) const {
    auto it = vars_.find(text::lower(name));
    return it == vars_.end() ? nullptr : &it->second;
  }

  StmtNodePtr statement(const Stmt& s) {
    switch (s.kind) {
      case StmtKind::kDeclare: {
        std::vector<std::size_t> slots;
        for (const auto& n : s.names) {
          std::string key = text::lower(n);
          // As there is one scope for the whole script, declaring a name in both branches of an IF
          // is refused as well.
          if (vars_.count(key))
            failAt(err::kSqlSyntax, fmt::format("Variable \"{}\" is declared twice", n), s.at);
          // The slot is the index its type is about to take: the first two variables of a script
          // get 0 and 1. run() sizes its value array from the same list, so the two always agree.
          std::size_t slot = p_.slotTypes_.size();
          p_.slotTypes_.push_back(s.type);
          vars_[key] = {slot, s.type};
          slots.push_back(slot);
        }
        return std::make_unique<DeclareNode>(std::move(slots));
      }
      case StmtKind::kSet: {
        // For a SET, names[0] is the variable assigned to.
        const Var* v = lookup(s.names[0]);
        if (!v)
          failAt(err::kSqlUnknownName, fmt::format("Unknown variable \"{}\"", s.names[0]), s.at);
        return std::make_unique<SetNode>(s.at, v->slot, v->type, expr(*s.expr));
      }
      case StmtKind::kWhile: {
        // Compiled in a statement of its own because the order in which call arguments are
        // evaluated is unspecified. The condition must come before the body, so that it cannot see
        // variables declared there.
        auto cond = expr(*s.expr);
        return std::make_unique<WhileNode>(std::move(cond), block(s.body));
      }
      case StmtKind::kIf: {
        // Condition, THEN and ELSE are compiled in script order, which decides which declarations
        // each of them sees: a variable declared in THEN is known in ELSE.
        auto cond = expr(*s.expr);
        auto thenPart = block(s.body);
        return std::make_unique<IfNode>(std::move(cond), std::move(thenPart), block(s.elseBody));
      }
      case StmtKind::kCreateTable:
        return createTable(s);
      case StmtKind::kDropTable: {
        // SQLite's own tables are not tables of ours: to a script they do not exist.
        if (text::sqliteInternal(s.table.name)) {
          if (s.ifExists) return nullptr;
          // Thrown while compiling, so the script fails before its first statement has run.
          throw msg::noSuchTable();
        }
        SqlCall call = target(s, "DROP TABLE ");
        // "DROP TABLE " is 11 characters long, so the words land between the verb and the table
        // name.
        if (s.ifExists) call.sql.insert(11, "IF EXISTS ");
        return std::make_unique<ExecNode>(
            s.ifExists ? ExecNode::Kind::kDropIfExists : ExecNode::Kind::kDrop, s.table.name,
            std::move(call));
      }
      case StmtKind::kInsert: {
        // Builds, for a shared table t and a variable x, INSERT INTO schema."t" ("a", "b") VALUES
        // (?1, ?2) from the values 1 and x. The literal and the variable both end up in
        // call.params, in the order of their numbers.
        SqlCall call = target(s, "INSERT INTO ");
        call.sql += " (";
        for (std::size_t i = 0; i < s.names.size(); ++i) {
          if (i) call.sql += ", ";
          call.sql += store::quoteIdent(s.names[i]);
        }
        call.sql += ") VALUES (";
        for (std::size_t i = 0; i < s.values.size(); ++i) {
          if (i) call.sql += ", ";
          call.sql += sqlExpr(*s.values[i], call);
        }
        call.sql += ")";
        return std::make_unique<ExecNode>(ExecNode::Kind::kInsert, s.table.name, std::move(call));
      }
      case StmtKind::kSelect:
        return selectStatement(*s.select);
    }
    return nullptr;
  }

  // A statement on one table: "<verb> main."t"" or "<verb> temp."#t"".
  SqlCall target(const Stmt& s, const std::string& verb) {
    // Checked before the name is used as a temporary one, since both system names carry the '#' of
    // a session table.
    if (isSystem(s.table.name))
      failAt(err::kSqlSyntax,
             fmt::format("\"{}\" is a system table and cannot be changed", s.table.name),
             s.table.at);
    // Creating such a table is a syntax error, while inserting into one reports a missing table. A
    // DROP has dealt with these names before it gets here.
    if (text::sqliteInternal(s.table.name)) {
      if (s.kind == StmtKind::kCreateTable)
        failAt(err::kSqlSyntax, "Table names starting with \"sqlite_\" are reserved", s.table.at);
      throw msg::noSuchTable();
    }
    SqlCall call;
    call.at = s.at;
    // Set for shared tables alone; a temporary table belongs to the session and is not recorded as
    // written.
    if (!isTemp(s.table.name)) call.writes = s.table.name;
    call.createsTable = s.kind == StmtKind::kCreateTable;
    call.sql = verb + tableRef(s.table.name, call);
    return call;
  }

  // A temporary table is in the session's temp schema; a shared one in the schema its own file
  // is attached as, which the statement records so that the file is attached before it runs.
  static std::string tableRef(const std::string& name, SqlCall& call) {
    if (isTemp(name)) return "temp." + store::quoteIdent(name);
    // A table named twice in one statement, say in FROM and again in a sub-query, is recorded
    // twice.
    call.tables.push_back(name);
    return store::quoteIdent(tablefile::schema(name)) + "." + store::quoteIdent(name);
  }

  StmtNodePtr createTable(const Stmt& s) {
    SqlCall call = target(s, "CREATE TABLE ");
    int keys = 0;
    // A column that is both AUTOINC and PRIMARY KEY counts once, because the || yields a single 1;
    // two AUTOINC columns make 2 and are refused.
    for (const auto& c : s.columns) keys += c.primaryKey || c.type.name == TypeName::kAutoinc;
    if (keys > 1) failAt(err::kSqlSyntax, "A table can have only one primary key", s.at);
    call.sql += " (";
    bool first = true;
    for (const auto& c : s.columns) {
      std::string col = store::quoteIdent(c.name);
      if (!first) call.sql += ", ";
      call.sql += col;
      first = false;
      switch (c.type.name) {
        // An AUTOINC key is SQLite's rowid: ascending and never reused, since the dialect has no
        // DELETE that could free the highest key.
        case TypeName::kAutoinc:
          call.sql += " INTEGER PRIMARY KEY";
          break;
        case TypeName::kInteger:
          call.sql += " INTEGER";
          break;
        case TypeName::kBigint:
          call.sql += " BIGINT";
          break;
        case TypeName::kDouble:
          call.sql += " DOUBLE PRECISION";
          break;
        case TypeName::kTimestamp:
          call.sql += " TIMESTAMP";
          break;
        case TypeName::kBoolean:
          call.sql += " BOOLEAN";
          break;
        case TypeName::kVarchar:
          // SQLite does not enforce a declared length, so the CHECK does: VARCHAR(10) admits at
          // most 10 characters. A NULL passes, since a CHECK fails only on a false result.
          call.sql += fmt::format(" VARCHAR({}) CHECK (length({}) <= {})", c.type.length, col,
                                  c.type.length);
          break;
      }
      // An AUTOINC column already has these words in its type text, and SQLite refuses a second
      // primary key clause.
      if (c.primaryKey && c.type.name != TypeName::kAutoinc) call.sql += " PRIMARY KEY";
      if (c.notNull) call.sql += " NOT NULL";
    }
    call.sql += ")";
    return std::make_unique<ExecNode>(ExecNode::Kind::kCreate, s.table.name, std::move(call));
  }

  // Picks the alias, then the plain name, then the expression as it stands in the script: SELECT a
  // + 1 gives a column called "a + 1". The byte range is only valid for the text that was parsed,
  // and the item must not be a star, which has no expression.
  static std::string columnName(const sql::SelectItem& item, std::string_view src) {
    if (!item.alias.empty()) return item.alias;
    if (item.expr->kind == ExprKind::kName) return item.expr->text;
    return std::string(src.substr(item.expr->begin, item.expr->end - item.expr->begin));
  }

  // Looks at this SELECT's own FROM and items only. Sub-queries inside its items or WHERE may
  // still read tables; expr() turns those into SQL nodes of their own. A star needs SQLite to
  // expand it.
  bool evaluableAlone(const sql::Select& sel) const {
    if (!isDummy(sel.from)) return false;
    for (const auto& item : sel.items)
      if (item.star) return false;
    return true;
  }

  StmtNodePtr selectStatement(const sql::Select& sel) {
    // A superseded SELECT is still compiled and run, so its errors still surface; only its rows
    // are not kept.
    bool keep = !superseded_;
    if (evaluableAlone(sel)) {
      std::vector<std::string> names;
      std::vector<ExprNodePtr> values;
      for (const auto& item : sel.items) {
        names.push_back(columnName(item, src_));
        values.push_back(expr(*item.expr));
      }
      return std::make_unique<SelectDummyNode>(std::move(names), std::move(values),
                                               sel.where ? expr(*sel.where) : nullptr, keep);
    }
    SqlCall call;
    call.at = sel.at;
    call.sql = selectSql(sel, call);
    return std::make_unique<SelectSqlNode>(std::move(call), keep);
  }

  // Nested sub-queries come back here with the same call, so parameter numbers run on through the
  // whole statement and all its shared tables gather in one list.
  std::string selectSql(const sql::Select& sel, SqlCall& call) {
    std::string out = "SELECT ";
    for (std::size_t i = 0; i < sel.items.size(); ++i) {
      const auto& item = sel.items[i];
      if (i) out += ", ";
      if (item.star) {
        out += "*";
      } else {
        // Each expression is given its name explicitly, as SQLite would otherwise see only the
        // rewritten text: with x a variable, x + 1 becomes (?1 + ?2) AS "x + 1".
        out += sqlExpr(*item.expr, call) + " AS " + store::quoteIdent(columnName(item, src_));
      }
    }
    if (sel.from) out += " FROM " + fromSql(sel.from->name, call);
    if (sel.where) out += " WHERE " + sqlExpr(*sel.where, call);
    return out;
  }

  static std::string fromSql(const std::string& name, SqlCall& call) {
    if (text::sqliteInternal(name)) throw msg::noSuchTable();
    // Needed where a table-less SELECT still ends up in SQL, such as SELECT * FROM #dummy or a
    // sub-query within a table query. The derived table supplies exactly one row.
    if (text::iequals(name, "#dummy")) return "(SELECT 1 AS \"Dummy\")";
    if (text::iequals(name, "#tables")) {
      // The tables are spread over files: the session gathers their names just before the
      // statement runs (Database::refreshTableList).
      call.listsTables = true;
      return "(SELECT \"TABLE_NAME\" COLLATE NOCASE AS \"TABLE_NAME\" FROM temp.qx_tables)";
    }
    return tableRef(name, call);
  }

  // Adds a parameter to call and returns its placeholder.
  static std::string param(SqlCall& call, ExprNodePtr node) {
    // Added before counting, because SQLite numbers parameters from 1: the first node becomes ?1
    // and sits at index 0.
    call.params.push_back(std::move(node));
    return fmt::format("?{}", call.params.size());
  }

  // An expression inside a query that SQLite runs: columns by quoted name, variables and
  // literals as parameters.
  std::string sqlExpr(const Expr& e, SqlCall& call) {
    switch (e.kind) {
      case ExprKind::kInteger:
      case ExprKind::kFloat:
      case ExprKind::kString:
      case ExprKind::kBoolean:
      case ExprKind::kCurrentTimestamp:
        return param(call, expr(e));
      case ExprKind::kNull:
        return "NULL";
      case ExprKind::kName:
        // A variable wins over a column of the same name, whatever the case: once id is declared,
        // WHERE id = 5 compares the variable. Any other name is taken for a column without a check
        // here, as the compiler does not know the tables' columns.
        if (const Var* v = lookup(e.text))
          return param(call, std::make_unique<VarNode>(e.at, v->slot));
        return store::quoteIdent(e.text);
      case ExprKind::kUnary: {
        std::string out = "(";
        // A nested unary brings its own parentheses, so a double minus becomes (-(-?1)) and never
        // forms "--", which would start an SQL comment.
        out += e.text == "not" ? std::string("NOT ") : e.text;
        out += sqlExpr(*e.args[0], call);
        out += ")";
        return out;
      }
      case ExprKind::kBinary: {
        // Two declarations in sequence, so the left operand's parameters are always numbered
        // before the right's.
        std::string a = sqlExpr(*e.args[0], call), b = sqlExpr(*e.args[1], call);
        // Division alone is not passed on as an operator. SQLite's own / truncates integers,
        // giving 3 for 7 / 2, and yields NULL for a zero divisor.
        if (e.text == "/") return "qx_div(" + a + ", " + b + ")";
        std::string op = e.text == "and" ? "AND" : e.text == "or" ? "OR" : e.text;
        // The parentheses carry the tree's grouping into the text, so the result does not depend
        // on SQLite's operator precedence.
        return "(" + a + " " + op + " " + b + ")";
      }
      case ExprKind::kCall: {
        Fn fn = function(e);
        // The last branch takes whatever is left for lower, so a function added to kKnown needs a
        // branch of its own here too.
        std::string name = fn == Fn::kPower   ? "qx_power"
                           : fn == Fn::kAbs   ? "abs"
                           : fn == Fn::kUpper ? "upper"
                                              : "lower";
        std::string out = name + "(";
        for (std::size_t i = 0; i < e.args.size(); ++i) {
          if (i) out += ", ";
          out += sqlExpr(*e.args[i], call);
        }
        return out + ")";
      }
      case ExprKind::kCast: {
        const char* to = "REAL";
        switch (e.type.name) {
          case TypeName::kInteger:
          case TypeName::kBigint:
          case TypeName::kAutoinc:
          case TypeName::kBoolean:
            to = "INTEGER";
            break;
          case TypeName::kVarchar:
            to = "TEXT";
            break;
          case TypeName::kDouble:
          case TypeName::kTimestamp:
            to = "REAL";
            break;  // timestamps are days in queries
        }
        return "CAST(" + sqlExpr(*e.args[0], call) + " AS " + to + ")";
      }
      case ExprKind::kSubquery:
        if (e.select->items.size() != 1 || e.select->items[0].star)
          failAt(err::kSqlSyntax, "A sub-query used as a value must select one column", e.at);
        // Kept inside the same statement, so the sub-query may refer to columns of the query
        // around it.
        return "(" + selectSql(*e.select, call) + ")";
      case ExprKind::kExists:
        return "EXISTS (" + selectSql(*e.select, call) + ")";
    }
    return "NULL";
  }

  // Shared by sqlExpr() and build(), so both paths accept the same functions. Since the argument
  // count is checked here, the callers can pass the arguments on without counting them.
  Fn function(const Expr& e) const {
    struct Known {
      std::string_view name;
      Fn fn;
      std::size_t args;
    };
    static constexpr Known kKnown[] = {{"power", Fn::kPower, 2},
                                       {"abs", Fn::kAbs, 1},
                                       {"upper", Fn::kUpper, 1},
                                       {"lower", Fn::kLower, 1}};
    for (const auto& k : kKnown) {
      if (!text::iequals(e.text, k.name)) continue;
      if (e.args.size() != k.args)
        failAt(err::kSqlSyntax,
               fmt::format("{} takes {} argument{}", text::lower(e.text), k.args,
                           k.args == 1 ? "" : "s"),
               e.at);
      return k.fn;
    }
    failAt(err::kSqlUnknownName, fmt::format("Unknown function \"{}\"", e.text), e.at);
  }

  // An expression the interpreter evaluates itself (no table in scope).
  ExprNodePtr expr(const Expr& e) { return fold(build(e)); }

  static ExprNodePtr fold(ExprNodePtr n) {
    // A node that is already a ConstNode is returned as it is; running it would only produce a
    // copy.
    if (!n->constant() || dynamic_cast<ConstNode*>(n.get())) return n;
    // Folding runs the node once now instead of on every evaluation. A node that fails keeps its
    // failure for run time, where the statement may never be reached.
    std::atomic<bool> never{false};
    // There is no database and no variable slot in this context, so a node may report itself
    // constant only if its eval() needs neither.
    RunContext none(nullptr, never);
    Val v;
    try {
      n->eval(none, v);
    } catch (const EngineError&) {
      return n;
    }
    return std::make_unique<ConstNode>(n->at(), std::move(v));
  }

  // Makes the node for one expression. Operands go through expr(), not build(), so they are folded
  // before their parent is looked at and a constant part shrinks even when the whole cannot.
  ExprNodePtr build(const Expr& e) {
    switch (e.kind) {
      case ExprKind::kInteger: {
        std::int64_t v = 0;
        auto r = std::from_chars(e.text.data(), e.text.data() + e.text.size(), v);
        // Digits beyond the 64-bit range become a double: 9223372036854775807 stays an integer,
        // 9223372036854775808 does not. A minus sign is a unary node around the literal and plays
        // no part here.
        if (r.ec != std::errc())
          return std::make_unique<ConstNode>(e.at, Val::dbl(std::strtod(e.text.c_str(), nullptr)));
        return std::make_unique<ConstNode>(e.at, Val::integer(v));
      }
      case ExprKind::kFloat:
        return std::make_unique<ConstNode>(e.at, Val::dbl(std::strtod(e.text.c_str(), nullptr)));
      case ExprKind::kString:
        return std::make_unique<ConstNode>(e.at, Val::str(e.text));
      case ExprKind::kNull:
        return std::make_unique<ConstNode>(e.at, Val{});
      case ExprKind::kBoolean:
        return std::make_unique<ConstNode>(e.at, Val::boolean(e.text == "true"));
      case ExprKind::kName: {
        const Var* v = lookup(e.text);
        // With no table in scope a name can only be a variable, so unlike in sqlExpr() an unknown
        // one is an error at once.
        if (!v) failAt(err::kSqlUnknownName, fmt::format("Unknown variable \"{}\"", e.text), e.at);
        return std::make_unique<VarNode>(e.at, v->slot);
      }
      case ExprKind::kUnary: {
        Op op = e.text == "not" ? Op::kNot : e.text == "-" ? Op::kNeg : Op::kPlus;
        return std::make_unique<UnaryNode>(e.at, op, expr(*e.args[0]));
      }
      case ExprKind::kBinary: {
        static const std::map<std::string, Op> kOps = {
            {"+", Op::kAdd},     {"-", Op::kSub},   {"*", Op::kMul}, {"/", Op::kDiv},
            {"||", Op::kConcat}, {"and", Op::kAnd}, {"or", Op::kOr}};
        auto it = kOps.find(e.text);
        // Every operator missing from kOps is taken as a comparison; its text goes along so that
        // the node can tell "<" from "<=".
        Op op = it == kOps.end() ? Op::kCompare : it->second;
        // A binary node reports errors at its left operand, where the expression starts.
        return std::make_unique<BinaryNode>(e.at, op, e.text, expr(*e.args[0]), expr(*e.args[1]));
      }
      case ExprKind::kCall: {
        Fn fn = function(e);
        std::vector<ExprNodePtr> args;
        for (const auto& a : e.args) args.push_back(expr(*a));
        return std::make_unique<CallNode>(e.at, fn, std::move(args));
      }
      case ExprKind::kCast:
        return std::make_unique<CastNode>(e.at, e.type, expr(*e.args[0]));
      case ExprKind::kCurrentTimestamp:
        return std::make_unique<NowNode>(e.at);
      case ExprKind::kSubquery:
      case ExprKind::kExists: {
        const sql::Select& sel = *e.select;
        bool exists = e.kind == ExprKind::kExists;
        if (!exists && (sel.items.size() != 1 || sel.items[0].star))
          failAt(err::kSqlSyntax, "A sub-query used as a value must select one column", e.at);
        // For EXISTS the selected items are not compiled, as only the presence of a row matters;
        // the WHERE, if there is one, decides it.
        if (evaluableAlone(sel))
          return std::make_unique<DummyScalarNode>(e.at,
                                                   exists ? nullptr : expr(*sel.items[0].expr),
                                                   sel.where ? expr(*sel.where) : nullptr, exists);
        // A fresh call: this sub-query is a statement of its own, with parameters from ?1 and its
        // own table list.
        SqlCall call;
        call.at = e.at;
        call.sql = selectSql(sel, call);
        if (exists) return std::make_unique<SqlExistsNode>(e.at, std::move(call));
        return std::make_unique<SqlScalarNode>(e.at, std::move(call));
      }
    }
    failAt(err::kInternal, "Unknown expression", e.at);
  }

  std::string_view src_;
  Program& p_;
  // Keyed by lower-case name; entries are only ever added, which gives variables their script-wide
  // scope.
  std::map<std::string, Var> vars_;
  bool superseded_ = false;
};

}  // namespace

// Any syntax error or unknown variable or function surfaces here as an exception, before a Program
// exists to run.
std::unique_ptr<Program> Program::compile(std::string_view script) {
  sql::Script ast = sql::parse(script);
  auto p = std::make_unique<Program>();
  p->scriptTimeoutMs_ = ast.timeoutMs;
  Compiler c(script, *p);
  p->stmts_ = c.top(ast.stmts);
  return p;
}

qxproto::ResultSet Program::run(Database& db, const std::atomic<bool>& cancelled,
                                std::uint32_t timeoutMs) {
  RunContext ctx(&db, cancelled);
  // Every run starts with all variables NULL, so nothing carries over from an earlier run of the
  // same Program.
  ctx.vars.assign(slotTypes_.size(), Val{});
  auto start = Clock::now();
  // The script's own switch and the query's time-out both bound the run; the earlier one wins.
  for (auto ms : {scriptTimeoutMs_.value_or(0), timeoutMs}) {
    // Zero means no limit. With a script switch of 5000 and a query time-out of 2000 the deadline
    // is 2 seconds after start; with both zero there is none.
    if (!ms) continue;
    auto d = start + std::chrono::milliseconds(ms);
    if (!ctx.deadline || d < *ctx.deadline) ctx.deadline = d;
  }
  // Lock waits get the query's time-out alone; the script's switch reaches them only through the
  // deadline.
  ctx.lockTimeoutMs = timeoutMs;
  db.setDeadline(ctx.deadline);
  // A destructor, so that the deadline is also cleared when a statement throws; otherwise it would
  // still apply to the session's next work.
  struct Clear {
    Database& db;
    ~Clear() { db.setDeadline(std::nullopt); }
  } clear{db};
  // Nothing is caught here: the first statement that throws ends the run, and the ones after it
  // are not reached.
  for (auto& s : stmts_) s->run(ctx);
  return std::move(ctx.result);
}

}  // namespace qxdb

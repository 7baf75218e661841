// The evaluator and statement nodes: what a compiled program does when it runs.
#include "dbserver/engine/nodes.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "dbserver/engine/error_texts.h"
#include "dbserver/engine/sql_errors.h"
#include "dbserver/engine/text.h"

namespace qxdb {

namespace err = qxproto::err;
using K = Val::K;

// ---- RunContext ----

std::optional<Clock::time_point> RunContext::lockDeadline() const {
  // A zero lockTimeoutMs sets no separate lock limit, so the wait is bound by the context's own
  // deadline, which may be absent as well.
  if (!lockTimeoutMs) return deadline;
  auto limit = Clock::now() + std::chrono::milliseconds(lockTimeoutMs);
  // The earlier moment wins: with 2000 ms left to the deadline and a lock limit of 5000 ms, the
  // wait ends after 2000 ms.
  return deadline && *deadline < limit ? *deadline : limit;
}
void RunContext::throwCancelled() const {
  throw msg::cancelled();
}
void RunContext::throwTimeout() const {
  throw msg::timeout();
}

// ---- Expressions ----

void UnaryNode::eval(RunContext& ctx, Val& out) const {
  // The operand is evaluated straight into `out`, which then serves the helpers as both input and
  // result.
  a_->eval(ctx, out);
  switch (op_) {
    case Op::kNeg:
      negate(out, out, at());
      return;
    case Op::kNot:
      logicalNot(out, out, at());
      return;
    default:
      // Unary plus changes nothing; it only rejects kinds without a sign. NULL, integers and
      // doubles pass through as they are.
      if (out.k != K::kNull && out.k != K::kInt && out.k != K::kDouble)
        throw EngineError(err::kSqlType,
                          fmt::format("Cannot apply '+' to a {} at line {}, column {}",
                                      kindName(out.k), at().line, at().column));
  }
}

// The left operand goes into `out` and the right one into rhs_, and the helpers write the result
// over the left. Both sides are evaluated before the operator is looked at, so AND and OR do not
// short-circuit: an error in the right operand surfaces even when the left one is false.
void BinaryNode::eval(RunContext& ctx, Val& out) const {
  a_->eval(ctx, out);
  b_->eval(ctx, rhs_);
  switch (op_) {
    case Op::kAdd:
      arith('+', out, rhs_, out, at());
      return;
    case Op::kSub:
      arith('-', out, rhs_, out, at());
      return;
    case Op::kMul:
      arith('*', out, rhs_, out, at());
      return;
    case Op::kDiv:
      arith('/', out, rhs_, out, at());
      return;
    case Op::kConcat:
      concat(out, rhs_, out, at());
      return;
    case Op::kAnd:
      logicalAndOr(true, out, rhs_, out, at());
      return;
    case Op::kOr:
      logicalAndOr(false, out, rhs_, out, at());
      return;
    default:
      compare(cmp_, out, rhs_, out, at());
      return;
  }
}

void CastNode::eval(RunContext& ctx, Val& out) const {
  a_->eval(ctx, in_);
  castTo(type_, in_, out, at());
}

// SqlCall::start() keeps the binding of a constant parameter and SetNode keeps its converted
// value, so a function whose result can differ between calls with equal arguments must not be
// reported constant here. A call without arguments counts as constant.
bool CallNode::constant() const {
  for (const auto& a : args_)
    if (!a->constant()) return false;
  return true;
}

void CallNode::eval(RunContext& ctx, Val& out) const {
  vals_.resize(args_.size());
  for (std::size_t i = 0; i < args_.size(); ++i) args_[i]->eval(ctx, vals_[i]);
  // NULL wins before any type check: POWER(NULL, 'a') is NULL, not a type error. The arguments
  // have all been evaluated by now, so an error inside one of them still surfaces.
  for (const auto& v : vals_)
    if (v.isNull()) {
      out.k = K::kNull;
      return;
    }
  // Widens integers to double, which is exact only up to 2^53 in magnitude. Text, booleans and
  // timestamps are refused rather than converted.
  auto num = [&](const Val& v) {
    if (v.k == K::kInt) return static_cast<double>(v.i);
    if (v.k == K::kDouble) return v.d;
    throw EngineError(err::kSqlType,
                      fmt::format("A number is needed, not a {} at line {}, column {}",
                                  kindName(v.k), at().line, at().column));
  };
  switch (fn_) {
    case Fn::kPower: {
      double r = std::pow(num(vals_[0]), num(vals_[1]));
      // Catches both overflow, as in POWER(10, 400), and NaN, as in POWER(-8, 0.5), so neither
      // gets into a Val.
      if (!std::isfinite(r))
        throw EngineError(
            err::kSqlType,
            fmt::format("POWER result out of range at line {}, column {}", at().line, at().column));
      out = Val::dbl(r);
      return;
    }
    case Fn::kAbs:
      if (vals_[0].k == K::kInt) {
        // The magnitude of INT64_MIN does not fit in 64 signed bits and negating it is undefined
        // behaviour, so it is refused before the negation below.
        if (vals_[0].i == INT64_MIN)
          throw EngineError(err::kSqlType, fmt::format("Integer overflow at line {}, column {}",
                                                       at().line, at().column));
        out = Val::integer(vals_[0].i < 0 ? -vals_[0].i : vals_[0].i);
      } else {
        out = Val::dbl(std::fabs(num(vals_[0])));
      }
      return;
    case Fn::kUpper:
    case Fn::kLower: {
      if (vals_[0].k != K::kText)
        throw EngineError(err::kSqlType,
                          fmt::format("A string is needed, not a {} at line {}, column {}",
                                      kindName(vals_[0].k), at().line, at().column));
      // The case change works on a copy. Upper-casing touches ASCII letters only ('a' is 97, minus
      // 32 gives 65, 'A'), so the bytes of multi-byte UTF-8 characters stay intact.
      std::string s = vals_[0].s;
      for (char& c : s)
        c = fn_ == Fn::kUpper ? static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c)
                              : text::lowerChar(c);
      out = Val::str(std::move(s));
      return;
    }
  }
}

// `out` doubles as scratch for the condition and is overwritten in each branch below. For EXISTS
// the value expression is not evaluated, so an error it would raise does not appear; it is skipped
// as well when the condition fails.
void DummyScalarNode::eval(RunContext& ctx, Val& out) const {
  bool row = true;
  if (where_) {
    where_->eval(ctx, out);
    row = truth(out, where_->at());
  }
  if (exists_) {
    out = Val::boolean(row);
  } else if (row) {
    value_->eval(ctx, out);
  } else {
    out = Val{};
  }
}

// ---- SQLite statements ----

namespace {

void bindVal(sqlite3_stmt* st, int i, const Val& v) {
  switch (v.k) {
    case K::kNull:
      sqlite3_bind_null(st, i);
      break;
    case K::kInt:
    // Booleans are stored as integers; readColumn() turns them back with the help of the declared
    // column type.
    case K::kBool:
      sqlite3_bind_int64(st, i, v.i);
      break;
    case K::kDouble:
      sqlite3_bind_double(st, i, v.d);
      break;
    // Timestamps are stored as a fractional number of days; readColumn() applies the reverse
    // conversion.
    case K::kTimestamp:
      sqlite3_bind_double(st, i, timestampToDays(v.i));
      break;
    case K::kText:
      // SQLITE_TRANSIENT makes SQLite copy the bytes. SqlCall::start() passes the same scratch
      // value for each parameter, so a borrowed pointer would not survive the next one.
      sqlite3_bind_text(st, i, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
      break;
  }
}

// Maps a declared type by its prefix, so "VARCHAR(20)" is text and "INTEGER" matches "int". SQLite
// gives a null declaration for a computed column; kNull then tells the caller to go by the values.
qxproto::ValueType declaredType(const char* decl) {
  if (!decl) return qxproto::ValueType::kNull;
  std::string d = text::lower(decl);
  if (d.starts_with("int") || d.starts_with("bigint")) return qxproto::ValueType::kInteger;
  if (d.starts_with("double")) return qxproto::ValueType::kDouble;
  if (d.starts_with("varchar")) return qxproto::ValueType::kText;
  if (d.starts_with("timestamp")) return qxproto::ValueType::kTimestamp;
  if (d.starts_with("boolean")) return qxproto::ValueType::kBoolean;
  return qxproto::ValueType::kNull;
}

}  // namespace

// The storage class of the individual value decides first and the declared type only refines it,
// because SQLite may hold different classes in one column.
void readColumn(sqlite3_stmt* st, int i, qxproto::ValueType declared, Val& out) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
      out.k = K::kNull;
      return;
    case SQLITE_INTEGER:
      // A timestamp can arrive here too: SQLite's NUMERIC affinity stores a whole day count such
      // as 45000.0 as the integer 45000. It is read as a double all the same.
      if (declared == qxproto::ValueType::kBoolean)
        out = Val::boolean(sqlite3_column_int64(st, i) != 0);
      else if (declared == qxproto::ValueType::kTimestamp)
        out = Val::timestamp(daysToTimestamp(sqlite3_column_double(st, i)));
      else {
        out.k = K::kInt;
        out.i = sqlite3_column_int64(st, i);
      }
      return;
    case SQLITE_FLOAT:
      if (declared == qxproto::ValueType::kTimestamp)
        out = Val::timestamp(daysToTimestamp(sqlite3_column_double(st, i)));
      else {
        out.k = K::kDouble;
        out.d = sqlite3_column_double(st, i);
      }
      return;
    default: {
      // The text is fetched before its length, because sqlite3_column_bytes() must count the bytes
      // after any conversion to UTF-8.
      const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      out.k = K::kText;
      out.s.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
      return;
    }
  }
}

// Brings the statement to the point where step() can run, in a fixed order: attach, prepare, bind,
// lock. Once it has returned, the caller must end the run with finish(), also when a step or a
// read throws.
sqlite3_stmt* SqlCall::start(RunContext& ctx) {
  ctx.db->letGoOfDropped();
  if (attachGen_ != ctx.db->attachGeneration()) {
    // Every table file the statement names must be attached before SQLite prepares (or, after a
    // detach, re-prepares) it. A missing file leaves the statement to fail as "no such table",
    // and the look-up is repeated next time, when another session may have created it.
    bool all = true;
    // attachTable() stands left of `&&` so that it is called for each table even after one was
    // missing.
    for (const auto& t : tables) all = ctx.db->attachTable(t, createsTable) && all;
    attachGen_ = all ? ctx.db->attachGeneration() : 0;
    // Prepared while a file was missing, the statement may have been compiled as if the table
    // never existed (DROP TABLE IF EXISTS does nothing); attaching a schema does not expire it.
    if (st_ && preparedIncomplete_) st_ = {};
    preparedIncomplete_ = !all;
  }
  if (listsTables) ctx.db->refreshTableList();
  if (!st_) {
    sqlite3* db = ctx.db->conn().handle();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) {
      // After a failed prepare `raw` is null, and finalizing null does nothing, so the
      // connection's message is still there for the next line.
      sqlite3_finalize(raw);
      throw sqlError(rc, sqlite3_errmsg(db), at, ctx.cancelled.load());
    }
    st_ = store::Statement::adopt(raw);
    // A fresh statement has no bindings, so constants must be bound again.
    constantsBound_ = false;
  }
  sqlite3_stmt* st = st_.get();
  // SQLite numbers parameters from 1, so params[0] is bound to ?1.
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (constantsBound_ && params[i]->constant()) continue;  // bindings survive sqlite3_reset
    params[i]->eval(ctx, scratch_);
    bindVal(st, static_cast<int>(i + 1), scratch_);
  }
  // Set only after the whole loop: if an expression throws half-way, the next run binds the
  // constants again.
  constantsBound_ = true;
  // The lock is requested after the parameters are evaluated, so an expression that fails or takes
  // long does so before this call asks for it.
  if (!writes.empty()) {
    if (writeKey_.empty()) writeKey_ = ctx.db->tableKey(writes);  // a program runs on one database
    ctx.db->lockForWrite(writeKey_, ctx.lockDeadline());
  }
  return st;
}

bool SqlCall::step(RunContext& ctx) {
  int rc = sqlite3_step(st_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(ctx, rc);
}

// After a failed step this runs twice, once from fail() and once from the caller's handler.
// Resetting a reset statement is harmless, and statementDone() has to bear the repeat too.
void SqlCall::finish(RunContext& ctx) {
  sqlite3_reset(st_.get());
  ctx.db->statementDone();
}

void SqlCall::fail(RunContext& ctx, int rc) {
  // The extended code is more specific than the step's own: 19 (constraint) becomes 1555 for a
  // primary key.
  if (int extended = sqlite3_extended_errcode(ctx.db->conn().handle())) rc = extended;
  ctx.db->statementFailed(rc);
  // The error is built before finish(), since later calls on the connection can replace its
  // message.
  EngineError e = sqlError(rc, sqlite3_errmsg(ctx.db->conn().handle()), at, ctx.cancelled.load());
  finish(ctx);
  throw e;
}

// Takes column 0 of the first row and ignores further rows; without a row the result is a default
// Val. The value is read before finish(), because a reset invalidates the column data.
void SqlScalarNode::eval(RunContext& ctx, Val& out) const {
  sqlite3_stmt* st = call_.start(ctx);
  try {
    if (call_.step(ctx))
      readColumn(st, 0, declaredType(sqlite3_column_decltype(st, 0)), out);
    else
      out = Val{};
  } catch (...) {
    call_.finish(ctx);
    throw;
  }
  call_.finish(ctx);
}

// One step answers the question, so no column is read.
void SqlExistsNode::eval(RunContext& ctx, Val& out) const {
  call_.start(ctx);
  bool row;
  try {
    row = call_.step(ctx);
  } catch (...) {
    call_.finish(ctx);
    throw;
  }
  call_.finish(ctx);
  out = Val::boolean(row);
}

// ---- Statements ----

void DeclareNode::run(RunContext& ctx) {
  // Runs each time it is reached, so a variable declared in a loop body starts afresh on every
  // pass.
  for (auto s : slots_) ctx.vars[s] = Val{};
}

void SetNode::run(RunContext& ctx) {
  if (converted_) {
    ctx.vars[slot_].copyFrom(tmp_);
    return;
  }
  value_->eval(ctx, tmp_);
  if (value_->constant()) {
    // The raw value is copied aside so that tmp_ can receive the converted one and keep it.
    // converted_ is set only after castTo() returns, so a failing conversion is tried and reported
    // again on the next run.
    Val in = tmp_;
    castTo(type_, in, tmp_, at_);
    converted_ = true;
    ctx.vars[slot_].copyFrom(tmp_);
    return;
  }
  castTo(type_, tmp_, ctx.vars[slot_], at_);
}

void WhileNode::run(RunContext& ctx) {
  for (;;) {
    // Passed on every turn, even with an empty body, so a loop whose condition stays true keeps
    // reaching a checkpoint.
    ctx.checkpoint();
    cond_->eval(ctx, tmp_);
    if (!truth(tmp_, cond_->at())) return;
    for (auto& s : body_) s->run(ctx);
  }
}

void IfNode::run(RunContext& ctx) {
  cond_->eval(ctx, tmp_);
  auto& part = truth(tmp_, cond_->at()) ? then_ : else_;
  for (auto& s : part) s->run(ctx);
}

void ExecNode::run(RunContext& ctx) {
  // A shared table's drop (a temporary one writes no shared table).
  const bool drop = (kind_ == Kind::kDrop || kind_ == Kind::kDropIfExists) && !call_.writes.empty();
  // A shared table is dropped by removing its file where possible. That attempt is closed with
  // statementDone() on success and on failure, before the SQL route below starts a statement of
  // its own.
  if (drop) {
    ctx.db->checkDroppable(table_);
    Database::Removal removal;
    try {
      removal = ctx.db->dropByRemoval(table_, ctx.lockDeadline());
    } catch (...) {
      ctx.db->statementDone();
      throw;
    }
    ctx.db->statementDone();
    if (removal == Database::Removal::kRemoved) return;
    // A missing table is an error for plain DROP TABLE and silently accepted with IF EXISTS.
    if (removal == Database::Removal::kMissing) {
      if (kind_ == Kind::kDrop) throw msg::noSuchTable();
      return;
    }
    // Other sessions have the file attached: SQLite drops the table inside it, and the file
    // goes once they let go.
  }
  try {
    call_.start(ctx);  // SQLite checks that the table exists while preparing
    call_.step(ctx);   // on failure step() has finished the statement already
  } catch (const EngineError& e) {
    if (kind_ == Kind::kDrop && e.code() == err::kSqlUnknownName) throw msg::noSuchTable();
    throw;
  }
  call_.finish(ctx);
  // Reached only when SQLite's own drop succeeded and the statement was reset.
  if (drop) ctx.db->tableDropped(table_);
}

void SelectSqlNode::run(RunContext& ctx) {
  sqlite3_stmt* st = call_.start(ctx);
  try {
    int n = sqlite3_column_count(st);
    // On the first run columns_ is empty, so names and types are learnt here; later runs reuse
    // them as long as the column count stays the same.
    if (columns_.size() != static_cast<std::size_t>(n)) {
      columns_.clear();
      for (int i = 0; i < n; ++i)
        columns_.push_back(
            {sqlite3_column_name(st, i), declaredType(sqlite3_column_decltype(st, i))});
    }
    qxproto::ResultSet rs;
    Val v;
    while (call_.step(ctx)) {
      if (!keep_) {
        // Not the script's result: read every value all the same (the script asked for them).
        for (int i = 0; i < n; ++i) readColumn(st, i, columns_[i].declared, v);
        continue;
      }
      std::vector<qxproto::Value> row;
      row.reserve(n);
      for (int i = 0; i < n; ++i) {
        readColumn(st, i, columns_[i].declared, v);
        row.push_back(toWire(v));
      }
      rs.rows.push_back(std::move(row));
    }
    // The rows are in memory by now, so the read ends before the result is put together.
    call_.finish(ctx);
    if (keep_) {
      for (int i = 0; i < n; ++i) {
        // An undeclared column takes the type of its first non-NULL value: NULL, NULL, 3 gives the
        // type of 3. With no rows, or only NULLs, it stays kNull.
        qxproto::ValueType t = columns_[i].declared;
        for (std::size_t r = 0; t == qxproto::ValueType::kNull && r < rs.rows.size(); ++r)
          t = rs.rows[r][i].type();
        rs.columns.push_back({columns_[i].name, t});
      }
      // Assigned only when complete, and it replaces the result of an earlier SELECT.
      ctx.result = std::move(rs);
    }
  } catch (...) {
    call_.finish(ctx);
    throw;
  }
}

void SelectDummyNode::run(RunContext& ctx) {
  bool row = true;
  Val tmp;
  if (where_) {
    where_->eval(ctx, tmp);
    row = truth(tmp, where_->at());
  }
  row_.resize(values_.size());
  // The values are evaluated even if the row is not kept, so their errors still surface.
  if (row)
    for (std::size_t i = 0; i < values_.size(); ++i) values_[i]->eval(ctx, row_[i]);
  if (!keep_) return;
  qxproto::ResultSet rs;
  // Without a row the column names are still reported, with type kNull.
  for (std::size_t i = 0; i < values_.size(); ++i)
    rs.columns.push_back({names_[i], row ? wireType(row_[i].k) : qxproto::ValueType::kNull});
  if (row) {
    std::vector<qxproto::Value> out;
    for (const auto& v : row_) out.push_back(toWire(v));
    rs.rows.push_back(std::move(out));
  }
  ctx.result = std::move(rs);
}

}  // namespace qxdb

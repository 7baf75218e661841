// The evaluator and statement nodes that a compiled program is made of.
// Owned by the dialect engine; nodes belong to one Program and run on its session's thread.
#pragma once

#include <string>
#include <vector>

#include "dbserver/engine/program.h"
#include "dbserver/engine/sqlite_db.h"

namespace qxdb {

// ---- Expressions evaluated by the interpreter itself ----

class ConstNode : public ExprNode {
 public:
  ConstNode(sql::Pos at, Val v) : ExprNode(at), v_(std::move(v)) {}
  void eval(RunContext&, Val& out) const override { out.copyFrom(v_); }
  bool constant() const override { return true; }

 private:
  Val v_;
};

class VarNode : public ExprNode {
 public:
  VarNode(sql::Pos at, std::size_t slot) : ExprNode(at), slot_(slot) {}
  void eval(RunContext& ctx, Val& out) const override { out.copyFrom(ctx.vars[slot_]); }

 private:
  std::size_t slot_;
};

enum class Op : std::uint8_t {
  kAdd,
  kSub,
  kMul,
  kDiv,
  kConcat,
  kAnd,
  kOr,
  kCompare,
  kNeg,
  kNot,
  kPlus
};

class UnaryNode : public ExprNode {
 public:
  UnaryNode(sql::Pos at, Op op, ExprNodePtr a) : ExprNode(at), op_(op), a_(std::move(a)) {}
  void eval(RunContext& ctx, Val& out) const override;
  bool constant() const override { return a_->constant(); }

 private:
  Op op_;
  ExprNodePtr a_;
};

class BinaryNode : public ExprNode {
 public:
  BinaryNode(sql::Pos at, Op op, const std::string& cmp, ExprNodePtr a, ExprNodePtr b)
      : ExprNode(at),
        op_(op),
        cmp_(op == Op::kCompare ? cmpOp(cmp) : CmpOp::kEq),
        a_(std::move(a)),
        b_(std::move(b)) {}
  void eval(RunContext& ctx, Val& out) const override;
  bool constant() const override { return a_->constant() && b_->constant(); }

 private:
  Op op_;
  CmpOp cmp_;  // the comparison operator for Op::kCompare
  ExprNodePtr a_, b_;
  mutable Val rhs_;  // scratch for the right operand: no allocation per evaluation
};

class CastNode : public ExprNode {
 public:
  CastNode(sql::Pos at, sql::TypeSpec type, ExprNodePtr a)
      : ExprNode(at), type_(type), a_(std::move(a)) {}
  void eval(RunContext& ctx, Val& out) const override;
  bool constant() const override { return a_->constant(); }

 private:
  sql::TypeSpec type_;
  ExprNodePtr a_;
  mutable Val in_;
};

enum class Fn : std::uint8_t { kPower, kAbs, kUpper, kLower };

class CallNode : public ExprNode {
 public:
  CallNode(sql::Pos at, Fn fn, std::vector<ExprNodePtr> args)
      : ExprNode(at), fn_(fn), args_(std::move(args)) {}
  void eval(RunContext& ctx, Val& out) const override;
  bool constant() const override;

 private:
  Fn fn_;
  std::vector<ExprNodePtr> args_;
  mutable std::vector<Val> vals_;
};

class NowNode : public ExprNode {
 public:
  using ExprNode::ExprNode;
  void eval(RunContext&, Val& out) const override { out = Val::timestamp(nowMicros()); }
};

// ---- Work handed to SQLite ----

// One SQLite statement of a program: its text, the expressions bound to its parameters (?1..),
// the shared tables it names (their files are attached before it runs) and the shared table it
// writes, if any (it takes that table's write lock).
class SqlCall {
 public:
  std::string sql;
  std::vector<ExprNodePtr> params;
  std::vector<std::string> tables;  // shared tables named, as written
  std::string writes;               // the shared table written; empty: none
  bool createsTable = false;        // CREATE TABLE: its file is made when missing
  bool listsTables = false;         // reads #TABLES
  sql::Pos at;

  // Prepares on first use, binds the parameters, takes the write lock when needed.
  sqlite3_stmt* start(RunContext& ctx);
  // Steps once: true for a row, false when done; throws the mapped error (after finish()).
  bool step(RunContext& ctx);
  // Resets the statement (ending its read) and lets the database free a per-statement lock.
  void finish(RunContext& ctx);

 private:
  [[noreturn]] void fail(RunContext& ctx, int rc);
  store::Statement st_;
  std::uint64_t attachGen_ = 0;      // the generation at which all its tables were attached
  bool preparedIncomplete_ = false;  // the statement was last looked up with a file missing
  std::string writeKey_;             // the lock-manager key of `writes`, made on first use
  bool constantsBound_ = false;
  mutable Val scratch_;
};

class SqlScalarNode : public ExprNode {
 public:
  SqlScalarNode(sql::Pos at, SqlCall call) : ExprNode(at), call_(std::move(call)) {}
  void eval(RunContext& ctx, Val& out) const override;

 private:
  mutable SqlCall call_;
};

class SqlExistsNode : public ExprNode {
 public:
  SqlExistsNode(sql::Pos at, SqlCall call) : ExprNode(at), call_(std::move(call)) {}
  void eval(RunContext& ctx, Val& out) const override;

 private:
  mutable SqlCall call_;
};

// A sub-query over #Dummy: its one expression, when its WHERE (if any) holds.
class DummyScalarNode : public ExprNode {
 public:
  DummyScalarNode(sql::Pos at, ExprNodePtr value, ExprNodePtr where, bool exists)
      : ExprNode(at), value_(std::move(value)), where_(std::move(where)), exists_(exists) {}
  void eval(RunContext& ctx, Val& out) const override;

 private:
  ExprNodePtr value_, where_;
  bool exists_;
};

// Reads the value of column i of a stepped statement, typed by its declared column type.
void readColumn(sqlite3_stmt* st, int i, qxproto::ValueType declared, Val& out);

// ---- Statements ----

class DeclareNode : public StmtNode {
 public:
  explicit DeclareNode(std::vector<std::size_t> slots) : slots_(std::move(slots)) {}
  void run(RunContext& ctx) override;

 private:
  std::vector<std::size_t> slots_;
};

class SetNode : public StmtNode {
 public:
  SetNode(sql::Pos at, std::size_t slot, sql::TypeSpec type, ExprNodePtr value)
      : at_(at), slot_(slot), type_(type), value_(std::move(value)) {}
  void run(RunContext& ctx) override;

 private:
  sql::Pos at_;
  std::size_t slot_;
  sql::TypeSpec type_;
  ExprNodePtr value_;
  Val tmp_;
  // A constant value converts to the variable's type the same way every time: converted once,
  // then assigned on every run of the statement.
  bool converted_ = false;
};

class WhileNode : public StmtNode {
 public:
  WhileNode(ExprNodePtr cond, std::vector<StmtNodePtr> body)
      : cond_(std::move(cond)), body_(std::move(body)) {}
  void run(RunContext& ctx) override;

 private:
  ExprNodePtr cond_;
  std::vector<StmtNodePtr> body_;
  Val tmp_;
};

class IfNode : public StmtNode {
 public:
  IfNode(ExprNodePtr cond, std::vector<StmtNodePtr> thenPart, std::vector<StmtNodePtr> elsePart)
      : cond_(std::move(cond)), then_(std::move(thenPart)), else_(std::move(elsePart)) {}
  void run(RunContext& ctx) override;

 private:
  ExprNodePtr cond_;
  std::vector<StmtNodePtr> then_, else_;
  Val tmp_;
};

// CREATE TABLE, DROP TABLE, INSERT: one SQLite statement each.
class ExecNode : public StmtNode {
 public:
  enum class Kind : std::uint8_t { kCreate, kDrop, kDropIfExists, kInsert };
  ExecNode(Kind kind, std::string table, SqlCall call)
      : kind_(kind), table_(std::move(table)), call_(std::move(call)) {}
  void run(RunContext& ctx) override;

 private:
  Kind kind_;
  std::string table_;  // as written, for DROP's checks
  SqlCall call_;
};

// A SELECT as a statement. Its rows become the result when `keep` (it may be the last SELECT to
// run); otherwise every row and value is still read, and dropped.
struct OutColumn {
  std::string name;
  qxproto::ValueType declared = qxproto::ValueType::kNull;  // kNull: from the values
};

class SelectSqlNode : public StmtNode {
 public:
  SelectSqlNode(SqlCall call, bool keep) : call_(std::move(call)), keep_(keep) {}
  void run(RunContext& ctx) override;

 private:
  SqlCall call_;
  bool keep_;
  std::vector<OutColumn> columns_;  // learnt at the first run
};

class SelectDummyNode : public StmtNode {
 public:
  SelectDummyNode(std::vector<std::string> names, std::vector<ExprNodePtr> values,
                  ExprNodePtr where, bool keep)
      : names_(std::move(names)),
        values_(std::move(values)),
        where_(std::move(where)),
        keep_(keep) {}
  void run(RunContext& ctx) override;

 private:
  std::vector<std::string> names_;
  std::vector<ExprNodePtr> values_;
  ExprNodePtr where_;
  bool keep_;
  std::vector<Val> row_;
};

}  // namespace qxdb

// A compiled script: variables resolved to slots, expressions to evaluator nodes, table work to
// SQLite statements that are prepared on first use and reused for every later run and loop step.
// Owned by the session that compiled it (it holds statements of that session's connection);
// used by that session's thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "dbserver/engine/ast.h"
#include "dbserver/engine/database.h"
#include "dbserver/engine/value.h"
#include "protocol/value.h"

namespace qxdb {

using Clock = std::chrono::steady_clock;

// The state of one run of a program.
struct RunContext {
  RunContext(Database* d, const std::atomic<bool>& c) : db(d), cancelled(c) {}

  Database* db;  // null only while the compiler folds constants
  const std::atomic<bool>& cancelled;
  std::vector<Val> vars;                      // one per slot
  std::optional<Clock::time_point> deadline;  // end of the script's allowed time
  std::uint32_t lockTimeoutMs = 0;            // longest wait for a lock; 0: until the deadline
  qxproto::ResultSet result;                  // of the last SELECT that ran
  std::uint32_t ticks = 0;

  // Called on every loop step: fails on cancel at once and past the deadline (the clock is read
  // every 256 steps, well under a millisecond of work).
  void checkpoint() {
    if (cancelled.load(std::memory_order_relaxed)) throwCancelled();
    if (deadline && (++ticks & 255) == 0 && Clock::now() >= *deadline) throwTimeout();
  }
  std::optional<Clock::time_point> lockDeadline() const;
  [[noreturn]] void throwCancelled() const;
  [[noreturn]] void throwTimeout() const;
};

class ExprNode {
 public:
  explicit ExprNode(sql::Pos at) : at_(at) {}
  virtual ~ExprNode() = default;
  virtual void eval(RunContext& ctx, Val& out) const = 0;
  // True when the value never changes during a run: the compiler folds such nodes.
  virtual bool constant() const { return false; }
  sql::Pos at() const { return at_; }

 private:
  sql::Pos at_;
};
using ExprNodePtr = std::unique_ptr<ExprNode>;

class StmtNode {
 public:
  virtual ~StmtNode() = default;
  virtual void run(RunContext& ctx) = 0;
};
using StmtNodePtr = std::unique_ptr<StmtNode>;

class Program {
 public:
  // Parses and compiles; throws EngineError for syntax errors, unknown variables and functions.
  static std::unique_ptr<Program> compile(std::string_view script);

  // Runs the program on db. timeoutMs is the query's time-out (0: none).
  qxproto::ResultSet run(Database& db, const std::atomic<bool>& cancelled, std::uint32_t timeoutMs);

  std::optional<std::uint32_t> scriptTimeoutMs() const { return scriptTimeoutMs_; }

  // Filled by the compiler.
  std::optional<std::uint32_t> scriptTimeoutMs_;
  std::vector<sql::TypeSpec> slotTypes_;
  std::vector<StmtNodePtr> stmts_;
};

}  // namespace qxdb

// The interpreter's runtime values and the dialect's rules for arithmetic, comparison and casts.
// Owned by the dialect engine; plain values and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "dbserver/engine/ast.h"
#include "protocol/value.h"

namespace qxdb {

// One value while a script runs. Timestamps are microseconds since the Unix epoch (as on the
// wire); booleans live in i. Kept flat (no variant) because the loops of the scripts copy and
// compare values millions of times.
struct Val {
  enum class K : std::uint8_t { kNull, kInt, kDouble, kText, kTimestamp, kBool };
  K k = K::kNull;
  std::int64_t i = 0;
  double d = 0;
  std::string s;

  static Val integer(std::int64_t v) {
    Val x;
    x.k = K::kInt;
    x.i = v;
    return x;
  }
  static Val dbl(double v) {
    Val x;
    x.k = K::kDouble;
    x.d = v;
    return x;
  }
  static Val str(std::string v) {
    Val x;
    x.k = K::kText;
    x.s = std::move(v);
    return x;
  }
  static Val timestamp(std::int64_t micros) {
    Val x;
    x.k = K::kTimestamp;
    x.i = micros;
    return x;
  }
  static Val boolean(bool v) {
    Val x;
    x.k = K::kBool;
    x.i = v;
    return x;
  }
  bool isNull() const { return k == K::kNull; }

  // Copies without touching the string unless the value is text: the loops of the scripts copy
  // numbers millions of times.
  void copyFrom(const Val& o) {
    k = o.k;
    i = o.i;
    d = o.d;
    if (o.k == K::kText) s = o.s;
  }
};

enum class CmpOp : std::uint8_t { kEq, kNe, kLt, kGt, kLe, kGe };
CmpOp cmpOp(const std::string& op);  // "=", "<>", "<", ">", "<=", ">="

// A timestamp as days since 1899-12-30 (the day count that CAST(... AS DOUBLE PRECISION) gives
// and that tables store), and back.
double timestampToDays(std::int64_t micros);
std::int64_t daysToTimestamp(double days);
// Current_TimeStamp: the wall clock at server start advanced by the monotonic clock, so the
// difference of two readings is the time elapsed between them whatever the wall clock does.
std::int64_t nowMicros();

const char* kindName(Val::K k);

// Operators of the dialect. Each throws EngineError with `at` in its message on a type error
// (kSqlType), a division by zero (kSqlDivisionByZero) or an integer overflow (kSqlType).
// A NULL operand gives NULL (comparisons included).
void arith(char op, const Val& a, const Val& b, Val& out, sql::Pos at);  // + - * /
void compare(CmpOp op, const Val& a, const Val& b, Val& out, sql::Pos at);
void concat(const Val& a, const Val& b, Val& out, sql::Pos at);
void negate(const Val& a, Val& out, sql::Pos at);
void logicalNot(const Val& a, Val& out, sql::Pos at);
void logicalAndOr(bool isAnd, const Val& a, const Val& b, Val& out, sql::Pos at);
// CAST and assignment to a declared variable use the same conversions.
void castTo(const sql::TypeSpec& type, const Val& in, Val& out, sql::Pos at);
// True for a TRUE boolean; NULL and FALSE are false; anything else is a type error.
bool truth(const Val& v, sql::Pos at);

qxproto::Value toWire(const Val& v);
qxproto::ValueType wireType(Val::K k);

}  // namespace qxdb

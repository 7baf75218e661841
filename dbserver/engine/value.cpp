// Runtime values: the dialect's arithmetic, comparisons and conversions.
#include "dbserver/engine/value.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "dbserver/engine/engine_error.h"
#include "protocol/error_codes.h"

namespace qxdb {

namespace err = qxproto::err;
using K = Val::K;

namespace {

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 counted from 1899-12-30
// A double, so that dividing by it keeps the part of a day: 36 hours come out as 1.5.
constexpr double kMicrosPerDay = 86400e6;

// Because it never returns, callers can leave a branch with no value or result after it, as
// compare does with c.
[[noreturn]] void typeError(const std::string& what, sql::Pos at) {
  throw EngineError(err::kSqlType,
                    fmt::format("{} at line {}, column {}", what, at.line, at.column));
}

// Booleans and timestamps also keep their value in i but do not count as numbers, so TRUE + 1 ends
// as a type error.
bool numeric(const Val& v) {
  return v.k == K::kInt || v.k == K::kDouble;
}
// Call it after numeric(v): every kind but kInt is read from d, which setBool and the timestamp
// results leave untouched.
double asDouble(const Val& v) {
  return v.k == K::kInt ? static_cast<double>(v.i) : v.d;
}

// A whole value below 1e15 in size keeps one decimal, so the double 3 prints as "3.0" and stays
// distinct from the integer "3".
std::string formatDouble(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
    return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

// NULL gives an empty string here; concat and castTo both deal with NULL before they call it.
std::string toText(const Val& v) {
  switch (v.k) {
    case K::kInt:
      return std::to_string(v.i);
    case K::kDouble:
      return formatDouble(v.d);
    case K::kText:
      return v.s;
    case K::kBool:
      return v.i ? "TRUE" : "FALSE";
    case K::kTimestamp: {
      // Floor, not truncation, keeps times before 1970 in the right second: -1 microsecond becomes
      // 1969-12-31 23:59:59, not 1970-01-01 00:00:00. The fraction of the second is dropped.
      auto secs = std::chrono::floor<std::chrono::seconds>(std::chrono::microseconds(v.i));
      std::chrono::sys_seconds tp{secs};
      auto day = std::chrono::floor<std::chrono::days>(tp);
      std::chrono::year_month_day ymd{day};
      std::chrono::hh_mm_ss hms{tp - day};
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                         hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    }
    case K::kNull:
      break;
  }
  return {};
}

// The setters write the kind and its one payload field; the other fields keep old contents, so a
// reader must look at k first.
void setInt(Val& out, std::int64_t v) {
  out.k = K::kInt;
  out.i = v;
}
void setDouble(Val& out, double v) {
  out.k = K::kDouble;
  out.d = v;
}
void setBool(Val& out, bool v) {
  out.k = K::kBool;
  out.i = v;
}

// The range is tested before llround, whose result is unspecified when it does not fit. The bound
// is 2^63: excluded above, since it does not fit, and included below, since -2^63 does. Halves
// round away from zero: 2.5 gives 3, -2.5 gives -3.
std::int64_t doubleToInt(double d, sql::Pos at) {
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
    typeError("Numeric value out of range", at);
  return std::llround(d);
}

}  // namespace

// Noon on 1970-01-02 is 129,600,000,000 microseconds, so 25569 + 1.5 = 25570.5 days.
double timestampToDays(std::int64_t micros) {
  return kUnixEpochDays + static_cast<double>(micros) / kMicrosPerDay;
}
// The inverse of timestampToDays, rounded to the nearest microsecond because a day fraction is
// seldom exact in a double.
std::int64_t daysToTimestamp(double days) {
  return std::llround((days - kUnixEpochDays) * kMicrosPerDay);
}
namespace {

// The wall clock read once, with the monotonic clock at that moment.
struct ClockOrigin {
  // Members are initialised in this order, so the tiny gap between the two readings is a constant
  // offset in later timestamps and cancels out of their differences.
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
};

// A function-local static is set up once even with several threads, and also serves a caller that
// runs before gStartOrigin is initialised.
const ClockOrigin& clockOrigin() {
  static const ClockOrigin origin;
  return origin;
}

// Taken when the server starts, not at its first timestamp.
[[maybe_unused]] const ClockOrigin& gStartOrigin = clockOrigin();

}  // namespace

std::int64_t nowMicros() {
  // Scripts time themselves by the difference of two readings: a wall-clock step between them
  // (NTP, an operator setting the time) must not enter it.
  const ClockOrigin& origin = clockOrigin();
  // Started at 12:00:00 and asked 90 seconds later, this gives 12:01:30 even if the system clock
  // was set back an hour in between.
  const auto now = origin.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::steady_clock::now() - origin.steady);
  return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
}

const char* kindName(K k) {
  switch (k) {
    case K::kNull:
      return "NULL";
    case K::kInt:
      return "integer";
    case K::kDouble:
      return "double";
    case K::kText:
      return "string";
    case K::kTimestamp:
      return "timestamp";
    case K::kBool:
      return "boolean";
  }
  return "?";
}

// The order of the cases matters: NULL comes first, so NULL / 0 is NULL and not an error; two
// integers stay exact; one double makes the result a double; timestamps come last.
void arith(char op, const Val& a, const Val& b, Val& out, sql::Pos at) {
  if (a.isNull() || b.isNull()) {
    out.k = K::kNull;
    return;
  }
  if (a.k == K::kInt && b.k == K::kInt) {
    std::int64_t r = 0;
    bool overflow = false;
    switch (op) {
      case '+':
        overflow = __builtin_add_overflow(a.i, b.i, &r);
        break;
      case '-':
        overflow = __builtin_sub_overflow(a.i, b.i, &r);
        break;
      case '*':
        overflow = __builtin_mul_overflow(a.i, b.i, &r);
        break;
      // Every operator other than +, - and * is taken as division, so callers must pass no others.
      // Integer division truncates toward zero: 7 / 2 is 3, -7 / 2 is -3, while 7 / 2.0 is 3.5.
      default:
        if (b.i == 0)
          throw EngineError(
              err::kSqlDivisionByZero,
              fmt::format("Division by zero at line {}, column {}", at.line, at.column));
        // The quotient would be 2^63, one more than the type holds; the division itself is
        // undefined in C++ and must not be run.
        if (a.i == std::numeric_limits<std::int64_t>::min() && b.i == -1)
          overflow = true;
        else
          r = a.i / b.i;
    }
    if (overflow) typeError("Integer overflow", at);
    setInt(out, r);
    return;
  }
  if (numeric(a) && numeric(b)) {
    double x = asDouble(a), y = asDouble(b);
    switch (op) {
      case '+':
        setDouble(out, x + y);
        return;
      case '-':
        setDouble(out, x - y);
        return;
      case '*':
        setDouble(out, x * y);
        return;
      default:
        // Floating-point division would yield infinity or NaN here; the error keeps doubles in
        // line with integers. Negative zero is caught too.
        if (y == 0)
          throw EngineError(
              err::kSqlDivisionByZero,
              fmt::format("Division by zero at line {}, column {}", at.line, at.column));
        setDouble(out, x / y);
        return;
    }
  }
  // Timestamp arithmetic: the difference of two is days; days added to or taken from one move it.
  if (op == '-' && a.k == K::kTimestamp && b.k == K::kTimestamp) {
    setDouble(out, static_cast<double>(a.i - b.i) / kMicrosPerDay);
    return;
  }
  // The timestamp must be the left operand; 1 + timestamp falls through to the type error. Adding
  // 0.5 moves it by 43,200,000,000 microseconds.
  if ((op == '+' || op == '-') && a.k == K::kTimestamp && numeric(b)) {
    double delta = asDouble(b) * kMicrosPerDay;
    std::int64_t micros = a.i + std::llround(op == '+' ? delta : -delta);
    out.k = K::kTimestamp;
    out.i = micros;
    return;
  }
  typeError(fmt::format("Cannot apply '{}' to {} and {}", op, kindName(a.k), kindName(b.k)), at);
}

// Anything not recognised becomes kGe, so the caller must pass one of the six operators.
CmpOp cmpOp(const std::string& op) {
  if (op == "=") return CmpOp::kEq;
  if (op == "<>") return CmpOp::kNe;
  if (op == "<") return CmpOp::kLt;
  if (op == ">") return CmpOp::kGt;
  if (op == "<=") return CmpOp::kLe;
  return CmpOp::kGe;
}

// Each pair of kinds is reduced to c = -1, 0 or 1, and the operator is then applied to c. A NULL
// on either side gives NULL, even for NULL = NULL.
void compare(CmpOp op, const Val& a, const Val& b, Val& out, sql::Pos at) {
  if (a.isNull() || b.isNull()) {
    out.k = K::kNull;
    return;
  }
  int c;
  // Integers are compared as they are: as doubles, neighbours above 2^53 could come out equal.
  if (a.k == K::kInt && b.k == K::kInt) {
    c = a.i < b.i ? -1 : a.i > b.i;
  } else if (numeric(a) && numeric(b)) {
    double x = asDouble(a), y = asDouble(b);
    c = x < y ? -1 : x > y;
  } else if (a.k == b.k && (a.k == K::kTimestamp || a.k == K::kBool)) {
    c = a.i < b.i ? -1 : a.i > b.i;
  } else if (a.k == K::kText && b.k == K::kText) {
    // Text is ordered byte by byte and by case, so "B" sorts before "a", and a prefix sorts before
    // the longer string.
    int r = a.s.compare(b.s);
    c = r < 0 ? -1 : r > 0;
  } else {
    typeError(fmt::format("Cannot compare {} with {}", kindName(a.k), kindName(b.k)), at);
  }
  bool r = false;
  switch (op) {
    case CmpOp::kEq:
      r = c == 0;
      break;
    case CmpOp::kNe:
      r = c != 0;
      break;
    case CmpOp::kLt:
      r = c < 0;
      break;
    case CmpOp::kGt:
      r = c > 0;
      break;
    case CmpOp::kLe:
      r = c <= 0;
      break;
    case CmpOp::kGe:
      r = c >= 0;
      break;
  }
  setBool(out, r);
}

// The position is unused because every kind has a text form: 'a' joined with the double 1 gives
// "a1.0".
void concat(const Val& a, const Val& b, Val& out, sql::Pos) {
  if (a.isNull() || b.isNull()) {
    out.k = K::kNull;
    return;
  }
  // The result is complete before out is written, so out may be one of the operands.
  std::string s = toText(a) + toText(b);
  out.k = K::kText;
  out.s = std::move(s);
}

void negate(const Val& a, Val& out, sql::Pos at) {
  switch (a.k) {
    case K::kNull:
      out.k = K::kNull;
      return;
    case K::kInt:
      // The smallest integer has no positive counterpart in 64 bits.
      if (a.i == std::numeric_limits<std::int64_t>::min()) typeError("Integer overflow", at);
      setInt(out, -a.i);
      return;
    case K::kDouble:
      setDouble(out, -a.d);
      return;
    default:
      typeError(fmt::format("Cannot negate a {}", kindName(a.k)), at);
  }
}

// NULL counts as not true here. Code that must tell NULL from FALSE, such as logicalNot and
// logicalAndOr, tests for NULL first. Integers are refused, 1 included.
bool truth(const Val& v, sql::Pos at) {
  if (v.k == K::kBool) return v.i != 0;
  if (v.k == K::kNull) return false;
  typeError(fmt::format("A condition must be boolean, not {}", kindName(v.k)), at);
}

void logicalNot(const Val& a, Val& out, sql::Pos at) {
  if (a.isNull()) {
    out.k = K::kNull;
    return;
  }
  setBool(out, !truth(a, at));
}

void logicalAndOr(bool isAnd, const Val& a, const Val& b, Val& out, sql::Pos at) {
  // Three-valued logic: FALSE AND NULL is FALSE, TRUE OR NULL is TRUE.
  bool an = a.isNull(), bn = b.isNull();
  // Both operands are checked even when the first decides the result, so FALSE AND 5 is a type
  // error. A NULL leaves its flag false, and an or bn tells it from a real FALSE.
  bool av = !an && truth(a, at), bv = !bn && truth(b, at);
  if (isAnd) {
    // A real FALSE must be looked for before NULL, or FALSE AND NULL would come out as NULL.
    if ((!an && !av) || (!bn && !bv)) return setBool(out, false);
    if (an || bn) {
      out.k = K::kNull;
      return;
    }
    return setBool(out, true);
  }
  if (av || bv) return setBool(out, true);
  if (an || bn) {
    out.k = K::kNull;
    return;
  }
  setBool(out, false);
}

void castTo(const sql::TypeSpec& type, const Val& in, Val& out, sql::Pos at) {
  using sql::TypeName;
  if (in.isNull()) {
    out.k = K::kNull;
    return;
  }
  switch (type.name) {
    case TypeName::kInteger:
    case TypeName::kBigint:
    case TypeName::kAutoinc: {
      // Shortcut for an integer that already fits. One too large for INTEGER goes on to the range
      // check below; BIGINT and AUTOINC take all 64 bits.
      if (in.k == K::kInt &&
          (type.name != TypeName::kInteger || (in.i >= INT32_MIN && in.i <= INT32_MAX))) {
        setInt(out, in.i);
        return;
      }
      std::int64_t v;
      if (in.k == K::kInt || in.k == K::kBool)
        v = in.i;
      else if (in.k == K::kDouble)
        v = doubleToInt(in.d, at);
      else if (in.k == K::kText) {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
        // reject a good number.
        errno = 0;
        long long parsed = std::strtoll(in.s.c_str(), &end, 10);
        // The whole string must be used up: "12x" stops at the x and "abc" at its first letter.
        // Empty text needs its own test because its end is already the terminator. Leading blanks
        // pass, trailing ones do not.
        if (in.s.empty() || *end != '\0' || errno == ERANGE)
          typeError(fmt::format("'{}' is not a valid integer", in.s), at);
        v = parsed;
      } else {
        typeError(fmt::format("Cannot convert a {} to an integer", kindName(in.k)), at);
      }
      // Checked after rounding: 2147483647.4 becomes 2147483647 and fits, 2147483647.5 becomes
      // 2147483648 and does not.
      if (type.name == TypeName::kInteger && (v < INT32_MIN || v > INT32_MAX))
        typeError("Numeric value out of range", at);
      setInt(out, v);
      return;
    }
    case TypeName::kDouble:
      if (in.k == K::kInt)
        setDouble(out, static_cast<double>(in.i));
      else if (in.k == K::kDouble)
        setDouble(out, in.d);
      else if (in.k == K::kTimestamp)
        setDouble(out, timestampToDays(in.i));
      else if (in.k == K::kText) {
        char* end = nullptr;
        double d = std::strtod(in.s.c_str(), &end);
        if (in.s.empty() || *end != '\0')
          typeError(fmt::format("'{}' is not a valid number", in.s), at);
        setDouble(out, d);
      } else {
        typeError(fmt::format("Cannot convert a {} to a double", kindName(in.k)), at);
      }
      return;
    case TypeName::kVarchar: {
      std::string s = toText(in);
      // Text that is too long is an error and is not cut: TRUE does not fit VARCHAR(3).
      if (s.size() > type.length)
        typeError(
            fmt::format("String of {} characters does not fit VARCHAR({})", s.size(), type.length),
            at);
      out.k = K::kText;
      out.s = std::move(s);
      return;
    }
    case TypeName::kTimestamp:
      if (in.k == K::kTimestamp) {
        out.k = K::kTimestamp;
        out.i = in.i;
      } else if (numeric(in)) {
        out.k = K::kTimestamp;
        out.i = daysToTimestamp(asDouble(in));
      } else
        typeError(fmt::format("Cannot convert a {} to a timestamp", kindName(in.k)), at);
      return;
    case TypeName::kBoolean:
      if (in.k == K::kBool)
        setBool(out, in.i != 0);
      else if (in.k == K::kInt)
        setBool(out, in.i != 0);
      else
        typeError(fmt::format("Cannot convert a {} to a boolean", kindName(in.k)), at);
      return;
  }
}

// Keep the mapping in step with toWire, so that the type announced for a kind matches the value
// sent.
qxproto::ValueType wireType(K k) {
  switch (k) {
    case K::kInt:
      return qxproto::ValueType::kInteger;
    case K::kDouble:
      return qxproto::ValueType::kDouble;
    case K::kText:
      return qxproto::ValueType::kText;
    case K::kTimestamp:
      return qxproto::ValueType::kTimestamp;
    case K::kBool:
      return qxproto::ValueType::kBoolean;
    case K::kNull:
      break;
  }
  return qxproto::ValueType::kNull;
}

qxproto::Value toWire(const Val& v) {
  switch (v.k) {
    case K::kInt:
      return qxproto::Value(v.i);
    case K::kDouble:
      return qxproto::Value(v.d);
    case K::kText:
      return qxproto::Value(v.s);
    case K::kTimestamp:
      // Integers and timestamps share the field i; the wrapper is what keeps the timestamp type on
      // the wire.
      return qxproto::Value(qxproto::Timestamp{v.i});
    case K::kBool:
      return qxproto::Value(v.i != 0);
    case K::kNull:
      break;
  }
  return {};
}

}  // namespace qxdb

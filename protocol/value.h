// Typed values and result sets as they travel between qxdb and its clients.
// Plain value types: no shared state, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qxproto {

// Wire codes of column and value types; stable, never renumber.
enum class ValueType : std::uint8_t {
  kNull = 0,
  kInteger = 1,    // signed 64-bit
  kDouble = 2,     // IEEE double
  kText = 3,       // UTF-8 bytes
  kTimestamp = 4,  // microseconds since 1970-01-01 00:00:00 UTC, signed 64-bit
  kBoolean = 5,
};

// A point in time on the server's wall clock.
struct Timestamp {
  std::int64_t micros = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// One value of a row. The alternative index matches nothing on the wire: use type().
class Value {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Timestamp, bool>;

  Value() = default;
  Value(std::int64_t v) : v_(v) {}
  Value(int v) : v_(std::int64_t{v}) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Timestamp v) : v_(v) {}
  Value(bool v) : v_(v) {}

  ValueType type() const {
    switch (v_.index()) {
      case 1:
        return ValueType::kInteger;
      case 2:
        return ValueType::kDouble;
      case 3:
        return ValueType::kText;
      case 4:
        return ValueType::kTimestamp;
      case 5:
        return ValueType::kBoolean;
      default:
        return ValueType::kNull;
    }
  }
  bool isNull() const { return v_.index() == 0; }
  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

struct Column {
  std::string name;
  ValueType type = ValueType::kNull;
  friend bool operator==(const Column&, const Column&) = default;
};

// What a script returns: the columns and rows of its last SELECT (both empty when none).
struct ResultSet {
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
  friend bool operator==(const ResultSet&, const ResultSet&) = default;
};

}  // namespace qxproto

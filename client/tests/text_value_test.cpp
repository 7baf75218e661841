// The text-protocol families' one conversion of a value given as text, as a table: each type's
// form, and the texts that stay text because they do not read as their type.
#include "client/text_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qxclient {
namespace {

using qxproto::Timestamp;
using qxproto::Value;
using qxproto::ValueType;

// Converts each row's text with valueFromText() and compares the result with the expected Value.
// Text that fits its type gives a typed value; text that does not comes back unchanged as a string
// value instead of raising an error.
TEST(TextValue, ReadsEachTypeAndKeepsWhatDoesNotReadAsText) {
  // One day in microseconds, counted from 1970-01-01. A fraction of .25 thus adds 250000, a
  // seventh digit is cut off (.1234567 gives 123456), and a zone offset is taken out: 22:30 at
  // -01:30 is midnight UTC of the next day, exactly kDay.
  constexpr std::int64_t kDay = 86400LL * 1000000;
  struct Case {
    ValueType type;
    const char* text;
    // A string here in a row of another type marks a text that must not convert:
    // 9223372036854775808 is one past the largest 64-bit integer.
    Value expected;
  } cases[] = {
      {ValueType::kInteger, "-42", Value(std::int64_t{-42})},
      {ValueType::kInteger, "9223372036854775807", Value(std::int64_t{9223372036854775807})},
      {ValueType::kInteger, "9223372036854775808", Value(std::string("9223372036854775808"))},
      {ValueType::kInteger, "12 ", Value(std::string("12 "))},
      {ValueType::kDouble, "1.25", Value(1.25)},
      {ValueType::kDouble, "-0.5e0", Value(-0.5)},
      {ValueType::kDouble, "1,5", Value(std::string("1,5"))},  // never the locale's comma
      {ValueType::kBoolean, "t", Value(true)},
      {ValueType::kBoolean, "f", Value(false)},
      {ValueType::kBoolean, "true", Value(std::string("true"))},
      {ValueType::kTimestamp, "1970-01-02", Value(Timestamp{kDay})},
      {ValueType::kTimestamp, "1970-01-02 00:00:01.25", Value(Timestamp{kDay + 1250000})},
      {ValueType::kTimestamp, "1970-01-02 00:00:01.1234567", Value(Timestamp{kDay + 1123456})},
      {ValueType::kTimestamp, "1970-01-02 02:00:00+02", Value(Timestamp{kDay})},
      {ValueType::kTimestamp, "1970-01-01 22:30:00-01:30", Value(Timestamp{kDay})},
      {ValueType::kTimestamp, "1969-12-31 23:59:59", Value(Timestamp{-1000000})},
      {ValueType::kTimestamp, "0000-00-00 00:00:00", Value(std::string("0000-00-00 00:00:00"))},
      {ValueType::kTimestamp, "infinity", Value(std::string("infinity"))},
      {ValueType::kTimestamp, "2001-02-03 BC", Value(std::string("2001-02-03 BC"))},
      {ValueType::kTimestamp, "2001-02-03 04:05", Value(std::string("2001-02-03 04:05"))},
      {ValueType::kText, "42", Value(std::string("42"))},
  };
  for (const Case& k : cases) EXPECT_EQ(valueFromText(k.type, k.text), k.expected) << k.text;
}

}  // namespace
}  // namespace qxclient

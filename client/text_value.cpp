/*
 * Turns a column's text into a typed value and falls back to the plain text when it does not read
 * as that type, so a bad value is not an error. Numbers go straight to parseWhole; parseTimestamp
 * walks the string left to right, reads its fields through parseWhole and has daysFromCivil count
 * the days. The helpers share no state and report failure by returning false.
 */
#include "client/text_value.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace qxclient {
namespace {

template <class T>
bool parseWhole(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops without an error at the first character it cannot use, so "12abc" is caught
  // only by the end check; empty or out-of-range text sets ec.
  return ec == std::errc() && end == s.data() + s.size();
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last. 1970-01-01 becomes y 1969, era
  // 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+HH[:MM[:SS]]|-HH...]"; false for anything else.
bool parseTimestamp(std::string_view s, std::int64_t& micros) {
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    return at + len <= s.size() && parseWhole(s.substr(at, len), out);
  };
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !num(0, 4, y) || !num(5, 2, mo) ||
      !num(8, 2, d) || mo < 1 || mo > 12 || d < 1 || d > 31) {
    return false;
  }
  std::size_t i = 10;
  std::int64_t frac = 0;
  if (i < s.size() && s[i] == ' ') {
    if (!num(i + 1, 2, h) || s.size() < i + 9 || s[i + 3] != ':' || !num(i + 4, 2, mi) ||
        s[i + 6] != ':' || !num(i + 7, 2, sec)) {
      return false;
    }
    i += 9;
    if (i < s.size() && s[i] == '.') {
      std::size_t digits = 0;
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past the sixth are dropped, not rounded; the loop below pads short fractions, so
        // ".5" becomes 500000.
        if (digits < 6) frac = frac * 10 + (s[i] - '0');
        ++digits;
        ++i;
      }
      for (; digits < 6; ++digits) frac *= 10;
    }
  }
  std::int64_t offsetSecs = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!num(i + 1, 2, oh)) return false;
    i += 3;
    if (i < s.size() && s[i] == ':') {
      if (!num(i + 1, 2, om)) return false;
      i += 3;
      if (i < s.size() && s[i] == ':') {
        if (!num(i + 1, 2, os)) return false;
        i += 3;
      }
    }
    offsetSecs = sign * (oh * 3600 + om * 60 + os);
  }
  if (i != s.size()) return false;  // " BC", "infinity" and the like
  // The offset is subtracted because local time east of UTC is ahead: 05:30 at +05:30 is midnight
  // UTC.
  const std::int64_t secs =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec - offsetSecs;
  micros = secs * 1000000 + frac;
  return true;
}

}  // namespace

qxproto::Value valueFromText(qxproto::ValueType type, std::string_view text) {
  switch (type) {
    case qxproto::ValueType::kInteger: {
      std::int64_t v;
      if (parseWhole(text, v)) return qxproto::Value(v);
      break;
    }
    case qxproto::ValueType::kDouble: {
      double v;
      if (parseWhole(text, v)) return qxproto::Value(v);
      break;
    }
    case qxproto::ValueType::kBoolean:
      if (text == "t") return qxproto::Value(true);
      if (text == "f") return qxproto::Value(false);
      break;
    case qxproto::ValueType::kTimestamp: {
      std::int64_t micros;
      if (parseTimestamp(text, micros)) return qxproto::Value(qxproto::Timestamp{micros});
      break;
    }
    default:
      break;
  }
  return qxproto::Value(std::string(text));
}

}  // namespace qxclient

// Values come as text (the text protocol): parsed with std::from_chars, which ignores the
// process locale (the window's Qt sets it from the environment).
#include "families/mariadb/mariadb_result.h"

#include <charconv>
#include <cstdint>

namespace qxmariadb {
namespace {

qxproto::ValueType columnType(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return qxproto::ValueType::kInteger;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return qxproto::ValueType::kDouble;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return qxproto::ValueType::kTimestamp;
    default:
      return qxproto::ValueType::kText;
  }
}

template <class T>
bool parseWhole(std::string_view s, T& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DD[ HH:MM:SS[.ffffff]]"; false for anything else (a zero date among them).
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
  if (i < s.size()) {
    if (s[i] != ' ' || !num(i + 1, 2, h) || s.size() < i + 9 || s[i + 3] != ':' ||
        !num(i + 4, 2, mi) || s[i + 6] != ':' || !num(i + 7, 2, sec)) {
      return false;
    }
    i += 9;
    if (i < s.size() && s[i] == '.') {
      std::size_t digits = 0;
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (digits < 6) frac = frac * 10 + (s[i] - '0');
        ++digits;
        ++i;
      }
      for (; digits < 6; ++digits) frac *= 10;
    }
  }
  if (i != s.size()) return false;
  const std::int64_t secs =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + sec;
  micros = secs * 1000000 + frac;
  return true;
}

}  // namespace

qxproto::Value mariaDbValue(enum_field_types type, std::string_view text) {
  switch (columnType(type)) {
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

qxproto::ResultSet toResultSet(MYSQL_RES* r) {
  qxproto::ResultSet out;
  const unsigned cols = mysql_num_fields(r);
  const MYSQL_FIELD* fields = mysql_fetch_fields(r);
  out.columns.reserve(cols);
  for (unsigned c = 0; c < cols; ++c)
    out.columns.push_back(qxproto::Column{fields[c].name, columnType(fields[c].type)});
  out.rows.reserve(static_cast<std::size_t>(mysql_num_rows(r)));
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    const unsigned long* lengths = mysql_fetch_lengths(r);
    std::vector<qxproto::Value> values;
    values.reserve(cols);
    for (unsigned c = 0; c < cols; ++c) {
      if (row[c] == nullptr) {
        values.emplace_back();
      } else {
        values.push_back(mariaDbValue(fields[c].type, std::string_view(row[c], lengths[c])));
      }
    }
    out.rows.push_back(std::move(values));
  }
  return out;
}

}  // namespace qxmariadb

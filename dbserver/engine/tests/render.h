// Renders a result set as one compact line for table-driven tests:
// "col1,col2: v1,v2; v1,v2" with 'text', NULL, TRUE/FALSE, integers as digits, doubles with a dot.
// Test helper of the dialect engine; pure function.
#pragma once

#include <fmt/format.h>

#include <string>

#include "protocol/value.h"

namespace qxdb::enginetest {

inline std::string render(const qxproto::Value& v) {
  struct {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      std::string s = fmt::format("{}", d);
      return s.find_first_of(".en") == std::string::npos ? s + ".0" : s;
    }
    std::string operator()(const std::string& s) const { return "'" + s + "'"; }
    std::string operator()(qxproto::Timestamp t) const { return fmt::format("ts:{}", t.micros); }
    std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
  } visit;
  return std::visit(visit, v.storage());
}

inline std::string render(const qxproto::ResultSet& rs) {
  std::string out;
  for (std::size_t i = 0; i < rs.columns.size(); ++i) {
    if (i) out += ',';
    out += rs.columns[i].name;
  }
  out += ":";
  for (std::size_t r = 0; r < rs.rows.size(); ++r) {
    out += r ? "; " : " ";
    for (std::size_t i = 0; i < rs.rows[r].size(); ++i) {
      if (i) out += ',';
      out += render(rs.rows[r][i]);
    }
  }
  return out;
}

}  // namespace qxdb::enginetest

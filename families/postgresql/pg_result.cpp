// Text-format results: the connection asks for DateStyle ISO and TimeZone UTC when it connects,
// so timestamps arrive as "YYYY-MM-DD HH:MM:SS[.ffffff][+00]", and a boolean as "t" or "f"; the
// conversion is the one every text-protocol family shares (client/text_value.h).
#include "families/postgresql/pg_result.h"

#include "client/text_value.h"

namespace qxclient {
namespace {

// Type OIDs from PostgreSQL's catalog (pg_type.dat); stable across versions.
constexpr Oid kBool = 16, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kOid = 26, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043,
              kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700;

qxproto::ValueType columnType(Oid type) {
  switch (type) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return qxproto::ValueType::kInteger;
    case kFloat4:
    case kFloat8:
    case kNumeric:
      return qxproto::ValueType::kDouble;
    case kBool:
      return qxproto::ValueType::kBoolean;
    case kDate:
    case kTimestamp:
    case kTimestampTz:
      return qxproto::ValueType::kTimestamp;
    case kChar:
    case kName:
    case kText:
    case kBpchar:
    case kVarchar:
    default:
      return qxproto::ValueType::kText;
  }
}

}  // namespace

qxproto::Value pgValue(Oid type, std::string_view text) {
  return valueFromText(columnType(type), text);
}

qxproto::ResultSet toResultSet(const PGresult* r) {
  qxproto::ResultSet out;
  const int cols = PQnfields(r);
  const int rows = PQntuples(r);
  out.columns.reserve(static_cast<std::size_t>(cols));
  for (int c = 0; c < cols; ++c) {
    out.columns.push_back(qxproto::Column{PQfname(r, c), columnType(PQftype(r, c))});
  }
  out.rows.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    std::vector<qxproto::Value> values;
    values.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(r, row, c)) {
        values.emplace_back();
      } else {
        values.push_back(pgValue(
            PQftype(r, c), std::string_view(PQgetvalue(r, row, c),
                                            static_cast<std::size_t>(PQgetlength(r, row, c)))));
      }
    }
    out.rows.push_back(std::move(values));
  }
  return out;
}

}  // namespace qxclient

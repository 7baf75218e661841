// Values come as text (the text protocol), converted as every text-protocol family converts
// them (client/text_value.h); MariaDB's timestamps carry no offset (the session is at UTC).
#include "families/mariadb/mariadb_result.h"

#include "client/text_value.h"

namespace qxmariadb {
namespace {

// Types not listed, TIME among them, fall to text. The same mapping types the column headers and
// the values, so the two agree unless a text fails to parse.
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

}  // namespace

qxproto::Value mariaDbValue(enum_field_types type, std::string_view text) {
  return qxclient::valueFromText(columnType(type), text);
}

// Needs a result stored whole: only then is mysql_num_rows the full count before the first fetch.
// Reads `r` to its end and does not free it.
qxproto::ResultSet toResultSet(MYSQL_RES* r) {
  qxproto::ResultSet out;
  const unsigned cols = mysql_num_fields(r);
  const MYSQL_FIELD* fields = mysql_fetch_fields(r);
  out.columns.reserve(cols);
  for (unsigned c = 0; c < cols; ++c)
    out.columns.push_back(qxproto::Column{fields[c].name, columnType(fields[c].type)});
  out.rows.reserve(static_cast<std::size_t>(mysql_num_rows(r)));
  while (MYSQL_ROW row = mysql_fetch_row(r)) {
    // The lengths belong to the row just fetched, so they are asked for anew each time.
    const unsigned long* lengths = mysql_fetch_lengths(r);
    std::vector<qxproto::Value> values;
    values.reserve(cols);
    for (unsigned c = 0; c < cols; ++c) {
      // SQL NULL comes as a null pointer and an empty string as a non-null one of length 0, so the
      // test must come before the string_view is built.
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

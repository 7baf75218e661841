// Turns a MariaDB result (text protocol, stored whole by Connector/C) into the client library's
// ResultSet, with the same value types as qxdb's: integers, doubles (FLOAT, DOUBLE, DECIMAL),
// text and timestamps (microseconds since 1970; the connection keeps its session time zone at
// UTC). Pure functions.
#pragma once

#include <mysql.h>

#include <string_view>

#include "protocol/value.h"

namespace qxmariadb {

// Columns and rows of `result`.
qxproto::ResultSet toResultSet(MYSQL_RES* result);

// One value given as text by the server, converted by its column's type. A text that does not
// parse as its type (a zero date, a year past 9999) stays text.
qxproto::Value mariaDbValue(enum_field_types type, std::string_view text);

}  // namespace qxmariadb

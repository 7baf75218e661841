// Turns a PostgreSQL result (text format) into the client library's ResultSet, with the same
// value types as qxdb's: integers, doubles (float8, float4 and numeric), text, booleans and
// timestamps (microseconds since 1970, UTC). Pure functions.
#pragma once

#include <libpq-fe.h>

#include <string_view>

#include "protocol/value.h"

namespace qxclient {

// Columns and rows of `result` (PGRES_TUPLES_OK). Values of other types come as text.
qxproto::ResultSet toResultSet(const PGresult* result);

// One value given as text by the server, converted by the type of its column. A text that does
// not parse as its type (infinity as a timestamp, a year past 9999) stays text.
qxproto::Value pgValue(Oid type, std::string_view text);

}  // namespace qxclient

// A value a server's client library hands over as text (libpq's and Connector/C's text
// protocols), converted to the client library's value by its column's type: the one conversion
// the families on those libraries share. Pure functions; any thread.
#pragma once

#include <string_view>

#include "protocol/value.h"

namespace qxclient {

// `text` as `type`: an integer or a double as std::from_chars reads it (the process locale
// plays no part: the window's Qt sets it from the environment); a boolean as "t" or "f"; a
// timestamp as "YYYY-MM-DD[ HH:MM:SS[.ffffff]][+HH[:MM[:SS]]|-HH...]", in microseconds since
// 1970 UTC. A text that does not read as its type (a zero date, infinity, a year past 9999, an
// era "BC") stays text, as does every other type.
qxproto::Value valueFromText(qxproto::ValueType type, std::string_view text);

}  // namespace qxclient

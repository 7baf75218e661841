// Stored text made safe to print on a terminal or show in a widget: a run's alias, host, errors
// and file names come from outside and are shown as data, never obeyed. Pure function; any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace qxruns {

// `text` safe to print on a terminal: control characters (escape sequences included) and
// backslashes are written as \xNN and \\, so stored text is shown as data, never obeyed.
std::string printable(std::string_view text);

}  // namespace qxruns

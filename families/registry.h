// The one list of the server families the tool measures, in the order the "Server Type" box
// shows them; the first is the default. A new family is one line in registry.cpp. Immutable
// after the first call: any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "families/server_family.h"

namespace qxfamilies {

// Every family, in the list's order.
const std::vector<const ServerFamily*>& all();

// The first of the list: the tool's own server.
const ServerFamily& defaultFamily();

// The family whose command-line name is `name`, in any case; nullptr for none.
const ServerFamily* byCommandLineName(std::string_view name);

// The family a kept run names by its stored server type; nullptr for none.
const ServerFamily* byStoredName(std::string_view name);

// The command-line names in the list's order, joined by `separator` ("qxdb|postgresql").
std::string commandLineNames(std::string_view separator);

}  // namespace qxfamilies

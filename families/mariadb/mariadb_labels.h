// Where each labelled MariaDB session's database connection is: the server's connection id
// (CONNECTION_ID()) that a worker's connection reports when it opens its database under a label
// ("qxtest L3 S2 C1"), for the time breakdown's sampler, which finds the workers in the
// server's process list by it. Process-wide; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qxmariadb {

// Records (or replaces) the connection id of `label`.
void noteLabelledConnection(const std::string& label, std::uint64_t connectionId);

// The connection ids of every label that begins with `prefix`, by the label's text after it
// ("qxtest L3 S2 C" gives client number -> id).
std::map<int, std::uint64_t> labelledConnections(const std::string& prefix);

}  // namespace qxmariadb

// The benchmark script catalogue: the four named SQL scripts the load test runs at every level,
// compiled into the program. Owned by the load-test engine; immutable data, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qxscripts {

// One named script. `lines` are the script's lines without line ends; text() joins them, every
// line (the last one included) followed by CR LF, which is the form sent to the server.
struct Script {
  std::string name;
  std::vector<std::string_view> lines;

  std::string text() const;
};

// The catalogue in its fixed order: "Processor Test", "Disk Write", "Disk cache", "Locking".
// Script number k (1-based) is SQLStrings()[k - 1].
const std::vector<Script>& SQLStrings();

}  // namespace qxscripts

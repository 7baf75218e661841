// The shape of the benchmark script catalogue: the four named SQL scripts the load test runs at
// every level. Each server family holds its own texts (families/) and hands them out through its
// interface. Immutable data, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qxscripts {

// One named script. `lines` are the script's lines without line ends; text() joins them, every
// line (the last one included) followed by CR LF, which is the form sent to the server.
// Every family's catalogue holds "Processor Test", "Disk Write", "Disk cache", "Locking" in
// that order; script number k (1-based) is its element k - 1.
struct Script {
  std::string name;
  std::vector<std::string_view> lines;

  std::string text() const;
};

}  // namespace qxscripts

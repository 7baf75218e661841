// Prints one of the four benchmark scripts, prepared for a worker exactly as the load-test tool
// prepares it (CR LF line ends, "%s" replaced by the worker's table name), for bench/vs-postgres.
// Usage: qxdb_bench_script NUMBER LEVEL CLIENT   (NUMBER 1..4; 5, 6: the fixed-table statements)
#include <cstdio>
#include <cstdlib>

#include "dbserver/engine/tests/bench_scripts.h"

int main(int argc, char** argv) {
  using namespace qxdb::enginetest;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s NUMBER LEVEL CLIENT\n", argv[0]);
    return 2;
  }
  const std::string* texts[] = {&kProcessorTest, &kDiskWrite, &kDiskCache, &kLocking, &kCreateLockingTable, &kRecreateSpeedTest};
  int n = std::atoi(argv[1]);
  if (n < 1 || n > 6) return 2;
  std::string out = prepareScript(*texts[n - 1], std::atoi(argv[2]), std::atoi(argv[3]));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

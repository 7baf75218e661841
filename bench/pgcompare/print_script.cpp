// Prints one of the four benchmark scripts, prepared for a worker exactly as the load-test tool
// prepares it (CR LF line ends, "%s" replaced by the worker's table name), for bench/vs-postgres
// and bench/pg-truth.
// Usage: qxdb_bench_script NUMBER LEVEL CLIENT [TYPE]
//   NUMBER 1..4: the scripts; 5, 6, 7: the fixed-table statements (create the locking table,
//   re-create SpeedTest, close-down). TYPE, a server type as qxbench --server-type takes it
//   ("postgresql"), prints that family's texts instead of the default family's.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "families/registry.h"
#include "loadtest/plan.h"
#include "scripts/prepare.h"

int main(int argc, char** argv) {
  const qxfamilies::ServerFamily* family =
      argc == 5 ? qxfamilies::byCommandLineName(argv[4]) : &qxfamilies::defaultFamily();
  if (argc < 4 || argc > 5 || family == nullptr) {
    std::fprintf(stderr, "usage: %s NUMBER LEVEL CLIENT [%s]\n", argv[0],
                 qxfamilies::commandLineNames("|").c_str());
    return 2;
  }
  const int n = std::atoi(argv[1]);
  if (n < 1 || n > 7) return 2;
  const int level = std::atoi(argv[2]);
  const int client = std::atoi(argv[3]);
  const qxscripts::FixedTableSql fixed = family->fixedTables();
  // A script is the one the plan gives that worker; the fixed statements are prepared alike.
  const std::string out = n <= 4   ? qxloadtest::planWorker(family->scripts(), level, n, client).sql
                          : n == 5 ? qxscripts::prepareScript(fixed.query2, level, client).sql
                          : n == 6 ? qxscripts::prepareScript(fixed.query1, level, client).sql
                                   : qxscripts::prepareScript(fixed.closeDown, level, client).sql;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

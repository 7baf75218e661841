// Prints one of the four benchmark scripts, prepared for a worker exactly as the load-test tool
// prepares it (CR LF line ends, "%s" replaced by the worker's table name), for bench/vs-postgres
// and bench/pg-truth.
// Usage: qxdb_bench_script NUMBER LEVEL CLIENT [postgresql]
//   NUMBER 1..4: the scripts; 5, 6, 7: the fixed-table statements (create the locking table,
//   re-create SpeedTest, close-down). "postgresql" prints PostgreSQL's texts instead of qxdb's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scripts/catalogue.h"
#include "scripts/fixed_tables.h"
#include "scripts/prepare.h"

int main(int argc, char** argv) {
  if (argc < 4 || (argc == 5 && std::strcmp(argv[4], "postgresql") != 0) || argc > 5) {
    std::fprintf(stderr, "usage: %s NUMBER LEVEL CLIENT [postgresql]\n", argv[0]);
    return 2;
  }
  const auto dialect = argc == 5 ? qxscripts::Dialect::kPostgreSQL : qxscripts::Dialect::kQxdb;
  const int n = std::atoi(argv[1]);
  if (n < 1 || n > 7) return 2;
  const qxscripts::FixedTableSql fixed = qxscripts::fixedTableSql(dialect);
  const std::string text = n <= 4   ? qxscripts::SQLStrings(dialect)[n - 1].text()
                           : n == 5 ? std::string(fixed.query2)
                           : n == 6 ? std::string(fixed.query1)
                                    : std::string(fixed.closeDown);
  const std::string out =
      qxscripts::prepareScript(text, std::atoi(argv[2]), std::atoi(argv[3])).sql;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

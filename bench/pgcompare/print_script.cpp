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

#include "loadtest/plan.h"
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
  const int level = std::atoi(argv[2]);
  const int client = std::atoi(argv[3]);
  const qxscripts::FixedTableSql fixed = qxscripts::fixedTableSql(dialect);
  // A script is the one the plan gives that worker; the fixed statements are prepared alike.
  const std::string out =
      n <= 4   ? qxloadtest::planWorker(qxscripts::SQLStrings(dialect), level, n, client).sql
      : n == 5 ? qxscripts::prepareScript(fixed.query2, level, client).sql
      : n == 6 ? qxscripts::prepareScript(fixed.query1, level, client).sql
               : qxscripts::prepareScript(fixed.closeDown, level, client).sql;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

// The benchmark script catalogue: the four named SQL scripts the load test runs at every level,
// compiled into the program, in the SQL of each kind of server the tool measures. Owned by the
// load-test engine; immutable data, safe from any thread.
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

// The SQL a catalogue is written in: qxdb's procedural dialect, or PostgreSQL's (PL/pgSQL).
enum class Dialect { kQxdb, kPostgreSQL };

// The catalogue in its fixed order: "Processor Test", "Disk Write", "Disk cache", "Locking".
// Script number k (1-based) is SQLStrings()[k - 1]. These are qxdb's texts.
const std::vector<Script>& SQLStrings();
// The same four scripts, names and order for PostgreSQL: the same work, the same transactions,
// the same "result" column and placeholders (scripts/catalogue_pg.cpp tells how).
const std::vector<Script>& PgSQLStrings();
// The catalogue of `dialect`.
const std::vector<Script>& SQLStrings(Dialect dialect);

}  // namespace qxscripts

// The parts of the catalogue every family shares: how a script becomes the text sent to the
// server, and the catalogue of a dialect.
#include "scripts/catalogue.h"

namespace qxscripts {

std::string Script::text() const {
  std::string out;
  for (std::string_view line : lines) {
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

const std::vector<Script>& SQLStrings(Dialect dialect) {
  return dialect == Dialect::kPostgreSQL ? PgSQLStrings() : SQLStrings();
}

}  // namespace qxscripts

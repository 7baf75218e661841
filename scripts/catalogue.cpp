// How a script becomes the text sent to the server.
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

}  // namespace qxscripts

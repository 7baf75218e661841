/*
 * Maps server types to their display names and back; parsing ignores case, so each name returned
 * here is accepted by parseServerType().
 */
#include "client/server_type.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace qxclient {

const char* serverTypeName(ServerType type) {
  switch (type) {
    case ServerType::kQxdb:
      return "qxdb";
    case ServerType::kPostgreSQL:
      return "PostgreSQL";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn about an unhandled new type.
  return "qxdb";
}

std::optional<ServerType> parseServerType(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "qxdb") return ServerType::kQxdb;
  if (lower == "postgresql") return ServerType::kPostgreSQL;
  return std::nullopt;
}

}  // namespace qxclient

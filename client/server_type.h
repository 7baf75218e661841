// ServerType: the kind of database server a transport's connections talk to — our own qxdb
// (the default) or PostgreSQL through libpq. Plain values and pure functions: any thread.
#pragma once

#include <optional>
#include <string_view>

namespace qxclient {

enum class ServerType { kQxdb, kPostgreSQL };

// "qxdb" or "PostgreSQL": the names the operator picks from.
const char* serverTypeName(ServerType type);

// "qxdb" or "postgresql", in any case; nullopt for anything else.
std::optional<ServerType> parseServerType(std::string_view text);

}  // namespace qxclient

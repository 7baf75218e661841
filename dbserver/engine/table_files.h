// Where a shared table lives: its own SQLite file in the alias's tables folder, attached to a
// session's connection under a schema name made from the table's name. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qxdb::tablefile {

// The file name of a table: its name in lower case (names are case-insensitive), with every
// byte other than a-z, 0-9 and _ written as %XX, then ".sqlite".
std::string fileName(std::string_view table);
// The lower-case table name of a file name made by fileName(); nullopt for any other file.
std::optional<std::string> tableOf(std::string_view fileName);
// The schema the table's file is attached as: "tbl:" and the name in lower case. SQL names the
// table as "tbl:name"."Name", so a statement always reaches the one file that holds it.
std::string schema(std::string_view table);
inline constexpr std::string_view kSchemaPrefix = "tbl:";

}  // namespace qxdb::tablefile

// Catalog: the aliases of a data directory. Creating an alias creates its SQLite file.
#include <algorithm>
#include <string_view>

#include "dbserver/engine/catalog_state.h"
#include "dbserver/engine/engine.h"
#include "dbserver/engine/error_texts.h"
#include "dbserver/engine/sqlite_db.h"
#include "dbserver/engine/table_files.h"
#include "dbserver/engine/text.h"

namespace qxdb {

namespace fs = std::filesystem;

namespace {

bool validAlias(const std::string& alias) {
  if (alias.empty() || alias.size() > 64) return false;
  return std::all_of(alias.begin(), alias.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Alias names present in DIR/db, as their files are named.
std::vector<std::string> listAliases(const fs::path& dataDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dataDir / "db", ec)) {
    const fs::path& p = entry.path();
    if (p.extension() != ".sqlite") continue;
    std::string stem = p.stem().string();
    if (validAlias(stem)) names.push_back(stem);
  }
  return names;
}

}  // namespace

fs::path Catalog::createAlias(const fs::path& dataDir, const std::string& alias) {
  if (!validAlias(alias))
    throw EngineError(qxproto::err::kUnknownAlias,
                      "Invalid alias name '" + alias + "': use 1 to 64 of A-Z, a-z, 0-9 and _.");
  detail::CatalogState state(dataDir);
  if (auto existing = state.findAlias(alias))
    throw EngineError(qxproto::err::kUnknownAlias, "Alias '" + *existing + "' exists already.");
  fs::create_directories(dataDir / "db");
  const fs::path file = state.aliasFile(alias);
  store::Connection conn(file, /*create=*/true);
  return file;
}

namespace {

// Data directories made before shared tables had files of their own keep them in the alias file,
// where no statement looks any more. Each such table is copied into its own file and then
// dropped from the alias file, in two commits, one per file: a crash between them leaves the
// table in both, and the next start finds the copy made and only drops the old one.
void moveTablesIntoOwnFiles(const detail::CatalogState& state, const std::string& alias) {
  store::Connection conn(state.aliasFile(alias), /*create=*/false);
  std::vector<std::pair<std::string, std::string>> tables;  // name, CREATE statement
  {
    store::Statement st(conn.handle(),
                        "SELECT name, sql FROM main.sqlite_schema WHERE type = 'table' AND "
                        "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
      const auto* sql = sqlite3_column_text(st.get(), 1);
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)),
                          sql ? reinterpret_cast<const char*>(sql) : "");
    }
  }
  // SQLite stores a CREATE TABLE with its first keywords in this form and without a schema name.
  constexpr std::string_view kCreate = "CREATE TABLE ";
  for (const auto& [name, sql] : tables) {
    if (!sql.starts_with(kCreate))
      throw EngineError(qxproto::err::kInternal, "Cannot move table '" + name + "' of alias '" +
                                                     alias + "' to its own file.");
    fs::path file = state.tablesDir(alias) / tablefile::fileName(name);
    fs::create_directories(file.parent_path());
    { store::Connection made(file, /*create=*/true); }
    store::attach(conn, file, tablefile::schema(name), name);
    const std::string schema = store::quoteIdent(tablefile::schema(name));
    bool copied = false;
    {
      store::Statement st(conn.handle(), "SELECT 1 FROM " + schema +
                                             ".sqlite_schema WHERE type = 'table' AND name = ?1");
      sqlite3_bind_text(st.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
      copied = sqlite3_step(st.get()) == SQLITE_ROW;
    }
    const std::string oldTable = "main." + store::quoteIdent(name);
    if (!copied) {
      conn.exec("BEGIN");
      conn.exec(("CREATE TABLE " + schema + "." + sql.substr(kCreate.size())).c_str());
      conn.exec(
          ("INSERT INTO " + schema + "." + store::quoteIdent(name) + " SELECT * FROM " + oldTable)
              .c_str());
      conn.exec("COMMIT");
    }
    conn.exec(("DROP TABLE " + oldTable).c_str());
    conn.exec(("DETACH DATABASE " + schema).c_str());
  }
}

// True unless the file is a database that holds no table. One that cannot be read counts as
// holding one: it is never removed on a guess.
bool holdsATable(const fs::path& file) {
  try {
    store::Connection conn(file, /*create=*/false);
    store::Statement st(conn.handle(),
                        "SELECT 1 FROM main.sqlite_schema WHERE type = 'table' AND "
                        "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    int rc = sqlite3_step(st.get());
    return rc != SQLITE_DONE;
  } catch (const EngineError&) {
    return true;
  }
}

// A dropped table's file is removed once no session uses it. What a crash kept from going
// (a file whose drop committed, one whose CREATE never did) holds no table, and the logs of a
// file whose removal was cut short sit beside no file: both go at the next start, as do the
// files that servers before removal on drop left behind. Only file names this server makes
// are looked at.
void removeOrphans(const detail::CatalogState& state, const std::string& alias) {
  std::vector<fs::path> files, logs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state.tablesDir(alias), ec)) {
    const std::string name = entry.path().filename().string();
    if (tablefile::tableOf(name)) {
      files.push_back(entry.path());
      continue;
    }
    for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
      if (name.ends_with(suffix) && tablefile::tableOf(name.substr(0, name.size() - suffix.size())))
        logs.push_back(entry.path());
    }
  }
  for (const auto& file : files)
    if (!holdsATable(file)) TableFileUsers::removeFiles(file);
  for (const auto& log : logs) {
    const std::string path = log.string();
    // A -shm file is never read (the WAL index lives in memory): servers before that left them.
    if (path.ends_with("-shm") || !fs::exists(path.substr(0, path.rfind('-')), ec))
      fs::remove(log, ec);
  }
}

}  // namespace

Catalog::Catalog(fs::path dataDir)
    : state_(std::make_unique<detail::CatalogState>(std::move(dataDir))) {
  state_->dirLock = std::make_unique<store::DataDirLock>(state_->dataDir);
  for (const auto& alias : listAliases(state_->dataDir)) {
    moveTablesIntoOwnFiles(*state_, alias);
    removeOrphans(*state_, alias);
  }
}
Catalog::~Catalog() = default;

std::vector<std::string> Catalog::aliasNames() const {
  auto names = listAliases(state_->dataDir);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    std::string la = text::lower(a), lb = text::lower(b);
    return la != lb ? la < lb : a < b;
  });
  return names;
}

std::optional<std::string> detail::CatalogState::findAlias(const std::string& alias) const {
  if (!validAlias(alias)) return std::nullopt;
  std::string want = text::lower(alias);
  std::optional<std::string> found;
  for (const auto& name : listAliases(dataDir)) {
    if (name == alias) return name;  // an exact match wins over a case-insensitive one
    if (!found && text::lower(name) == want) found = name;
  }
  return found;
}

}  // namespace qxdb

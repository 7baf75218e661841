// The floor of the "Disk Write" script's work on this machine: SQLite alone, with what qxdb asks
// of it, and nothing else. K sessions on K threads, each with its own connection and its own
// file (as qxdb gives every table a file), are released together; each inserts the script's rows
// one autocommitted statement at a time through one prepared statement: first into a temporary
// table, then into a new table in its file (WAL, synchronous=NORMAL, 1 KB pages, a checkpoint
// every 10000 pages, exclusive locking: no other connection, so no shared WAL index). As in
// qxdb, the first 8 sessions keep their temporary table in memory and the others in a temp file
// past a 1 MB cache. Prints the wall time from the release to the end of the last session.
// Usage: disk_write_floor DIR SESSIONS ROWS   ->  "seconds=S"
#include <sqlite3.h>

#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::fprintf(stderr, "disk_write_floor: %s: %s\n", sql.c_str(), msg ? msg : "?");
    std::exit(1);
  }
}

// One statement, stepped `rows` times, each step its own transaction.
void insertRows(sqlite3* db, const std::string& sql, int rows) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
    exec(db, sql);  // reports the error and exits
  for (int i = 0; i < rows; ++i) {
    if (sqlite3_step(st) != SQLITE_DONE) exec(db, sql);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

constexpr const char* kColumns =
    " (customerID INTEGER NOT NULL PRIMARY KEY, companyName VARCHAR(40), address1 VARCHAR(30),"
    " address2 VARCHAR(30), city VARCHAR(20), postalCode VARCHAR(15), country VARCHAR(20))";
constexpr const char* kValues =
    " (companyName,address1,address2,city,postalCode,country) VALUES ('TEST NAME', "
    "'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY')";

void session(const std::filesystem::path& file, int index, int rows, std::barrier<>& start) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(file.string() + suffix, ec);
  start.arrive_and_wait();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "disk_write_floor: cannot open %s\n", file.c_str());
    std::exit(1);
  }
  exec(db, "PRAGMA page_size=1024");
  exec(db, "PRAGMA locking_mode=EXCLUSIVE");
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=NORMAL");
  exec(db, "PRAGMA wal_autocheckpoint=10000");
  exec(db, index < 8 ? "PRAGMA temp_store=MEMORY" : "PRAGMA temp_store=FILE");
  exec(db, "PRAGMA temp.cache_size=-1000");
  exec(db, "PRAGMA temp.journal_mode=MEMORY");
  exec(db, std::string("CREATE TEMP TABLE speedtest_temp") + kColumns);
  insertRows(db, std::string("INSERT INTO speedtest_temp") + kValues, rows);
  exec(db, std::string("CREATE TABLE speedtest") + kColumns);
  insertRows(db, std::string("INSERT INTO speedtest") + kValues, rows);
  sqlite3_close_v2(db);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR SESSIONS ROWS\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int sessions = std::atoi(argv[2]), rows = std::atoi(argv[3]);
  if (sessions < 1 || rows < 1) return 2;
  std::barrier<> start(sessions + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i)
    threads.emplace_back(session, dir / ("floor" + std::to_string(i) + ".sqlite"), i, rows,
                         std::ref(start));
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("seconds=%.3f\n", seconds);
  return 0;
}

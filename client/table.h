// Table: one table of a database held open (stands for the platform's table component).
// Used by one thread at a time, the thread of its database.
#pragma once

#include <cstdint>
#include <string>

namespace qxclient {

class Database;

class Table {
 public:
  Table() = default;
  ~Table();  // closes the table when open (errors ignored)
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void setDatabase(Database* db);  // throws DatabaseError while open
  Database* database() const { return database_; }
  void setTableName(std::string name);  // throws DatabaseError while open
  const std::string& tableName() const { return tableName_; }
  // false (default): shared open; true: no other session may open the table. Refused while open.
  void setExclusive(bool on);
  bool exclusive() const { return exclusive_; }

  void open();   // opens the database too if needed; throws DatabaseError
  void close();  // no effect when not open
  bool active() const { return open_; }

 private:
  Database* database_ = nullptr;
  std::string tableName_;
  bool exclusive_ = false;
  bool open_ = false;
  std::uint32_t handle_ = 0;
};

}  // namespace qxclient

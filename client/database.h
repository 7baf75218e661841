// Database: one database alias opened in a session (stands for the platform's database
// component). Used by one thread at a time, the thread that uses its session.
#pragma once

#include <cstdint>
#include <string>

namespace qxclient {

class Session;

class Database {
 public:
  Database() = default;
  ~Database();  // closes the database on the server when open (errors ignored)
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void setSession(Session* session);  // throws DatabaseError while active and different
  Session* session() const { return session_; }

  // Surrounding blanks are trimmed. Throws DatabaseError while active and different.
  void setAliasName(std::string alias);
  const std::string& aliasName() const { return aliasName_; }

  // true opens the alias in the session (unknown alias, inactive session: DatabaseError).
  // The first statement, transaction or table opens it implicitly as well.
  // false closes it, rolling back an open transaction on the server.
  void setActive(bool on);
  bool active() const { return open_; }

  // Drops a table; a table that does not exist (10024) is no error, every other failure raises.
  // `password` is the table's password; our server has none and ignores it.
  void deleteTable(const std::string& name, const std::string& password = {});

  void startTransaction();  // throws DatabaseError when one is already running
  void commit();
  void rollback();
  bool inTransaction() const { return inTransaction_; }

  // Opens the database if needed and returns its server handle (for Query and Table).
  std::uint32_t ensureOpen();

 private:
  Session* session_ = nullptr;
  std::string aliasName_;
  bool open_ = false;
  std::uint32_t handle_ = 0;
  const void* openedOn_ = nullptr;  // the connection handle_ belongs to
  bool inTransaction_ = false;
};

}  // namespace qxclient

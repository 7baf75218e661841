// A scripted in-memory stand-in for the TCP connection, installed through
// Transport::setConnectionFactory(). One FakeBackend plays the server for every connection a
// test opens; tests read its counters and change its behaviour. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/database_error.h"
#include "client/transport.h"
#include "protocol/error_codes.h"

namespace qxclient::testing {

// Connections share this object through a shared_ptr, so its counters can still be read after they
// have closed.
struct FakeBackend {
  std::mutex mu;
  std::condition_variable cv;
  // Behaviour and counters below are protected by mu.
  std::string password = "secret";
  std::vector<std::string> aliases{"Bench", "Archive"};
  std::set<std::string> tables;
  // The key is the whole statement and is compared exactly, so a test can use a short word such as
  // "EMPTY" as its SQL.
  std::map<std::string, qxproto::ResultSet> results;            // by SQL text
  std::map<std::string, std::pair<int, std::string>> failures;  // by SQL text: code, message
  bool refuseConnections = false;
  bool endTransactionOnFailure = false;  // a failed statement ends the transaction server-side
  int connectionsOpened = 0;
  int loginAttempts = 0;
  int openSessions = 0;          // logged in and not closed
  std::vector<std::string> log;  // requests in arrival order, e.g. "execute:SELECT 1"

  // Takes mu itself, and the mutex is not recursive: a caller must not hold mu here, which is why
  // the methods below call it before they lock.
  void record(const std::string& what) {
    std::lock_guard l(mu);
    log.push_back(what);
  }
};

class FakeConnection : public Connection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeBackend> b) : b_(std::move(b)) {}
  // close() acts once, so a connection closed earlier is not subtracted from openSessions a second
  // time.
  ~FakeConnection() override { close(); }

  void login(const std::string&, const std::string& password, LoginCache*) override {
    std::lock_guard l(b_->mu);
    // Counted before the password is checked, so refused logins show up here but not in
    // openSessions.
    ++b_->loginAttempts;
    if (password != b_->password) {
      throw DatabaseError(qxproto::err::kInvalidUserPassword, "Invalid user name or password.");
    }
    loggedIn_ = true;
    ++b_->openSessions;
  }
  std::vector<std::string> aliasNames() override {
    std::lock_guard l(b_->mu);
    return b_->aliases;
  }
  std::uint32_t openDatabase(const std::string& alias) override {
    check();
    std::lock_guard l(b_->mu);
    for (const auto& a : b_->aliases) {
      // Database and table handles come from one counter that is raised before use: a database
      // opened first gets 1 and a table after it gets 2.
      if (a == alias) return ++nextHandle_;
    }
    throw DatabaseError(qxproto::err::kUnknownAlias, "Alias '" + alias + "' does not exist.");
  }
  void closeDatabase(std::uint32_t) override { check(); }
  void dropTable(std::uint32_t, const std::string& table) override {
    check();
    b_->record("drop:" + table);
    std::lock_guard l(b_->mu);
    // This name fails whether or not it is in tables, which gives tests an error other than a
    // missing table.
    if (table == "InUse") throw DatabaseError(10228, "Table is in use.");
    if (b_->tables.erase(table) == 0)
      throw DatabaseError(qxproto::err::kNoSuchTable, "Table does not exist.");
  }
  void startTransaction(std::uint32_t) override {
    check();
    b_->record("start");
    if (inTransaction_)
      throw DatabaseError(qxproto::err::kSqlTransaction, "Transaction already active.");
    inTransaction_ = true;
  }
  void commit(std::uint32_t) override { endTransaction("commit"); }
  void rollback(std::uint32_t) override { endTransaction("rollback"); }
  qxproto::ResultSet execute(std::uint32_t, const std::string& sql, std::uint32_t) override {
    check();
    b_->record("execute:" + sql);
    std::lock_guard l(b_->mu);
    // A scripted failure wins over a result for the same text. A statement with neither gives an
    // empty result set, not an error.
    auto f = b_->failures.find(sql);
    if (f != b_->failures.end()) {
      // Must come before the throw: the client then sees the failure while the server side has no
      // transaction left, so a later commit or rollback request raises kSqlTransaction.
      if (b_->endTransactionOnFailure) inTransaction_ = false;
      throw DatabaseError(f->second.first, f->second.second);
    }
    auto r = b_->results.find(sql);
    return r == b_->results.end() ? qxproto::ResultSet{} : r->second;
  }
  std::uint32_t openTable(std::uint32_t, const std::string& table, bool) override {
    check();
    b_->record("open:" + table);
    return ++nextHandle_;
  }
  void closeTable(std::uint32_t) override { check(); }
  void closeInactive() override {
    check();
    b_->record("closeInactive");
  }
  void close() override {
    std::lock_guard l(b_->mu);
    if (!open_) return;
    open_ = false;
    // A connection whose login was refused was not counted, so it must not be subtracted.
    if (loggedIn_) --b_->openSessions;
  }
  bool isOpen() const override {
    std::lock_guard l(b_->mu);
    return open_;
  }

 private:
  // Releases mu on return, so the caller can go on to record() or take the lock itself.
  void check() {
    std::lock_guard l(b_->mu);
    if (!open_) throw DatabaseError(qxproto::err::kLostConnection, "The connection was closed.");
  }
  void endTransaction(const char* what) {
    check();
    // Logged before the transaction is checked, so the log also shows requests that are then
    // refused.
    b_->record(what);
    if (!inTransaction_)
      throw DatabaseError(qxproto::err::kSqlTransaction, "No transaction is active.");
    inTransaction_ = false;
  }

  std::shared_ptr<FakeBackend> b_;
  bool open_ = true;
  bool loggedIn_ = false;
  // Kept per connection, as are the handles, so a new connection starts without a transaction.
  bool inTransaction_ = false;
  std::uint32_t nextHandle_ = 0;
};

// Makes `transport` open fake connections served by `backend`.
inline void useFakeBackend(Transport& transport, std::shared_ptr<FakeBackend> backend) {
  // The factory holds its own reference to the backend, so the backend lives at least as long as
  // the factory that uses it.
  transport.setConnectionFactory([backend](
                                     const ConnectionSettings&) -> std::shared_ptr<Connection> {
    {
      std::lock_guard l(backend->mu);
      // Counts attempts: a connection refused just below is included as well.
      ++backend->connectionsOpened;
      if (backend->refuseConnections) {
        throw DatabaseError(qxproto::err::kLostConnection, "Unable to connect: Connection refused");
      }
    }
    return std::make_shared<FakeConnection>(backend);
  });
}

}  // namespace qxclient::testing

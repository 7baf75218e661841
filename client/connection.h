// Connection: the interface every server family implements (families/): one connection to a
// server carrying one logged-in session; the blocking request calls of Session, Database, Query
// and Table, and of qxsql, which needs no more. Made by a family's ServerFamily::openConnection.
// One thread issues requests at a time; close() and the transport may act on it from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/tcp_keepalive.h"
#include "client/tls.h"
#include "protocol/messages.h"
#include "protocol/value.h"

namespace qxclient {

class Connection;
class LoginCache;

struct ConnectionSettings {
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t timeoutMs = 0;         // connect and handshake
  std::uint32_t heartbeatMs = 0;       // keep-alive ping period
  std::uint32_t lostConnectionMs = 0;  // silence while awaiting a reply
  bool overlapped = false;             // net-idle hook used by waits
  TlsSettings tls;                     // every server connection the family opens
  std::shared_ptr<TlsTally> tlsTally;  // told each server connection's TLS state; may be null
  // TCP keep-alives end every server connection of the family this soon after its host vanished
  // (client/tcp_keepalive.h); 0: none.
  std::uint32_t deadHostMs = kDeadHostMs;
  // A family that connects before it returns the connection tells it here first, so that a
  // close() from another thread can end the connect (the transport's abandonConnections). May be
  // empty; called on the opening thread, during the opening only; may throw, and the opening then
  // fails with what it threw.
  std::function<void(const std::shared_ptr<Connection>&)> opening;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Requests: each blocks until its reply and raises the server's error as DatabaseError; a
  // lost connection fails with err::kLostConnection.
  virtual void login(const std::string& user, const std::string& password, LoginCache* cache) = 0;
  virtual std::vector<std::string> aliasNames() = 0;
  virtual std::uint32_t openDatabase(const std::string& alias) = 0;
  virtual void closeDatabase(std::uint32_t db) = 0;
  virtual void dropTable(std::uint32_t db, const std::string& table) = 0;
  virtual void startTransaction(std::uint32_t db) = 0;
  virtual void commit(std::uint32_t db) = 0;
  virtual void rollback(std::uint32_t db) = 0;
  virtual qxproto::ResultSet execute(std::uint32_t db, const std::string& sql,
                                     std::uint32_t timeoutMs) = 0;
  // Encodes the request of a later execute() with the same arguments ahead of time, so that
  // the execution itself only sends. Local work only, nothing goes to the server; a connection
  // may ignore it.
  virtual void prepareExecute(std::uint32_t /*db*/, const std::string& /*sql*/,
                              std::uint32_t /*timeoutMs*/) {}
  virtual std::uint32_t openTable(std::uint32_t db, const std::string& table, bool exclusive) = 0;
  virtual void closeTable(std::uint32_t table) = 0;
  virtual void closeInactive() = 0;

  // Names the session for the server's monitoring (the time breakdown finds the workers by it):
  // for example its label in readTimes(), or the application name of each database connection
  // opened from now on. A connection with nothing to name ignores it.
  virtual void setLabel(const std::string& /*label*/) {}
  // A server that accounts its sessions' time: where this session's requests (every = false),
  // or every session's, spent it (protocol/messages.h, SessionTimes). A server that keeps no
  // such accounts (the default): DatabaseError qxclient::err::kInvalidState.
  virtual std::vector<qxproto::SessionTimes> readTimes(bool every);
  // The server's own name and version as it announced itself when the connection was made
  // ("qxdb 1.0.0.20"): kept with a run. Empty before, or when it said none.
  virtual std::string serverVersion() const { return {}; }

  // Closes the socket; pending and later requests fail with a lost connection. Thread-safe.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
};

}  // namespace qxclient

// Session, SessionPool and PooledSession: logged-in server sessions, one TCP connection each
// (stand for the platform's session, session pool and pooled session). A Session is used by one
// thread at a time; SessionPool::acquireSession() is safe from any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qxclient {

class Connection;
class LoginCache;
class RemoteServerEngine;

// The application's beep, called once for each login refused with a wrong user name or
// password while BeepOnLoginError is on. Default: no sound. Thread-safe.
void setBeepHook(std::function<void()> hook);

class Session {
 public:
  Session();
  ~Session();  // logs out by closing its connection
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void setServerEngine(RemoteServerEngine* engine);  // throws DatabaseError while active
  RemoteServerEngine* serverEngine() const { return engine_; }

  // Both throw DatabaseError while active when the value differs from the one held.
  void setUserName(std::string name);
  const std::string& userName() const { return userName_; }
  void setPassword(std::string password);

  // true: switches on the engine (and so the transport), opens a connection and logs in.
  // A refused login fails with DatabaseError 10036 at once: one beep (see setBeepHook), no
  // retry, no prompt; the session stays inactive. false: closes the connection; no-op when off.
  void setActive(bool on);
  bool active() const { return connection_ != nullptr; }
  // Active and its connection not lost.
  bool connected() const;

  // Clears `out`, then appends every alias of the server once, in the server's order.
  void getAliasNames(std::vector<std::string>& out);

  void setBeepOnLoginError(bool on) { beepOnLoginError_ = on; }
  bool beepOnLoginError() const { return beepOnLoginError_; }

  // Let the server release what it caches for databases and tables that are no longer open.
  void closeInactiveFolders();
  void closeInactiveTables();

  // The logged-in connection, for Database, Query and Table. Throws DatabaseError when inactive.
  Connection& connection();
  // The same connection, shared: for a caller that must close it from another thread (a run
  // abandoning a stalled server's requests) even after the session has let it go. Null when
  // inactive.
  std::shared_ptr<Connection> sharedConnection() const { return connection_; }

  // Shares a salted-password cache (the pool's) so that many logins skip the key derivation.
  void setLoginCache(std::shared_ptr<LoginCache> cache) { loginCache_ = std::move(cache); }

 private:
  RemoteServerEngine* engine_ = nullptr;
  std::string userName_;
  std::string password_;
  bool beepOnLoginError_ = true;
  std::shared_ptr<LoginCache> loginCache_;
  std::shared_ptr<Connection> connection_;
};

namespace detail {
struct PoolState;
}

// A session lent by a SessionPool. Owned by the pool: never delete it, call release().
class PooledSession {
 public:
  Session& session() { return session_; }
  // Returns the session to the pool; the pointer must not be used afterwards.
  void release();

 private:
  friend struct detail::PoolState;
  PooledSession() = default;
  Session session_;
  std::shared_ptr<detail::PoolState> pool_;
};

class SessionPool {
 public:
  SessionPool();
  // Closes the idle sessions. Sessions still lent out stay valid and are closed when released.
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  void setServerEngine(RemoteServerEngine* engine);  // throws DatabaseError while active
  // Both throw DatabaseError while active.
  void setUserName(std::string name);
  void setPassword(std::string password);

  // true opens no session yet; false closes the idle sessions (lent ones close on release).
  void setActive(bool on);
  bool active() const;

  // Lends a logged-in session: an idle one, or a new one that logs in now with the pool's user
  // name and password. Thread-safe. Throws DatabaseError (pool inactive, login or network).
  PooledSession* acquireSession();

  // Sessions currently lent out / kept idle (for diagnostics and tests).
  std::size_t lentCount() const;
  std::size_t idleCount() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace qxclient

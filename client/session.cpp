/*
 * Logs a user in over the server engine's transport and keeps the resulting connection for the
 * session's requests. setActive(true) starts the engine, opens a connection, logs in and only then
 * stores the connection, so a failed login leaves none behind. The engine, user name and password
 * can be changed only while the session is inactive. The beep hook is shared by all sessions of
 * the process and guarded by its own mutex.
 */
#include "client/session.h"

#include <algorithm>

#include "client/client_errors.h"
#include "client/connection.h"
#include "client/database_error.h"
#include "client/login_cache.h"
#include "client/remote_server_engine.h"
#include "client/transport.h"
#include "protocol/error_codes.h"
#include "sync/mutex.h"

namespace qxclient {
namespace {

qxsync::Mutex& beepMu() {
  static auto* m = new qxsync::Mutex;  // never destroyed: a late login may still beep
  return *m;
}
std::function<void()>& beepHook() REQUIRES(beepMu()) {
  static auto* h = new std::function<void()>;
  return *h;
}

void beep() {
  // Copied under the lock and called outside it, so a hook may itself call setBeepHook() without
  // deadlock, and a slow one does not block other threads.
  std::function<void()> hook;
  {
    qxsync::MutexLock l(beepMu());
    hook = beepHook();
  }
  if (hook) hook();
}

}  // namespace

void setBeepHook(std::function<void()> hook) {
  qxsync::MutexLock l(beepMu());
  beepHook() = std::move(hook);
}

Session::Session() = default;

Session::~Session() {
  if (connection_) connection_->close();
}

void Session::setServerEngine(RemoteServerEngine* engine) {
  // Setting the current value again is accepted even on an active session; the two setters below
  // do the same.
  if (engine == engine_) return;
  if (active()) {
    throw DatabaseError(err::kInvalidState,
                        "Cannot change the server engine of an active session.");
  }
  engine_ = engine;
}

void Session::setUserName(std::string name) {
  if (name == userName_) return;
  if (active()) {
    throw DatabaseError(err::kInvalidState, "Cannot change the user name of an active session.");
  }
  userName_ = std::move(name);
}

void Session::setPassword(std::string password) {
  if (password == password_) return;
  if (active()) {
    throw DatabaseError(err::kInvalidState, "Cannot change the password of an active session.");
  }
  password_ = std::move(password);
}

void Session::setActive(bool on) {
  if (on == active()) return;
  if (!on) {
    // The member is emptied before close(), so the session no longer holds the connection even if
    // close() throws.
    auto c = std::move(connection_);
    c->close();
    return;
  }
  if (!engine_) throw DatabaseError(err::kInvalidState, "The session has no server engine.");
  engine_->setActive(true);  // (re)starts the transport too, should it have been switched off
  auto c = engine_->transport()->openConnection();
  try {
    c->login(userName_, password_, loginCache_.get());
  } catch (const DatabaseError& e) {
    c->close();
    // Only a refused user name or password beeps; other login failures are just passed on.
    if (e.errorCode() == qxproto::err::kInvalidUserPassword && beepOnLoginError_) beep();
    throw;
  } catch (...) {
    c->close();
    throw;
  }
  connection_ = std::move(c);
}

bool Session::connected() const {
  // Asks the connection itself, so it can turn false while the session still holds a connection
  // that was lost.
  return connection_ && connection_->isOpen();
}

Connection& Session::connection() {
  if (!connection_) throw DatabaseError(err::kInvalidState, "The session is not active.");
  return *connection_;
}

void Session::getAliasNames(std::vector<std::string>& out) {
  // Fetched before `out` is cleared, so a failed request leaves the caller's list untouched.
  std::vector<std::string> names = connection().aliasNames();
  out.clear();
  for (auto& n : names) {
    // Keeps the first occurrence and the order: A, B, A becomes A, B.
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  }
}

void Session::closeInactiveFolders() {
  connection().closeInactive();
}
void Session::closeInactiveTables() {
  connection().closeInactive();
}

}  // namespace qxclient

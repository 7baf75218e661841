// The pool keeps its state in a shared object that every lent session points to, so that a
// session released after the pool is gone (a worker outliving the window) is simply closed.
#include <algorithm>

#include "client/client_errors.h"
#include "client/database_error.h"
#include "client/login_cache.h"
#include "client/session.h"
#include "sync/mutex.h"

namespace qxclient {
namespace detail {

// Shared by the pool and by every session it made. An idle session holds a pool_ reference back to
// this object, so a filled idle list keeps the state alive; setActive(false) deletes those
// sessions and so breaks the cycle.
struct PoolState : std::enable_shared_from_this<PoolState> {
  qxsync::Mutex mu;
  RemoteServerEngine* engine GUARDED_BY(mu) = nullptr;
  std::string userName GUARDED_BY(mu);
  std::string password GUARDED_BY(mu);
  bool active GUARDED_BY(mu) = false;
  std::vector<PooledSession*> idle GUARDED_BY(mu);
  std::size_t lent GUARDED_BY(mu) = 0;

  const std::shared_ptr<LoginCache> cache = std::make_shared<LoginCache>();

  PooledSession* acquire() {
    std::unique_ptr<PooledSession> fresh;
    {
      qxsync::MutexLock l(mu);
      if (!active) throw DatabaseError(err::kInvalidState, "The session pool is not active.");
      // Takes the session returned last and drops those whose connection was lost. With idle
      // holding A then B and B lost, B is deleted and A is lent without a new login.
      while (!idle.empty()) {
        PooledSession* p = idle.back();
        idle.pop_back();
        if (p->session_.connected()) {
          ++lent;
          return p;
        }
        delete p;
      }
      // Plain new, because the constructor is private and open only to this friend. The settings
      // are copied while mu is held, so a concurrent change cannot mix two sets.
      fresh.reset(new PooledSession);
      fresh->pool_ = shared_from_this();
      fresh->session_.setServerEngine(engine);
      fresh->session_.setUserName(userName);
      fresh->session_.setPassword(password);
      fresh->session_.setLoginCache(cache);
    }
    fresh->session_.setActive(true);  // logs in outside the lock: logins run side by side
    qxsync::MutexLock l(mu);
    // Counted only after the login succeeded: when setActive throws, fresh deletes the session and
    // lent stays right. If the pool was switched off meanwhile, the session is still lent and
    // release() closes it.
    ++lent;
    return fresh.release();
  }

  void release(PooledSession* p) {
    {
      qxsync::MutexLock l(mu);
      --lent;
      if (active && p->session_.connected()) {
        idle.push_back(p);
        return;
      }
    }
    // Reached when the pool is off or the connection is lost. The delete also drops the session's
    // reference to this state, which the copy held in PooledSession::release() outlives.
    delete p;
  }

  void setActive(bool on) {
    std::vector<PooledSession*> closing;
    {
      qxsync::MutexLock l(mu);
      active = on;
      // Only the swap needs the lock; the sessions are closed after it, so other threads need not
      // wait for that.
      if (!on) closing.swap(idle);
    }
    for (auto* p : closing) delete p;
  }
};

}  // namespace detail

void PooledSession::release() {
  auto pool = pool_;  // keeps the state alive while it may delete this
  pool->release(this);
}

SessionPool::SessionPool() : state_(std::make_shared<detail::PoolState>()) {}

SessionPool::~SessionPool() {
  state_->setActive(false);
}

void SessionPool::setServerEngine(RemoteServerEngine* engine) {
  qxsync::MutexLock l(state_->mu);
  // The engine already held is accepted even while active, unlike the user name and password
  // below.
  if (engine == state_->engine) return;
  if (state_->active) {
    throw DatabaseError(err::kInvalidState, "Cannot change the server engine of an active pool.");
  }
  state_->engine = engine;
}

void SessionPool::setUserName(std::string name) {
  qxsync::MutexLock l(state_->mu);
  if (state_->active) {
    throw DatabaseError(err::kInvalidState, "Cannot change the user name of an active pool.");
  }
  // Cached login data belongs to the old name, so a real change discards it; setting the same name
  // keeps it.
  if (name != state_->userName) state_->cache->clear();
  state_->userName = std::move(name);
}

void SessionPool::setPassword(std::string password) {
  qxsync::MutexLock l(state_->mu);
  if (state_->active) {
    throw DatabaseError(err::kInvalidState, "Cannot change the password of an active pool.");
  }
  if (password != state_->password) state_->cache->clear();
  state_->password = std::move(password);
}

void SessionPool::setActive(bool on) {
  state_->setActive(on);
}

bool SessionPool::active() const {
  qxsync::MutexLock l(state_->mu);
  return state_->active;
}

PooledSession* SessionPool::acquireSession() {
  return state_->acquire();
}

std::size_t SessionPool::lentCount() const {
  qxsync::MutexLock l(state_->mu);
  return state_->lent;
}
std::size_t SessionPool::idleCount() const {
  qxsync::MutexLock l(state_->mu);
  return state_->idle.size();
}

}  // namespace qxclient

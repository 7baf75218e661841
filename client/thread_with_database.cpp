// The worker thread runs detached: nothing ever joins it, so a worker that is never released
// (an aborted run) cannot hold up the process at exit. Its creator and its waiters meet it only
// through the shared ThreadState.
#include "client/thread_with_database.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "client/client_errors.h"
#include "client/database.h"
#include "client/database_error.h"
#include "client/session.h"
#include "sync/mutex.h"

namespace qxclient {
namespace {

// Priorities shift the nice value the thread inherited from its creator, as the platform's
// priorities are relative to the process; raising needs privileges and may be refused.
void applyPriority(ThreadPriority p) {
  int shift = 0;
  switch (p) {
    case ThreadPriority::kIdle:
      shift = 19;
      break;
    case ThreadPriority::kLowest:
      shift = 10;
      break;
    case ThreadPriority::kLower:
      shift = 5;
      break;
    case ThreadPriority::kNormal:
      return;
    case ThreadPriority::kHigher:
      shift = -5;
      break;
    case ThreadPriority::kHighest:
      shift = -10;
      break;
  }
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int inherited = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::clamp(inherited + shift, -20, 19));  // best effort
}

}  // namespace

bool ThreadHandle::ended() const {
  if (!state_) return false;
  qxsync::MutexLock l(state_->mu);
  return state_->ended;
}

void ThreadHandle::wait() const {
  if (!state_) return;
  qxsync::UniqueLock l(state_->mu);
  state_->cv.wait(l.native(), [&]() REQUIRES(state_->mu) { return state_->ended; });
}

bool ThreadHandle::waitForAll(const std::vector<ThreadHandle>& handles) {
  bool ok = true;
  for (const auto& h : handles) {
    if (!h.valid()) {
      ok = false;
      continue;
    }
    h.wait();
  }
  return ok;
}

ThreadWithDatabase::ThreadWithDatabase(ThreadPriority priority, SessionPool& pool,
                                       std::string alias)
    : priority_(priority),
      pool_(pool),
      alias_(std::move(alias)),
      state_(std::make_shared<detail::ThreadState>()) {}

ThreadWithDatabase::~ThreadWithDatabase() {
  releaseResources();
}

Database& ThreadWithDatabase::database() {
  if (!database_) throw DatabaseError(err::kInvalidState, "The thread has no database.");
  return *database_;
}

Session& ThreadWithDatabase::session() {
  if (!pooled_) throw DatabaseError(err::kInvalidState, "The thread has no session.");
  return pooled_->session();
}

void ThreadWithDatabase::startAndWaitForInit(const std::function<void()>& prepare) {
  // A local copy: once the exit permission is out, the thread may free `this` at any moment.
  const std::shared_ptr<detail::ThreadState> state = state_;
  try {
    std::thread([this] { run(); }).detach();
  } catch (...) {
    delete this;
    throw;
  }
  std::exception_ptr failure;
  {
    qxsync::UniqueLock l(state->mu);
    state->cv.wait(l.native(), [&]() REQUIRES(state->mu) { return state->initDone; });
    failure = std::move(state->initError);  // taken: the creator alone owns it now
  }
  if (failure) {
    delete this;  // the thread no longer touches the object once it reported its failure
    std::rethrow_exception(failure);
  }
  if (prepare) {
    try {
      prepare();
    } catch (...) {
      // The thread runs on regardless; it still needs its permission to end.
      grantExit(*state);
      throw;
    }
  }
  grantExit(*state);
}

void ThreadWithDatabase::grantExit(detail::ThreadState& state) {
  {
    qxsync::MutexLock l(state.mu);
    state.exitAllowed = true;
  }
  state.cv.notify_all();
}

void ThreadWithDatabase::run() {
  const std::shared_ptr<detail::ThreadState> state = state_;  // outlives `this`
  applyPriority(priority_);
  std::exception_ptr failure;
  try {
    doBeforeExecute();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    terminated_.store(true);
    releaseResources();
    {
      // Handed over, not shared: from here on only the creator refers to the exception.
      qxsync::MutexLock l(state->mu);
      state->initError = std::move(failure);
      state->initDone = true;
      state->ended = true;
    }
    state->cv.notify_all();
    return;
  }
  {
    qxsync::MutexLock l(state->mu);
    state->initDone = true;
  }
  state->cv.notify_all();

  try {
    innerExecute();
  } catch (...) {
    // A worker reports its own failures; one that escapes still leads to the after-step.
  }
  try {
    doAfterExecute();
  } catch (...) {
    // Swallowed by contract: the thread still ends normally.
  }
  // Covers an override that skipped the base step: never end before the creator let us, and
  // never keep a pooled session.
  waitForExitPermission();
  releaseResources();
  try {
    doTerminate();
  } catch (...) {
    // A termination notification cannot stop the thread from ending.
  }
  delete this;
  {
    qxsync::MutexLock l(state->mu);
    state->ended = true;
  }
  state->cv.notify_all();
}

void ThreadWithDatabase::waitForExitPermission() {
  qxsync::UniqueLock l(state_->mu);
  state_->cv.wait(l.native(), [&]() REQUIRES(state_->mu) { return state_->exitAllowed; });
}

void ThreadWithDatabase::releaseResources() noexcept {
  database_.reset();  // closes it on the server, errors ignored
  if (pooled_) {
    PooledSession* p = pooled_;
    pooled_ = nullptr;
    try {
      p->release();
    } catch (...) {
      // Returning a session cannot fail in a way the thread could act on.
    }
  }
}

void ThreadWithDatabase::doBeforeExecute() {
  pooled_ = pool_.acquireSession();
  database_ = std::make_unique<Database>();
  database_->setSession(&pooled_->session());
  database_->setAliasName(alias_);
}

void ThreadWithDatabase::doAfterExecute() {
  database_.reset();
  waitForExitPermission();
  if (pooled_) {
    PooledSession* p = pooled_;
    pooled_ = nullptr;
    p->release();
  }
}

void ThreadWithDatabase::doTerminate() {}

}  // namespace qxclient

// The stall watch's two threads. The asker may block in the server for as long as the server is
// silent, so the silence is measured by the other thread; the asker's connection is the only
// thing that the watch closes to make it let go, and its opening is bounded by the time-out.
#include "loadtest/stall_watch.h"

#include <algorithm>
#include <exception>

#include "client/connection.h"

namespace qxloadtest {

namespace {

// Asked at least once a second, and several times within a short time-out.
std::chrono::milliseconds periodFor(std::chrono::milliseconds timeout) {
  return std::clamp(timeout / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
}

std::uint32_t millisOf(std::chrono::milliseconds d) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(d.count(), 1, 0x7fffffff));
}

}  // namespace

StallWatch::StallWatch(Opener open, std::chrono::milliseconds timeout)
    : open_(std::move(open)), timeout_(timeout), period_(periodFor(timeout)) {
  {
    qxsync::MutexLock lock(mu_);
    lastAnswer_ = Clock::now();
  }
  asker_ = std::thread([this] { ask(); });
  watcher_ = std::thread([this] { watch(); });
}

StallWatch::~StallWatch() {
  std::shared_ptr<qxclient::Connection> conn;
  {
    qxsync::MutexLock lock(mu_);
    stopping_ = true;
    action_ = nullptr;
    conn = conn_;
  }
  wake_.notify_all();
  if (conn) conn->close();  // a question waiting on a silent server ends now
  asker_.join();
  watcher_.join();
}

std::string StallWatch::started() {
  qxsync::UniqueLock lock(mu_);
  const bool done = wake_.wait_for(lock.native(), timeout_,
                                   [&]() REQUIRES(mu_) { return startDone_ || stopping_; });
  if (!done) return "the server did not answer the watch's connection within the stall time-out";
  return offReason_;
}

void StallWatch::arm(Action action) {
  {
    qxsync::MutexLock lock(mu_);
    action_ = std::move(action);
    fired_ = false;
  }
  wake_.notify_all();
}

void StallWatch::disarm() {
  qxsync::UniqueLock lock(mu_);
  action_ = nullptr;
  wake_.wait(lock.native(), [&]() REQUIRES(mu_) { return !acting_; });
}

std::optional<Stall> StallWatch::stall() const {
  qxsync::MutexLock lock(mu_);
  return stall_;
}

void StallWatch::ask() {
  bool first = true;
  for (;;) {
    std::shared_ptr<qxclient::Connection> conn;
    {
      qxsync::MutexLock lock(mu_);
      if (stopping_) return;
      conn = conn_;
    }
    const Clock::time_point asked = Clock::now();
    try {
      if (!conn) {
        conn = open_(millisOf(timeout_));
        qxsync::MutexLock lock(mu_);
        conn_ = conn;
        if (stopping_) {
          conn->close();
          return;
        }
      }
      conn->aliasNames();
      {
        qxsync::MutexLock lock(mu_);
        lastAnswer_ = Clock::now();
        startDone_ = true;
      }
      if (first) wake_.notify_all();
      first = false;
    } catch (const std::exception& e) {
      qxsync::MutexLock lock(mu_);
      if (first) {
        // Refused at the start: the watch is off for the run, which goes on without it.
        offReason_ = e.what();
        startDone_ = true;
        stopping_ = true;
        wake_.notify_all();
        return;
      }
      // Lost later: the next round opens a new connection. The silence goes on counting, so a
      // server that stopped answering is still found. A refusal that comes at once is an answer:
      // the server is gone (killed, a cluster's lost node), not silent, and its workers learn
      // that from their own connections.
      conn_ = nullptr;
      const Clock::time_point now = Clock::now();
      if (now - asked < timeout_ / 2) lastAnswer_ = now;
    } catch (...) {
      qxsync::MutexLock lock(mu_);
      conn_ = nullptr;
    }
    qxsync::UniqueLock lock(mu_);
    wake_.wait_for(lock.native(), period_, [&]() REQUIRES(mu_) { return stopping_; });
  }
}

void StallWatch::watch() {
  qxsync::UniqueLock lock(mu_);
  for (;;) {
    wake_.wait_for(lock.native(), period_ / 2, [&]() REQUIRES(mu_) { return stopping_; });
    if (stopping_) return;
    if (!startDone_ || !offReason_.empty()) continue;
    const auto silence =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastAnswer_);
    if (silence < timeout_) continue;
    if (!stall_) stall_ = Stall{std::chrono::system_clock::now(), silence};
    if (!action_ || fired_) continue;
    fired_ = true;
    acting_ = true;
    Action action = action_;
    lock.unlock();
    try {
      action(silence);
    } catch (...) {
      // What the action abandons is abandoned as far as it got; the run finds out by itself.
    }
    lock.lock();
    acting_ = false;
    wake_.notify_all();
  }
}

}  // namespace qxloadtest

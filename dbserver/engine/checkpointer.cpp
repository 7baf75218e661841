// Background checkpointer: PASSIVE checkpoints on a connection of its own. A passive checkpoint
// never blocks writers or readers; it copies what it can and the next one continues.
#include "dbserver/engine/checkpointer.h"

#include <sqlite3.h>

#include "dbserver/engine/sqlite_db.h"

namespace qxdb {

Checkpointer::Checkpointer(std::filesystem::path file) : file_(std::move(file)), thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Checkpointer::nudge(int walFrames) {
  if (walFrames < kFramesPerCheckpoint || pending_.exchange(true)) return;
  std::lock_guard<std::mutex> lk(mu_);
  wake_.notify_one();
}

int Checkpointer::walHook(void* self, sqlite3*, const char*, int frames) {
  static_cast<Checkpointer*>(self)->nudge(frames);
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_ptr<store::Connection> conn;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      wake_.wait(lk, [&] { return stop_ || pending_.load(); });
      if (stop_) break;
    }
    pending_ = false;
    try {
      if (!conn) conn = std::make_unique<store::Connection>(file_, /*create=*/false);
      sqlite3_wal_checkpoint_v2(conn->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } catch (const std::exception&) {
      // The file could not be opened (removed under a running server): commits go on into the
      // WAL, which SQLite checkpoints when the last connection closes.
      conn.reset();
    }
  }
  if (conn) sqlite3_wal_checkpoint_v2(conn->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace qxdb

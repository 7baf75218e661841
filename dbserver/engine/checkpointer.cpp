// Background checkpointer: PASSIVE checkpoints on a connection of its own, which never block
// writers or readers; each pass copies what has committed and syncs the file.
#include "dbserver/engine/checkpointer.h"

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

int Checkpointer::walHook(void* self, sqlite3* db, const char* schema, int frames) {
  auto* c = static_cast<Checkpointer*>(self);
  if (frames >= kFramesHardLimit) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    c->lastPassAt_ = 0;
    return SQLITE_OK;
  }
  int last = c->lastPassAt_.load(std::memory_order_relaxed);
  if (frames < last) last = 0;  // the WAL started afresh since
  if (frames - last < kFramesPerPass) {
    if (last == 0 && c->lastPassAt_.load(std::memory_order_relaxed) != 0) c->lastPassAt_ = 0;
    return SQLITE_OK;
  }
  c->lastPassAt_ = frames;
  {
    std::lock_guard<std::mutex> lk(c->mu_);
    c->pending_ = true;
  }
  c->wake_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_ptr<store::Connection> conn;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(mu_);
      wake_.wait(lk, [&] { return stop_ || pending_; });
      if (stop_) return;
      pending_ = false;
    }
    try {
      if (!conn) conn = std::make_unique<store::Connection>(file_, /*create=*/false);
      sqlite3_wal_checkpoint_v2(conn->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } catch (const std::exception&) {
      // The file cannot be opened now (removed under a running server): nothing to copy into;
      // the next pass tries again.
      conn.reset();
    }
  }
}

}  // namespace qxdb

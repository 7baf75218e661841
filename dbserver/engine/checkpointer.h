// Background checkpoints of one alias file: copies committed WAL frames into the database file
// on a thread of its own, so that no session's commit waits for the fsyncs of a checkpoint.
// Owned by the Catalog (one per alias in use); nudge() is safe from any thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qxdb {

class Checkpointer {
 public:
  explicit Checkpointer(std::filesystem::path file);
  ~Checkpointer();  // a last checkpoint, then the thread ends
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Called after each commit with the number of frames in the WAL: wakes the thread once the
  // WAL holds enough to be worth a checkpoint.
  void nudge(int walFrames);

  // For a session connection: route its commits' WAL notifications here (replacing SQLite's
  // own checkpoints, which would run inside the commit).
  static int walHook(void* self, sqlite3* db, const char* schema, int frames);

 private:
  void run();

  static constexpr int kFramesPerCheckpoint = 4000;  // about 16 MB of 4 KB pages

  std::filesystem::path file_;
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace qxdb

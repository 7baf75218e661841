// Checkpoints of one alias file on a thread of its own: copies committed WAL frames into the
// database file so that no session's commit waits for a checkpoint's fsyncs.
// Owned by the Catalog (one per alias in use); walHook() runs in any committing session's thread.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace qxdb {

class Checkpointer {
 public:
  explicit Checkpointer(std::filesystem::path file);
  ~Checkpointer();  // the thread ends; SQLite checkpoints what is left when the last connection closes
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // The WAL hook of every session connection of the alias (replaces SQLite's checkpoint inside
  // the commit). Wakes the thread every kFramesPerPass new frames. The WAL starts afresh only
  // when a writer finds it fully copied, which a steady stream of commits can keep from
  // happening; past kFramesHardLimit the committing session (still holding the write lock, so
  // no commit can interleave) checkpoints itself, and the next writer starts the WAL afresh.
  static int walHook(void* self, sqlite3* db, const char* schema, int frames);

 private:
  void run();

  static constexpr int kFramesPerPass = 8000;      // 8 MB of 1 KB pages
  static constexpr int kFramesHardLimit = 200000;  // 200 MB

  std::filesystem::path file_;
  std::atomic<int> lastPassAt_{0};  // WAL frame count when the last pass was asked for
  std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  std::thread thread_;
};

}  // namespace qxdb

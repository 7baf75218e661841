#include "client/io_runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <thread>

namespace qxclient {
namespace {

struct Runtime {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  Runtime() {
    thread = std::thread([this] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          // A handler must not throw; if one does, keep serving the other connections.
        }
      }
    });
  }
};

std::atomic<Runtime*> started{nullptr};  // set once the thread runs; read by stopIoThread()

}  // namespace

asio::io_context& ioContext() {
  static Runtime* runtime = [] {
    auto* r = new Runtime;  // deliberately leaked, see io_runtime.h
    started.store(r, std::memory_order_release);
    return r;
  }();
  return runtime->io;
}

void stopIoThread() {
  Runtime* r = started.load(std::memory_order_acquire);
  if (r == nullptr || !r->thread.joinable()) return;
  // Posted behind whatever is queued, so a close posted before it still runs.
  asio::post(r->io, [r] { r->io.stop(); });
  r->thread.join();
}

}  // namespace qxclient

#include "client/io_runtime.h"

#include <asio/executor_work_guard.hpp>
#include <thread>

namespace qxclient {

asio::io_context& ioContext() {
  struct Runtime {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    Runtime() {
      std::thread([this] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
            // A handler must not throw; if one does, keep serving the other connections.
          }
        }
      }).detach();
    }
  };
  static Runtime* runtime = new Runtime;  // deliberately leaked, see io_runtime.h
  return runtime->io;
}

}  // namespace qxclient

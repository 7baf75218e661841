// The one I/O thread of the client library: every connection's socket, timers and keep-alive
// run on it, while callers block in netWait(). Process-wide; thread-safe to obtain.
#pragma once

#include <asio/io_context.hpp>

namespace qxclient {

// Started on first use. The context is never destroyed (the connections of workers that an
// aborted run left paused use it until the process ends); the thread serves it until
// stopIoThread().
asio::io_context& ioContext();

// Runs what is already queued on the I/O thread (a connection's close among it), then stops the
// thread and waits for it, so that no handler runs while the program's static objects (asio's
// error categories among them) are destroyed. Connections still open stay open but are served
// no more. A no-op when the thread never started or is stopped; not for the I/O thread itself.
// Call it from the main thread as the program ends (IoThreadStop does).
void stopIoThread();

// Calls stopIoThread() when it goes out of scope: the first object of a program's main, so that
// every connection owner declared after it has closed first.
class IoThreadStop {
 public:
  IoThreadStop() = default;
  ~IoThreadStop() { stopIoThread(); }
  IoThreadStop(const IoThreadStop&) = delete;
  IoThreadStop& operator=(const IoThreadStop&) = delete;
};

}  // namespace qxclient

// The one I/O thread of the client library: every connection's socket, timers and keep-alive
// run on it, while callers block in netWait(). Process-wide; thread-safe to obtain.
#pragma once

#include <asio/io_context.hpp>

namespace qxclient {

// Started on first use and never stopped: the thread is detached and blocks in the reactor,
// so a process exits cleanly even with connections still open (paused workers of an aborted
// run), and no static destructor waits for it.
asio::io_context& ioContext();

}  // namespace qxclient

// The per-thread net-idle hook (stands for the platform's pooled-transport SetNetIdle). Each
// thread has its own hook (thread-local); only the thread's own network waits call it. Any
// thread may wake another thread's wait with wakeNetWait().
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace qxclient {

// sender: the connection being waited on; value: an identifier of the awaited request.
using NetIdleEvent = std::function<void(void* sender, std::uint32_t value)>;

// Wake mask bit: the wait also ends its slice early when another thread calls wakeNetWait()
// for this thread (the counterpart of a message sent to the thread).
inline constexpr std::uint32_t kWakeOnSentMessage = 64;

// A wait slice without end: the slice the closing window gives with the removal of its hook.
inline constexpr std::uint32_t kEndlessSlice = 4294967295u;

// Installs the calling thread's hook. A network wait of this thread on a connection of an
// overlapped-client transport then waits at most `sliceMs` at a time and, after each slice
// that ends without completion, calls `callback` and reads the hook again. An empty callback
// removes the hook: waits are plain blocking waits again.
void setNetIdle(NetIdleEvent callback, std::uint32_t sliceMs, std::uint32_t wakeMask);

// Ends the current wait slice of `thread` early if that thread waits with a hook whose wake
// mask holds kWakeOnSentMessage; otherwise nothing. Thread-safe.
void wakeNetWait(std::thread::id thread);

}  // namespace qxclient

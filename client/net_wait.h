// The network wait every blocking request of a connection goes through; it honours the calling
// thread's net-idle hook (client/net_idle.h). Internal to the client library.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qxclient {

// Waits until `done()` holds; `done` is evaluated with `mu` locked and `cv` is notified by
// whoever makes it true. With `useHook` and a hook installed in this thread, waits in slices
// and calls the hook (sender, value) after each slice that ends without completion, re-reading
// the hook each time; otherwise a plain blocking wait.
void netWait(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& done,
             bool useHook, void* sender, std::uint32_t value);

}  // namespace qxclient

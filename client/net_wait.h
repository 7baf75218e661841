// The network wait every blocking request of a connection goes through; it honours the calling
// thread's net-idle hook (client/net_idle.h). Internal to the client library.
#pragma once

#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <functional>

#include "sync/mutex.h"

namespace qxclient {

// Waits until `done()` holds; `done` is evaluated with `mu` locked (declare it REQUIRES(mu))
// and `cv` is notified by whoever makes it true. With `useHook` and a hook installed in this
// thread, waits in slices and calls the hook (sender, value) after each slice that ends without
// completion, re-reading the hook each time; otherwise a plain blocking wait.
void netWait(qxsync::Mutex& mu, std::condition_variable& cv, const std::function<bool()>& done,
             bool useHook, void* sender, std::uint32_t value) EXCLUDES(mu);

// The same wait for descriptors (a libpq socket): poll(fds, n, timeoutMs) (-1: no limit), with
// the hook honoured as above: in slices, the hook called after each slice that ends without an
// event, a slice ended early by wakeNetWait() when the wake mask asks for it. Returns poll's
// result (0 when timeoutMs passed), EINTR already retried.
int netPoll(pollfd* fds, nfds_t n, int timeoutMs, bool useHook, void* sender, std::uint32_t value);

}  // namespace qxclient

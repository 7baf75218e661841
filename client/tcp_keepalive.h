// TCP keep-alives of every server connection the tool opens: a host that vanished (powered off,
// cut from the network) is found within a bound, while a server that is only slow, or stopped,
// is never cut by them (its kernel still answers the probes; finding a stopped server is the stall
// watch's job). Values and a helper for the families that set them on their socket themselves.
// Pure functions: any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace qxclient {

// How long a connection to a vanished host may live: the default stall time-out, so a dead host
// is found as fast as a stopped server.
inline constexpr std::uint32_t kDeadHostMs = 15000;

struct TcpKeepalive {
  int idleS = 0;                    // TCP_KEEPIDLE: silence before the first probe
  int intervalS = 0;                // TCP_KEEPINTVL: between probes
  int count = 0;                    // TCP_KEEPCNT: probes unanswered before the connection ends
  std::uint32_t userTimeoutMs = 0;  // TCP_USER_TIMEOUT: data or probes unanswered this long end it
};

// Keep-alives that end a connection to a vanished host within `deadHostMs` (at least 3 s): the
// first probe after a third of it, then probes every sixth, four of them, and the user time-out
// at the bound itself.
TcpKeepalive keepaliveWithin(std::uint32_t deadHostMs);

// Sets SO_KEEPALIVE and the four options on a connected TCP socket; false when one is refused
// (the connection then works without them).
bool applyKeepalive(int fd, const TcpKeepalive& k);

}  // namespace qxclient

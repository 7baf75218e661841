// Keep-alive options by setsockopt (Linux names). With TCP_USER_TIMEOUT set, Linux ends a
// connection whose keep-alive probes go unanswered once the user time-out has passed since the
// peer was last heard from, whatever TCP_KEEPCNT says; the count still bounds it without.
#include "client/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace qxclient {

TcpKeepalive keepaliveWithin(std::uint32_t deadHostMs) {
  const std::uint32_t bound = std::max<std::uint32_t>(deadHostMs, 3000);
  TcpKeepalive k;
  k.idleS = static_cast<int>(std::max<std::uint32_t>(bound / 3000, 1));
  k.intervalS = static_cast<int>(std::max<std::uint32_t>(bound / 6000, 1));
  k.count = 4;
  k.userTimeoutMs = bound;
  return k;
}

bool applyKeepalive(int fd, const TcpKeepalive& k) {
  if (fd < 0) return false;
  const int on = 1;
  const unsigned userTimeout = k.userTimeoutMs;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idleS, sizeof k.idleS) == 0 && ok;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.intervalS, sizeof k.intervalS) == 0 && ok;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, sizeof k.count) == 0 && ok;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) == 0 && ok;
  return ok;
}

}  // namespace qxclient

// Byte pumping with poll(): one thread per proxied connection moves bytes both ways until either
// side closes or the proxy stops.
#include "tests/system/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qxsystest {
namespace {

// Port 0 lets the kernel pick a free port when the address is bound.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Writes all of buf; false when the peer is gone.
bool sendAll(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    const ssize_t k = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    buf += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(std::uint16_t targetPort) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || stopFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // A constructor that throws gets no destructor call, so the descriptors are closed here.
    if (listenFd_ >= 0) ::close(listenFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    throw std::runtime_error("the test proxy cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  // Started last, when the descriptors and port_ that other code relies on are set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpProxy::~TcpProxy() {
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // The acceptor goes first, so no pump can be added after the swap. The pumps are joined outside
  // the lock because they take mu_ to record bytes and would deadlock otherwise. Nobody reads the
  // eventfd, so one write wakes all the threads.
  acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string TcpProxy::clientBytes() const {
  std::lock_guard lock(mu_);
  return fromClients_;
}

std::string TcpProxy::serverBytes() const {
  std::lock_guard lock(mu_);
  return fromServer_;
}

void TcpProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(targetPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
      // The client is closed too, so it sees a dropped connection instead of waiting.
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    pumps_.emplace_back([this, client, server] { pump(client, server); });
  }
}

void TcpProxy::pump(int client, int server) {
  char buf[16384];
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) break;
    // One direction is served per turn. If both are ready the client goes first, and poll reports
    // the server again next time. A hang-up also sets revents, and recv then ends the loop.
    const bool fromClient = fds[0].revents != 0;
    const int in = fromClient ? client : server;
    const ssize_t k = ::recv(in, buf, sizeof buf, 0);
    if (k <= 0) break;
    {
      // Recorded before forwarding, so whoever has received the bytes can already find them in the
      // record.
      std::lock_guard lock(mu_);
      (fromClient ? fromClients_ : fromServer_).append(buf, static_cast<std::size_t>(k));
    }
    if (!sendAll(fromClient ? server : client, buf, static_cast<std::size_t>(k))) break;
  }
  ::close(client);
  ::close(server);
}

std::vector<std::string> framePayloads(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // pos stays within the stream, so the subtraction cannot wrap. The bytes 0 0 0 2 'h' 'i' 0 0
  // yield "hi", move pos to 6 and stop with 2 bytes left.
  while (stream.size() - pos >= 4) {
    const auto* h = reinterpret_cast<const unsigned char*>(stream.data() + pos);
    const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
    if (n > stream.size() - pos - 4) break;
    out.push_back(stream.substr(pos + 4, n));
    pos += 4 + n;
  }
  return out;
}

}  // namespace qxsystest

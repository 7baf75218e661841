// One thread polls the listening socket and every client/server pair; data is forwarded as it
// arrives (a pair's writes are blocking: test traffic is small and loopback is fast).
#include "tests/faults/cutting_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qxfaults {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Loops because send may take only part of the data: with 10 bytes and a first send of 4, the next
// starts at offset 4 with 6 left. MSG_NOSIGNAL turns a write to a closed peer into a false return
// instead of a SIGPIPE that would end the process. A size of 0 sends nothing and returns true.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Pair {
  int client = -1;
  int server = -1;
};

// The linger option must be set before close to have an effect. Both descriptors become -1, which
// marks the pair as dead for run().
void closePair(Pair& p, bool resetClient) {
  if (resetClient) {
    linger l{1, 0};  // close with RST instead of FIN
    ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(p.client);
  ::close(p.server);
  p.client = p.server = -1;
}

}  // namespace

CuttingProxy::CuttingProxy(std::uint16_t targetPort) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a free port, which getsockname writes back into `a`. pipe2 comes
  // last, so a failure leaves at most the listening socket to close.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("cutting proxy: cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  // Started last, since run() uses the descriptors set up above.
  thread_ = std::thread([this] { run(); });
}

CuttingProxy::~CuttingProxy() {
  const char stop = 1;
  (void)!::write(wakeFds_[1], &stop, 1);
  // Join before closing, so the proxy thread never polls a closed descriptor.
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

void CuttingProxy::arm(std::size_t keepBytes, Close how) {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = true;
  cut_ = false;
  keepBytes_ = keepBytes;
  close_ = how;
}

bool CuttingProxy::waitCut(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before waiting, so a cut that already happened returns true at once,
  // even with a bound of 0.
  return cutDone_.wait_for(lock, bound, [this] { return cut_; });
}

void CuttingProxy::run() {
  std::vector<Pair> pairs;
  char buffer[65536];
  for (;;) {
    std::vector<pollfd> fds{{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Tested before any traffic, so a stop request wins over pending data.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(targetPort_);
        if (server >= 0 &&
            ::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
          pairs.push_back({client, server});
        } else {
          if (server >= 0) ::close(server);
          ::close(client);
        }
      }
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      Pair& p = pairs[i];
      const short fromClient = fds[2 + 2 * i].revents;
      const short fromServer = fds[3 + 2 * i].revents;
      if (fromClient != 0 && p.client >= 0) {
        const ssize_t n = ::recv(p.client, buffer, sizeof buffer, 0);
        if (n <= 0 || !writeAll(p.server, buffer, static_cast<std::size_t>(n))) closePair(p, false);
      }
      // The client branch may just have closed this pair, so the descriptor is checked again.
      if (fromServer != 0 && p.client >= 0) {
        const ssize_t n = ::recv(p.server, buffer, sizeof buffer, 0);
        if (n <= 0) {
          closePair(p, false);
          continue;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (armed_) {
          // With keepBytes_ 2 and 50 bytes read, 2 go through; with 4000 and 1500 read, all 1500
          // do, and the cut still follows.
          writeAll(p.client, buffer, std::min(keepBytes_, static_cast<std::size_t>(n)));
          closePair(p, close_ == Close::kReset);
          armed_ = false;
          cut_ = true;
          cutDone_.notify_all();
          continue;
        }
        // Released first, so a blocking send does not hold up arm() or waitCut().
        lock.unlock();
        if (!writeAll(p.client, buffer, static_cast<std::size_t>(n))) closePair(p, false);
      }
    }
    pairs.erase(
        std::remove_if(pairs.begin(), pairs.end(), [](const Pair& p) { return p.client < 0; }),
        pairs.end());
  }
  for (Pair& p : pairs) closePair(p, false);
}

}  // namespace qxfaults

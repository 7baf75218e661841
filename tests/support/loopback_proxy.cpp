// One thread polls the listening socket and every client/server pair; data is forwarded as it
// arrives (writes are blocking: test traffic is small and loopback is fast).
#include "tests/support/loopback_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace qxtestsupport {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Writes all of data; false when the peer is gone.
bool sendAll(int fd, const char* data, std::size_t size) {
  // send() may take only part of the data, so the loop advances past what was accepted. A size of
  // 0 sends nothing and succeeds, which is what a cut with keepBytes 0 relies on.
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test program.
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
  std::string said;  // everything this connection's client sent
};

void closePair(Pair& p, bool resetClient) {
  if (resetClient) {
    linger l{1, 0};  // close with RST instead of FIN
    ::setsockopt(p.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(p.client);
  ::close(p.server);
  // A client of -1 marks the pair as dead; run() removes it after its loop over the pairs.
  p.client = p.server = -1;
}

}  // namespace

LoopbackProxy::LoopbackProxy(std::uint16_t targetPort) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Port 0 lets the kernel pick a free port, which getsockname() then reads back into `a`.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || stopFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The destructor does not run when the constructor throws, so the descriptors are closed here.
    if (listenFd_ >= 0) ::close(listenFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    throw std::runtime_error("the test proxy cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  // Started last, so run() finds the descriptors ready.
  thread_ = std::thread([this] { run(); });
}

LoopbackProxy::~LoopbackProxy() {
  // An eventfd takes an 8-byte integer; a nonzero count makes it readable and wakes the poll,
  // which has no timeout.
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string LoopbackProxy::clientBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fromClients_;
}

std::string LoopbackProxy::serverBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fromServer_;
}

void LoopbackProxy::arm(std::size_t keepBytes, Close how, std::string clientSaid) {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = true;
  // Clearing the previous result makes waitCut() wait for this cut, not report an earlier one.
  cut_ = false;
  keepBytes_ = keepBytes;
  close_ = how;
  clientSaid_ = std::move(clientSaid);
}

bool LoopbackProxy::waitCut(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also catches a cut made before this call.
  return cutDone_.wait_for(lock, bound, [this] { return cut_; });
}

void LoopbackProxy::run() {
  std::vector<Pair> pairs;
  std::vector<pollfd> fds;
  char buffer[65536];
  for (;;) {
    // Slot 0 is the stop event and slot 1 the listener; pair i has its client at 2 + 2i and its
    // server at 3 + 2i, so pair 1 uses slots 4 and 5.
    fds.assign({{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;

    // Only the pairs that were polled have events; one accepted below waits for the next round.
    const std::size_t polled = pairs.size();
    for (std::size_t i = 0; i < polled; ++i) {
      Pair& p = pairs[i];
      if (fds[2 + 2 * i].revents != 0) {
        const ssize_t n = ::recv(p.client, buffer, sizeof buffer, 0);
        bool alive = n > 0;
        if (alive) {
          {
            // Recorded before forwarding, so bytes the server has answered are already in
            // clientBytes(). The lock ends before the send, which may block.
            std::lock_guard<std::mutex> lock(mutex_);
            fromClients_.append(buffer, static_cast<std::size_t>(n));
          }
          p.said.append(buffer, static_cast<std::size_t>(n));
          alive = sendAll(p.server, buffer, static_cast<std::size_t>(n));
        }
        if (!alive) {
          closePair(p, false);
          // The server descriptor is closed too, so its slot must be skipped.
          continue;
        }
      }
      if (fds[3 + 2 * i].revents != 0) {
        const ssize_t n = ::recv(p.server, buffer, sizeof buffer, 0);
        if (n <= 0) {
          closePair(p, false);
          continue;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The whole chunk is recorded even if the cut below passes on less: with keepBytes 10 and
        // a chunk of 400, serverBytes() gains 400 and the client gets 10.
        fromServer_.append(buffer, static_cast<std::size_t>(n));
        // The search covers all the client has sent, so a match may span several reads.
        if (armed_ && (clientSaid_.empty() || p.said.find(clientSaid_) != std::string::npos)) {
          sendAll(p.client, buffer, std::min(keepBytes_, static_cast<std::size_t>(n)));
          closePair(p, close_ == Close::kReset);
          // One arm() gives one cut.
          armed_ = false;
          cut_ = true;
          cutDone_.notify_all();
          continue;
        }
        lock.unlock();
        if (!sendAll(p.client, buffer, static_cast<std::size_t>(n))) closePair(p, false);
      }
    }
    // Erased only now, because the loop above needs pair positions to match the poll slots.
    pairs.erase(
        std::remove_if(pairs.begin(), pairs.end(), [](const Pair& p) { return p.client < 0; }),
        pairs.end());

    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(targetPort_);
        if (server >= 0 &&
            ::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
          Pair pair;
          pair.client = client;
          pair.server = server;
          pairs.push_back(std::move(pair));
        } else {
          // With no server connection, the client sees its accepted connection close.
          if (server >= 0) ::close(server);
          ::close(client);
        }
      }
    }
  }
  for (Pair& p : pairs) closePair(p, false);
}

std::vector<std::string> framePayloads(const std::string& stream) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // pos never passes the end, so the unsigned subtraction cannot wrap.
  while (stream.size() - pos >= 4) {
    const auto* h = reinterpret_cast<const unsigned char*>(stream.data() + pos);
    // Bytes 0, 0, 1, 2 give 258.
    const std::size_t n =
        (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
    // For 00 00 00 02 'h' 'i' 00 00 00 05, the first pass stores "hi" and moves pos to 6; the
    // second wants 5 bytes with 0 left and stops.
    if (n > stream.size() - pos - 4) break;
    out.push_back(stream.substr(pos + 4, n));
    pos += 4 + n;
  }
  return out;
}

}  // namespace qxtestsupport

// The probe is a plain non-blocking TCP connect to the node's client port, bounded by poll():
// a server killed or gone refuses or stays silent, whatever its kind. A server that answers but
// cannot serve (a cluster node left without quorum when the others went) is found by the
// runner's readiness probe, asked only once a node is lost: quorum goes only with members.
#include "serverlink/node_watch.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace qxserverlink {
namespace {

bool answers(const qxclient::Node& node, std::chrono::milliseconds bound) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(node.host.c_str(), std::to_string(node.port).c_str(), &hints, &found) != 0)
    return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int rc;
      do rc = ::poll(&p, 1, static_cast<int>(bound.count()));
      while (rc < 0 && errno == EINTR);
      int error = 0;
      socklen_t len = sizeof error;
      ok = rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

}  // namespace

NodeWatch::NodeWatch(std::vector<qxclient::Node> nodes, std::chrono::milliseconds period,
                     std::chrono::milliseconds probeBound, ReadyProbe ready)
    : nodes_(std::move(nodes)),
      period_(period),
      probeBound_(probeBound),
      ready_(std::move(ready)),
      lost_(nodes_.size()),
      thread_([this] { watch(); }) {}

NodeWatch::~NodeWatch() {
  {
    qxsync::MutexLock l(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::vector<std::optional<NodeWatch::TimePoint>> NodeWatch::lost() const {
  qxsync::MutexLock l(mu_);
  return lost_;
}

void NodeWatch::watch() {
  for (;;) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      {
        qxsync::MutexLock l(mu_);
        if (stop_) return;
        if (lost_[i]) continue;
      }
      const TimePoint began = std::chrono::system_clock::now();
      if (answers(nodes_[i], probeBound_)) continue;  // no lock held while probing
      qxsync::MutexLock l(mu_);
      lost_[i] = began;
    }
    if (ready_) {
      std::vector<std::optional<TimePoint>> seen;
      {
        qxsync::MutexLock l(mu_);
        seen = lost_;
      }
      const bool anyLost =
          std::any_of(seen.begin(), seen.end(), [](const auto& at) { return at.has_value(); });
      for (std::size_t i = 0; anyLost && i < nodes_.size(); ++i) {
        if (seen[i]) continue;
        const TimePoint began = std::chrono::system_clock::now();
        if (ready_(i)) continue;  // no lock held while asking
        qxsync::MutexLock l(mu_);
        if (!lost_[i]) lost_[i] = began;
      }
    }
    qxsync::UniqueLock l(mu_);
    wake_.wait_for(l.native(), period_, [&]() REQUIRES(mu_) { return stop_; });
    if (stop_) return;
  }
}

}  // namespace qxserverlink

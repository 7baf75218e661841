// qxbench-floor: the least start spread this machine allows, for bench/harness-cost to set the
// tool's spread against. Nothing of the tool's client library or server is involved: N threads,
// each holding an already-open loopback TCP connection, wait at start gates that share one
// release signal (the tool workers' own StartGate and ReleaseSignal) and are released together
// after a start delay, as the driver releases its workers; each then sends one small request.
// A single server thread takes each connection's first arrival.
//
//   qxbench-floor serve --port P [--clients N]   listens on 127.0.0.1:P, accepts N connections,
//       tells each it is ready, takes the arrivals and prints "floor_ms=X" (last minus first),
//       and on stderr "stamped_ms=X", the same spread of the server thread's own readings of the
//       monotonic clock as it reads each request
//   qxbench-floor send --port P [--clients N]    the N threads; prints "wake_ms=X" on stderr
//       (the spread of the threads' own wake-ups, before they send)
// Run the two as separate processes, pinned as the tool and its server are pinned.
//
// An arrival is the kernel's receive time of the request (SO_TIMESTAMPNS, the wall clock: only
// differences of a few milliseconds are used). The server thread's own monotonic reading is
// printed beside it but is not the floor: on a machine shared with other work the thread may
// not run until several requests wait, and then stamps them all at once, which shows a spread
// smaller than the senders' (a run measured 0.18 ms against a 2.8 ms spread of wake-ups).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loadtest/query_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBoundMs = 30000;  // no step of a round may take longer on a loaded machine
constexpr std::size_t kRequestBytes = 32;

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Reads exactly `size` bytes, waiting at most kBoundMs in all; false on failure or time-out.
bool readAll(int fd, char* buf, std::size_t size) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  std::size_t got = 0;
  while (got < size) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t n = ::recv(fd, buf + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

int runServer(std::uint16_t port, int clients) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, clients) != 0) {
    std::perror("qxbench-floor: listen");
    return 1;
  }
  std::vector<int> conns;
  while (static_cast<int>(conns.size()) < clients) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, kBoundMs) <= 0) {
      std::fprintf(stderr, "qxbench-floor: only %zu of %d clients connected\n", conns.size(),
                   clients);
      return 1;
    }
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    noDelay(fd);
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    conns.push_back(fd);
  }
  ::close(listener);

  const int ep = ::epoll_create1(0);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i], &ev);
    const char ready = 'R';
    if (::send(conns[i], &ready, 1, MSG_NOSIGNAL) != 1) return 1;
  }

  // Each connection's first arrival (kernel receive time) and the thread's own reading; the
  // request's bytes are read and dropped.
  std::vector<std::int64_t> arrival(conns.size(), -1), stamped(conns.size(), -1);
  int arrived = 0;
  std::vector<epoll_event> events(conns.size());
  char buf[256];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  while (arrived < clients) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), kBoundMs);
    if (n <= 0) {
      std::fprintf(stderr, "qxbench-floor: only %d of %d requests arrived\n", arrived, clients);
      return 1;
    }
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[e].data.u64;
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(conns[i], &msg, MSG_DONTWAIT);
      const std::int64_t now = nowMicros();
      if (got <= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, conns[i], nullptr);
        if (arrival[i] < 0) {
          std::fprintf(stderr, "qxbench-floor: client %zu closed before its request\n", i + 1);
          return 1;
        }
        continue;
      }
      if (arrival[i] >= 0) continue;
      std::int64_t kernel = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          kernel = static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
        }
      }
      if (kernel < 0) {
        std::fprintf(stderr, "qxbench-floor: no receive time for client %zu\n", i + 1);
        return 1;
      }
      arrival[i] = kernel;
      stamped[i] = now;
      ++arrived;
    }
  }
  const auto spreadMs = [](const std::vector<std::int64_t>& t) {
    const auto [first, last] = std::minmax_element(t.begin(), t.end());
    return static_cast<double>(*last - *first) / 1000.0;
  };
  std::fprintf(stderr, "stamped_ms=%.3f\n", spreadMs(stamped));
  std::printf("floor_ms=%.3f\n", spreadMs(arrival));
  std::fflush(stdout);
  for (int fd : conns) ::close(fd);
  ::close(ep);
  return 0;
}

int runSender(std::uint16_t port, int clients) {
  std::vector<int> conns;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  while (static_cast<int>(conns.size()) < clients) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      noDelay(fd);
      conns.push_back(fd);
      continue;
    }
    ::close(fd);
    // The server may not listen yet: try again, within the bound.
    if (Clock::now() > deadline) {
      std::perror("qxbench-floor: connect");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int fd : conns) {
    char ready = 0;
    if (!readAll(fd, &ready, 1)) {
      std::fprintf(stderr, "qxbench-floor: the server did not say it was ready\n");
      return 1;
    }
  }

  auto signal = std::make_shared<qxloadtest::ReleaseSignal>();
  std::vector<std::shared_ptr<qxloadtest::StartGate>> gates;
  std::vector<std::int64_t> woke(conns.size());
  std::vector<std::thread> threads;
  int failed = 0;
  std::vector<char> sent(conns.size(), 0);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    gates.push_back(std::make_shared<qxloadtest::StartGate>(signal));
    threads.emplace_back([&, i, gate = gates.back()] {
      gate->wait();
      woke[i] = nowMicros();
      char request[kRequestBytes] = "floor request";
      sent[i] = ::send(conns[i], request, sizeof request, MSG_NOSIGNAL) ==
                static_cast<ssize_t>(sizeof request);
      // Then wait for the answer, as a client does, here the server's close once every request
      // is in: a thread that ended at once would put its own exit between two senders.
      char byte = 0;
      readAll(conns[i], &byte, 1);
    });
  }
  std::this_thread::sleep_for(
      std::chrono::milliseconds(500));  // as bench/harness-cost's start delay
  for (const auto& gate : gates) gate->setPausedQuietly(false);
  signal->notify();
  for (auto& t : threads) t.join();
  for (char ok : sent) failed += ok ? 0 : 1;
  const auto [first, last] = std::minmax_element(woke.begin(), woke.end());
  std::fprintf(stderr, "wake_ms=%.3f\n", static_cast<double>(*last - *first) / 1000.0);
  for (int fd : conns) ::close(fd);
  if (failed != 0) {
    std::fprintf(stderr, "qxbench-floor: %d requests could not be sent\n", failed);
    return 1;
  }
  return 0;
}

int usage(const char* why) {
  std::fprintf(
      stderr, "qxbench-floor: %s\nusage: qxbench-floor (serve|send) --port P [--clients N]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no role");
  const std::string role = argv[1];
  int port = 0;
  int clients = 100;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (arg == "--clients") {
      clients = std::atoi(argv[i + 1]);
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (argc % 2 != 0 || port <= 0 || port > 65535 || clients < 1 || clients > 1000)
    return usage("bad arguments");
  if (role == "serve") return runServer(static_cast<std::uint16_t>(port), clients);
  if (role == "send") return runSender(static_cast<std::uint16_t>(port), clients);
  return usage("the role is serve or send");
}

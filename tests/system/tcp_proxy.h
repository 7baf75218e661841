// A loopback TCP proxy for the whole-system tests: listens on a free 127.0.0.1 port, forwards
// every connection to a target port and records the bytes of both directions. Owned by one test;
// the proxy's own threads pump the bytes, the accessors are safe from the test thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxsystest {

class TcpProxy {
 public:
  // Starts listening at once; throws std::runtime_error when it cannot.
  explicit TcpProxy(std::uint16_t targetPort);
  ~TcpProxy();  // closes every connection and joins the threads
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Everything clients sent / the server sent so far, all connections in arrival order.
  std::string clientBytes() const;
  std::string serverBytes() const;

 private:
  void acceptLoop();
  void pump(int client, int server);

  std::uint16_t targetPort_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd: wakes every poll when the proxy stops
  std::thread acceptor_;

  // State below is protected by mu_.
  mutable std::mutex mu_;
  std::string fromClients_, fromServer_;
  std::vector<std::thread> pumps_;
};

// Splits a byte stream into the payloads of its frames (u32 big-endian length, then payload).
// A cut-short tail is dropped.
std::vector<std::string> framePayloads(const std::string& stream);

}  // namespace qxsystest

// A loopback TCP proxy for tests: listens on a free 127.0.0.1 port, forwards every connection to
// a target port, records the bytes of both directions and, once armed, cuts a connection in the
// middle of a reply. Owned by one test; one proxy thread moves the bytes, every method is safe
// from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxtestsupport {

class LoopbackProxy {
 public:
  // How a cut connection ends towards the client: an orderly close, or a reset.
  enum class Close { kFin, kReset };

  // Listens at once; throws std::runtime_error when it cannot.
  explicit LoopbackProxy(std::uint16_t targetPort);
  ~LoopbackProxy();  // closes every connection and joins the proxy thread
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // Everything clients sent / the server sent so far, all connections in arrival order.
  std::string clientBytes() const;
  std::string serverBytes() const;

  // The next server data on any connection (or, with `clientSaid`, on a connection whose client
  // has sent those bytes: other connections, a stall watch's say, are not cut for it): at most
  // `keepBytes` of it reach the client, then both ends of that connection are closed (`how`
  // towards the client). Others go on.
  void arm(std::size_t keepBytes, Close how, std::string clientSaid = {});
  // Waits at most `bound` for the armed cut to happen; true once it has.
  bool waitCut(std::chrono::milliseconds bound);

 private:
  void run();

  std::uint16_t targetPort_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd that wakes the proxy thread to stop
  std::thread thread_;

  // State below is guarded by mutex_.
  mutable std::mutex mutex_;
  std::condition_variable cutDone_;
  std::string fromClients_, fromServer_;
  bool armed_ = false;
  bool cut_ = false;
  std::size_t keepBytes_ = 0;
  Close close_ = Close::kFin;
  std::string clientSaid_;
};

// Splits a byte stream into the payloads of its frames (u32 big-endian length, then payload).
// A cut-short tail is dropped.
std::vector<std::string> framePayloads(const std::string& stream);

}  // namespace qxtestsupport

// A loopback TCP proxy for fault tests: forwards every connection to a server on 127.0.0.1 and,
// once armed, cuts the first connection that then receives data from the server after letting
// only the first bytes of that data through, so the client sees a reply end in its middle.
// Owned by one test; arm()/cut state may be used from any thread (one proxy thread does the I/O).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qxfaults {

class CuttingProxy {
 public:
  // How the cut connection ends towards the client: an orderly close, or a reset.
  enum class Close { kFin, kReset };

  // Listens on a free 127.0.0.1 port; throws std::runtime_error when it cannot.
  explicit CuttingProxy(std::uint16_t targetPort);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // The next server data on any connection: at most `keepBytes` of it reach the client, then
  // both ends of that connection are closed (`how` towards the client). Others go on.
  void arm(std::size_t keepBytes, Close how);
  // Waits at most `bound` for the armed cut to happen; true once it has.
  bool waitCut(std::chrono::milliseconds bound);

 private:
  void run();

  std::uint16_t targetPort_;
  std::uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // a pipe that wakes the proxy thread to stop
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable cutDone_;
  // State below is guarded by mutex_.
  bool armed_ = false;
  bool cut_ = false;
  std::size_t keepBytes_ = 0;
  Close close_ = Close::kFin;
};

}  // namespace qxfaults

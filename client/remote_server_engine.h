// RemoteServerEngine: carries the requests of sessions and session pools over a transport
// (stands for the platform's remote server engine). Owned by the application; configured from
// its owner thread, used by sessions of any thread once active.
#pragma once

#include <atomic>

namespace qxclient {

class Transport;

class RemoteServerEngine {
 public:
  RemoteServerEngine() = default;
  RemoteServerEngine(const RemoteServerEngine&) = delete;
  RemoteServerEngine& operator=(const RemoteServerEngine&) = delete;

  // Throws DatabaseError while active and `transport` differs from the current one.
  void setTransport(Transport* transport);
  Transport* transport() const { return transport_; }

  // Switching on also switches on the transport; throws DatabaseError without a transport.
  // Switching off leaves the transport as it is.
  void setActive(bool on);
  bool active() const { return active_.load(); }

 private:
  Transport* transport_ = nullptr;
  std::atomic<bool> active_{false};
};

}  // namespace qxclient

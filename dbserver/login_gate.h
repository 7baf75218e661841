// The way into qxdb for connections that have not logged in: the handshake and the SCRAM
// exchange, run on the server's I/O thread with no thread per connection, so that idle or
// guessing clients cost a socket and a little memory and never a session place. A client that
// proves its password is handed over to a session thread. Owned by the server; every method runs
// on the I/O thread of the io_context given at construction.
#pragma once

// The standard headers come first: Asio's configuration looks at what the C++ library has
// (aligned_alloc), and every file must see the same answer, or memory that Asio allocates one
// way is freed the other way.
// clang-format off
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
// clang-format on

#include "dbserver/attempt_pacer.h"
#include "dbserver/users_file.h"

namespace qxdb {

struct LoginLimits {
  int maxWaiting = 1024;                        // connections not logged in, over all addresses
  std::chrono::milliseconds timeout{5000};      // from accept to a successful login
  std::chrono::milliseconds failureDelay{500};  // before a failed login's reply (then the close)
  int attemptsPerSecond = 5;  // password checks per source address, after a burst of as many
};

class LoginGate {
 public:
  // A client proved its password. The socket is in blocking mode and now the callee's (close it);
  // `requestId` and `serverFinal` make the LoginDone reply the client waits for.
  using OnLogin = std::function<void(int fd, std::uint32_t requestId, std::string serverFinal)>;

  LoginGate(asio::io_context& io, const UsersFile& users, std::string fakeSeed, LoginLimits limits,
            OnLogin onLogin);
  ~LoginGate();  // closes every connection still waiting
  LoginGate(const LoginGate&) = delete;
  LoginGate& operator=(const LoginGate&) = delete;

  // Takes a freshly accepted connection. When the gate is full the oldest connection of the
  // address that holds the most is closed to make room: a flood from one address pushes out
  // its own connections, not those of other clients.
  void admit(asio::ip::tcp::socket socket);

  std::size_t waiting() const { return waiting_.size(); }

 private:
  class Entrant;
  friend class Entrant;

  void forget(std::uint64_t id, const std::string& source);  // an entrant closed or passed
  void evictOne();

  asio::io_context& io_;
  const UsersFile& users_;
  const std::string fakeSeed_;
  const LoginLimits limits_;
  const OnLogin onLogin_;
  AttemptPacer pacer_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Entrant>> waiting_;          // by id: oldest first
  std::unordered_map<std::string, std::set<std::uint64_t>> bySource_;  // source key -> its entrants
};

}  // namespace qxdb

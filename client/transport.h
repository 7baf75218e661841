// Transport: the TCP settings of one server and the connections opened with them (stands for the
// platform's Winsock transport). Owned by the application; settings are written by its owner
// thread, while sessions of any thread open connections through it (internally locked).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/connection.h"
#include "sync/mutex.h"

namespace qxclient {

class Transport {
 public:
  // The platform's defaults, in milliseconds.
  static constexpr std::uint32_t kDefaultTimeout = 3000;
  static constexpr std::uint32_t kDefaultHeartbeatInterval = 10000;
  static constexpr std::uint32_t kDefaultLostConnectionTimeout = 10000;

  Transport();
  ~Transport();  // closes every connection still open through it
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // "text@address": connections go to what follows the first '@' (a dotted IPv4 address or a
  // host name); the text before it only names the server. Without '@' the whole text is the
  // address. Read when a connection is opened.
  void setServerName(std::string name);
  std::string serverName() const;
  void setPort(std::uint16_t port);
  std::uint16_t port() const;

  // The three time-outs below take effect on connections opened afterwards; 0 switches each off.
  // Time allowed to obtain a connection (connect and handshake).
  void setTimeout(std::uint32_t ms);
  std::uint32_t timeout() const;
  // Period of the keep-alive ping on every open connection.
  void setHeartbeatInterval(std::uint32_t ms);
  std::uint32_t heartbeatInterval() const;
  // How long a connection may stay silent while a reply is awaited before it counts as lost.
  void setLostConnectionTimeout(std::uint32_t ms);
  std::uint32_t lostConnectionTimeout() const;

  // Overlapped client mode: network waits of a thread with a net-idle hook run the hook in
  // slices (client/net_idle.h). Throws DatabaseError while the transport is active.
  void setOverlappedClient(bool on);
  bool overlappedClient() const;

  // TLS on the connections of the server family (client/tls.h); a family without TLS refuses a
  // mode above prefer when it connects. Starts a new tally: tlsTally() then counts the
  // connections opened from now on. Throws DatabaseError while the transport is active.
  void setTls(TlsSettings tls);
  TlsSettings tls() const;
  // The TLS states of the server connections opened since the last setTls.
  TlsTally::Summary tlsSummary() const;

  // Switching off closes every connection opened through the transport: calls pending on them
  // fail with a lost-connection DatabaseError. Switching on opens nothing by itself.
  void setActive(bool on);
  bool active() const;

  // The server stopped answering: closes every connection opened through openConnection(), also
  // one still connecting or logging in (its opening fails with a lost connection), so that no
  // wait on the server goes on. Connections opened with a time-out of their own are left: they
  // never wait long. The transport stays active. Thread-safe.
  void abandonConnections();

  // The address part of the server name (see setServerName).
  std::string hostName() const;

  // Opens a new connection with the current settings and performs the protocol handshake.
  // Thread-safe. Throws DatabaseError (inactive transport, refused, unreachable, time-out).
  std::shared_ptr<Connection> openConnection();
  // As openConnection(), with the connect-and-handshake and the lost-connection time-outs set to
  // `timeoutMs` for this connection alone: for a connection that must never wait long on a server
  // that stopped answering (a run's stall watch).
  std::shared_ptr<Connection> openConnection(std::uint32_t timeoutMs);

  // How connections are made: the server family's (ServerFamily::openConnection), or a test's
  // scripted connection. Without one, openConnection() fails with err::kInvalidState. Throws
  // DatabaseError while the transport is active.
  using ConnectionFactory = std::function<std::shared_ptr<Connection>(const ConnectionSettings&)>;
  void setConnectionFactory(ConnectionFactory factory);

 private:
  std::shared_ptr<Connection> open(std::optional<std::uint32_t> timeoutMs);
  // Keeps `c` for setActive(false) (and for abandonConnections() when `abandonable`), or closes
  // it at once when the transport was switched off, or abandoned since the opening's `epoch`:
  // then throws what the opening fails with.
  void keep(const std::shared_ptr<Connection>& c, bool abandonable, std::uint64_t epoch);

  struct Opened {
    std::weak_ptr<Connection> connection;
    bool abandonable = false;
  };

  mutable qxsync::Mutex mu_;
  std::string serverName_ GUARDED_BY(mu_);
  std::uint16_t port_ GUARDED_BY(mu_) = 0;
  std::uint32_t timeout_ GUARDED_BY(mu_) = kDefaultTimeout;
  std::uint32_t heartbeatInterval_ GUARDED_BY(mu_) = kDefaultHeartbeatInterval;
  std::uint32_t lostConnectionTimeout_ GUARDED_BY(mu_) = kDefaultLostConnectionTimeout;
  bool overlappedClient_ GUARDED_BY(mu_) = false;
  TlsSettings tls_ GUARDED_BY(mu_);
  std::shared_ptr<TlsTally> tlsTally_ GUARDED_BY(mu_) = std::make_shared<TlsTally>();
  bool active_ GUARDED_BY(mu_) = false;
  ConnectionFactory factory_ GUARDED_BY(mu_);
  std::vector<Opened> connections_ GUARDED_BY(mu_);
  std::uint64_t abandonEpoch_ GUARDED_BY(mu_) = 0;  // counts abandonConnections() calls
};

}  // namespace qxclient

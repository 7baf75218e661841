/*
 * Holds the settings for a server's connections, opens connections through a replaceable factory,
 * and closes them when switched off or abandoned. open() copies the settings under mu_ and
 * connects without it; keep() then registers the result or rejects it if the transport changed
 * meanwhile. The list holds weak references, so callers own their connections and a dropped one
 * simply expires. The factory must be set before the transport is activated, and activation must
 * come before opening.
 */
#include "client/transport.h"

#include <algorithm>

#include "client/client_errors.h"
#include "client/connection.h"
#include "client/database_error.h"
#include "protocol/error_codes.h"
#include "sync/mutex.h"

namespace qxclient {

Transport::Transport() = default;

// Connections that callers still hold are closed here too, not just forgotten.
Transport::~Transport() {
  setActive(false);
}

void Transport::setServerName(std::string name) {
  qxsync::MutexLock l(mu_);
  serverName_ = std::move(name);
}
std::string Transport::serverName() const {
  qxsync::MutexLock l(mu_);
  return serverName_;
}
void Transport::setPort(std::uint16_t port) {
  qxsync::MutexLock l(mu_);
  port_ = port;
}
std::uint16_t Transport::port() const {
  qxsync::MutexLock l(mu_);
  return port_;
}
// Allowed while active: open() takes a copy, so a new value reaches only connections opened
// afterwards.
void Transport::setTimeout(std::uint32_t ms) {
  qxsync::MutexLock l(mu_);
  timeout_ = ms;
}
std::uint32_t Transport::timeout() const {
  qxsync::MutexLock l(mu_);
  return timeout_;
}
void Transport::setHeartbeatInterval(std::uint32_t ms) {
  qxsync::MutexLock l(mu_);
  heartbeatInterval_ = ms;
}
std::uint32_t Transport::heartbeatInterval() const {
  qxsync::MutexLock l(mu_);
  return heartbeatInterval_;
}
void Transport::setLostConnectionTimeout(std::uint32_t ms) {
  qxsync::MutexLock l(mu_);
  lostConnectionTimeout_ = ms;
}
std::uint32_t Transport::lostConnectionTimeout() const {
  qxsync::MutexLock l(mu_);
  return lostConnectionTimeout_;
}

void Transport::setOverlappedClient(bool on) {
  qxsync::MutexLock l(mu_);
  // Setting the current value again is accepted even while active; only a real change is refused.
  if (on == overlappedClient_) return;
  if (active_) {
    throw DatabaseError(err::kInvalidState,
                        "Cannot change OverlappedClient while the transport is active.");
  }
  overlappedClient_ = on;
}
bool Transport::overlappedClient() const {
  qxsync::MutexLock l(mu_);
  return overlappedClient_;
}

void Transport::setTls(TlsSettings tls) {
  qxsync::MutexLock l(mu_);
  if (active_) {
    throw DatabaseError(err::kInvalidState,
                        "Cannot change the TLS settings while the transport is active.");
  }
  tls_ = std::move(tls);
  // A fresh tally keeps counts from different settings apart; connections opened earlier hold the
  // old one through their own shared pointer.
  tlsTally_ = std::make_shared<TlsTally>();
}
TlsSettings Transport::tls() const {
  qxsync::MutexLock l(mu_);
  return tls_;
}
TlsTally::Summary Transport::tlsSummary() const {
  std::shared_ptr<TlsTally> tally;
  {
    qxsync::MutexLock l(mu_);
    // Copying the pointer lets mu_ go before the tally takes its own lock, and keeps the tally
    // alive if setTls replaces it.
    tally = tlsTally_;
  }
  return tally->summary();
}

void Transport::setActive(bool on) {
  std::vector<Opened> toClose;
  {
    qxsync::MutexLock l(mu_);
    active_ = on;
    // Swapping the list out lets close() run without mu_, so a slow close does not block other
    // callers. Activating leaves the list alone.
    if (!on) toClose.swap(connections_);
  }
  for (auto& opened : toClose) {
    if (auto c = opened.connection.lock()) c->close();
  }
}

void Transport::abandonConnections() {
  std::vector<std::shared_ptr<Connection>> toClose;
  {
    qxsync::MutexLock l(mu_);
    // The new epoch reaches connections still being opened and not yet listed: one begun at epoch
    // 3 finds 4 in keep() and is refused. The transport itself stays active, so later openings
    // work.
    ++abandonEpoch_;
    for (const Opened& opened : connections_) {
      // Connections opened with an explicit timeout are exempt and stay open.
      if (!opened.abandonable) continue;
      if (auto c = opened.connection.lock()) toClose.push_back(std::move(c));
    }
  }
  for (auto& c : toClose) c->close();
}

// Called from the opening hook and again once the factory returns, so it must tolerate the same
// connection twice. Checking and adding under one lock means a concurrent setActive(false) either
// finds the connection in the list or is noticed here.
void Transport::keep(const std::shared_ptr<Connection>& c, bool abandonable, std::uint64_t epoch) {
  bool active = false;
  {
    qxsync::MutexLock l(mu_);
    active = active_;
    const bool abandoned = abandonable && epoch != abandonEpoch_;
    if (active && !abandoned) {
      for (const Opened& opened : connections_) {
        if (opened.connection.lock() == c) return;  // told while connecting, kept already
      }
      // Expired entries are removed only when a new one is added, which keeps the list from
      // growing over a long run.
      std::erase_if(connections_, [](const Opened& o) { return o.connection.expired(); });
      connections_.push_back(Opened{c, abandonable});
      return;
    }
  }
  c->close();  // switched off or abandoned while it was being opened
  // Being switched off takes precedence over being abandoned when both happened.
  if (!active) throw DatabaseError(err::kInvalidState, "The transport is not active.");
  throw DatabaseError(qxproto::err::kLostConnection,
                      "The connection was abandoned: the server stopped answering.");
}
bool Transport::active() const {
  qxsync::MutexLock l(mu_);
  return active_;
}

void Transport::setConnectionFactory(ConnectionFactory factory) {
  qxsync::MutexLock l(mu_);
  if (active_) {
    throw DatabaseError(err::kInvalidState,
                        "Cannot change how connections are made while the transport is active.");
  }
  factory_ = std::move(factory);
}

std::string Transport::hostName() const {
  qxsync::MutexLock l(mu_);
  // Only the part after the first '@' is the host: "main@db1" gives "db1", and a name without '@'
  // is used whole.
  auto at = serverName_.find('@');
  return at == std::string::npos ? serverName_ : serverName_.substr(at + 1);
}

std::shared_ptr<Connection> Transport::openConnection() {
  return open(std::nullopt);
}

std::shared_ptr<Connection> Transport::openConnection(std::uint32_t timeoutMs) {
  return open(timeoutMs);
}

std::shared_ptr<Connection> Transport::open(std::optional<std::uint32_t> timeoutMs) {
  ConnectionSettings s;
  ConnectionFactory factory;
  std::uint64_t epoch = 0;
  {
    qxsync::MutexLock l(mu_);
    if (!active_) throw DatabaseError(err::kInvalidState, "The transport is not active.");
    auto at = serverName_.find('@');
    s.host = at == std::string::npos ? serverName_ : serverName_.substr(at + 1);
    s.port = port_;
    s.timeoutMs = timeout_;
    s.heartbeatMs = heartbeatInterval_;
    s.lostConnectionMs = lostConnectionTimeout_;
    s.overlapped = overlappedClient_;
    s.tls = tls_;
    s.tlsTally = tlsTally_;
    // An explicit timeout replaces both limits for this connection alone; zero counts as given,
    // since the optional is tested and not its value.
    if (timeoutMs) s.timeoutMs = s.lostConnectionMs = *timeoutMs;
    factory = factory_;
    epoch = abandonEpoch_;
  }
  const bool abandonable = !timeoutMs;
  // The hook lets a connection be listed while it is still connecting, so switching off can close
  // it midway. It captures this, so the transport must outlive the attempt.
  s.opening = [this, abandonable, epoch](const std::shared_ptr<Connection>& c) {
    keep(c, abandonable, epoch);
  };
  // Outside the lock: connecting may take up to Timeout.
  if (!factory) {
    throw DatabaseError(err::kInvalidState,
                        "The transport has no server family: it cannot make connections.");
  }
  auto c = factory(s);
  if (!c) throw DatabaseError(qxproto::err::kLostConnection, "No connection could be made.");
  // Covers a factory that never called the hook, and catches an abandonment or switch-off that
  // came after it did.
  keep(c, abandonable, epoch);
  return c;
}

}  // namespace qxclient

// The TCP connection to qxdb. Reading, timers and keep-alive happen on the I/O thread
// (io_runtime.h). A caller writes its request on the socket itself when no other write is
// queued (one non-blocking send, under the connection's lock), and otherwise queues it behind
// the I/O thread's write in flight; then it blocks in netWait() until the reply, the
// connection's failure or a time-out ends the wait. Writing in the caller spares each request
// a hop through the I/O thread. Every deadline is a timer on the I/O thread that fails the
// connection, so no wait can hang:
//   - Timeout: from the start of the connect until the handshake reply;
//   - LostConnectionTimeout: silence while any reply (a request's or a ping's) is awaited. Its
//     timer is armed once and, when it fires, re-armed for the latest send or receive plus the
//     time-out while replies are awaited; it rests after a silence with nothing awaited, and only
//     a request that finds it resting asks the I/O thread to arm it again;
//   - HeartbeatInterval: a ping on every period, which the server answers with Ok.
#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "client/client_errors.h"
#include "client/connection.h"
#include "client/database_error.h"
#include "client/io_runtime.h"
#include "client/login_cache.h"
#include "client/net_wait.h"
#include "client/tcp_keepalive.h"
#include "client/tls.h"
#include "families/qxdb/family.h"
#include "protocol/error_codes.h"
#include "protocol/messages.h"
#include "protocol/scram.h"
#include "sync/mutex.h"

namespace qxclient {
namespace {

namespace err = qxproto::err;
using asio::ip::tcp;

constexpr std::uint32_t kPingIdBit = 0x80000000u;  // ids of keep-alive pings; requests stay below

// The text of a send or receive error (the end of stream: the server closed the connection). The
// I/O thread outlives main, so such an error may be seen
// while the program exits, after the error category objects are destroyed: the text is made
// without a call on the category (the system's errors by strerror, asio's end of stream by hand,
// any other by its number). An ASan run crashed in message() there.
std::string ioErrorText(const std::error_code& ec) {
  const std::error_category* category = &ec.category();
  if (category == &std::system_category() || category == &std::generic_category()) {
    char buffer[256];
    return ::strerror_r(ec.value(), buffer, sizeof buffer);  // GNU: returns the text
  }
  if (category == &asio::error::get_misc_category() && ec.value() == asio::error::eof)
    return "the server closed it.";
  return fmt::format("I/O error {}", ec.value());
}

class TcpConnection final : public Connection, public std::enable_shared_from_this<TcpConnection> {
 public:
  explicit TcpConnection(const ConnectionSettings& s)
      : settings_(s),
        socket_(ioContext()),
        resolver_(ioContext()),
        connectTimer_(ioContext()),
        heartbeat_(ioContext()),
        watchdog_(ioContext()) {}

  // Connects and exchanges Hello within settings_.timeoutMs.
  void connect() {
    asio::post(ioContext(), [self = shared_from_this()] { self->startConnect(); });
    netWait(
        mu_, cv_, [this]() REQUIRES(mu_) { return connected_ || !open_; }, settings_.overlapped,
        this, 0);
    throwIfFailed();
    const qxproto::Message reply =
        request(qxproto::Hello{qxproto::kMagic, qxproto::kVersion, "qxclient"});
    const auto* hello = std::get_if<qxproto::HelloReply>(&reply.body);
    if (!hello || hello->magic != qxproto::kMagic || hello->version != qxproto::kVersion) {
      close();
      throw DatabaseError(err::kProtocol,
                          "The server at " + where() + " does not speak the qxdb protocol.");
    }
    {
      qxsync::MutexLock lk(mu_);
      serverName_ = hello->serverName;
    }
    asio::post(ioContext(), [self = shared_from_this()] { self->scheduleHeartbeat(); });
  }

  // A server that breaks the SCRAM exchange (a malformed challenge, too many iterations, a
  // wrong signature) is a protocol violation, never a wrong password (10036).
  void login(const std::string& user, const std::string& password, LoginCache* cache) override {
    qxproto::scram::Client scram(user, password, {}, cache);
    auto challenge =
        expect<qxproto::LoginChallenge>(request(qxproto::LoginStart{scram.clientFirst()}));
    std::string clientFinal;
    try {
      clientFinal = scram.clientFinal(challenge.serverFirst);
    } catch (const qxproto::scram::ScramError& e) {
      throw DatabaseError(err::kProtocol, std::string("Login failed: ") + e.what() + ".");
    }
    auto done = expect<qxproto::LoginDone>(request(qxproto::LoginFinish{std::move(clientFinal)}));
    if (!scram.verifyServerFinal(done.serverFinal)) {
      throw DatabaseError(err::kProtocol,
                          "Login failed: the server did not prove that it knows the credentials.");
    }
  }

  std::vector<std::string> aliasNames() override {
    return expect<qxproto::AliasList>(request(qxproto::ListAliases{})).names;
  }
  std::uint32_t openDatabase(const std::string& alias) override {
    return expect<qxproto::Handle>(request(qxproto::OpenDatabase{alias})).handle;
  }
  void closeDatabase(std::uint32_t db) override { expectOk(request(qxproto::CloseDatabase{db})); }
  void dropTable(std::uint32_t db, const std::string& table) override {
    expectOk(request(qxproto::DropTable{db, table}));
  }
  void startTransaction(std::uint32_t db) override {
    expectOk(request(qxproto::StartTransaction{db}));
  }
  void commit(std::uint32_t db) override { expectOk(request(qxproto::Commit{db})); }
  void rollback(std::uint32_t db) override { expectOk(request(qxproto::Rollback{db})); }
  qxproto::ResultSet execute(std::uint32_t db, const std::string& sql,
                             std::uint32_t timeoutMs) override {
    prepareExecute(db, sql, timeoutMs);
    return expect<qxproto::Result>(requestFrame(prepared_->frame)).rows;
  }
  void prepareExecute(std::uint32_t db, const std::string& sql, std::uint32_t timeoutMs) override {
    if (prepared_ && prepared_->db == db && prepared_->timeoutMs == timeoutMs &&
        prepared_->sql == sql) {
      return;
    }
    std::string frame = encodeFrame(qxproto::Execute{db, sql, timeoutMs});
    prepared_ = PreparedExecute{db, timeoutMs, sql, std::move(frame)};
  }
  std::uint32_t openTable(std::uint32_t db, const std::string& table, bool exclusive) override {
    return expect<qxproto::Handle>(request(qxproto::OpenTable{db, table, exclusive})).handle;
  }
  void closeTable(std::uint32_t table) override { expectOk(request(qxproto::CloseTable{table})); }
  void closeInactive() override { expectOk(request(qxproto::CloseInactive{})); }
  void setLabel(const std::string& label) override { expectOk(request(qxproto::SetLabel{label})); }
  std::vector<qxproto::SessionTimes> readTimes(bool every) override {
    return expect<qxproto::Times>(request(qxproto::ReadTimes{every})).sessions;
  }

  void close() override {
    if (markFailed(err::kLostConnection, "The connection to " + where() + " was closed.")) {
      asio::post(ioContext(), [self = shared_from_this()] { self->shutdown(); });
    }
  }

  bool isOpen() const override {
    qxsync::MutexLock l(mu_);
    return open_;
  }

  std::string serverVersion() const override {
    qxsync::MutexLock lk(mu_);
    return serverName_;
  }

 private:
  std::string where() const { return fmt::format("{}:{}", settings_.host, settings_.port); }

  // ---- caller side ----

  // Sends one request and blocks until its reply. Server errors become DatabaseError.
  qxproto::Message request(qxproto::Body body) {
    std::string frame = encodeFrame(std::move(body));
    return requestFrame(frame);
  }

  // A request's frame with a placeholder request id; requestFrame() fills in the id.
  static std::string encodeFrame(qxproto::Body body) {
    try {
      return qxproto::encodeFrame(qxproto::Message{0, std::move(body)});
    } catch (const qxproto::ProtocolError& e) {
      throw DatabaseError(e.code(), e.what());
    }
  }

  // Sends an encoded request under the next request id and blocks until its reply. The id is
  // written into `frame` in place: the payload begins with the kind (one byte) and the request
  // id (u32, big-endian), see docs/protocol.md.
  qxproto::Message requestFrame(std::string& frame) {
    std::uint32_t id;
    {
      qxsync::MutexLock l(mu_);
      if (!open_) throw DatabaseError(failCode_, failMessage_);
      id = nextId_++;
      if (nextId_ >= kPingIdBit) nextId_ = 1;
      awaitedId_ = id;
      reply_.reset();
    }
    constexpr std::size_t kIdAt = qxproto::kFrameHeaderSize + 1;
    for (std::size_t i = 0; i < 4; ++i) {
      frame[kIdAt + i] = static_cast<char>(static_cast<unsigned char>(id >> (24 - 8 * i)));
    }
    write(frame);
    netWait(
        mu_, cv_, [this]() REQUIRES(mu_) { return reply_.has_value() || !open_; },
        settings_.overlapped, this, id);

    qxsync::UniqueLock l(mu_);
    awaitedId_ = 0;
    if (!reply_) throw DatabaseError(failCode_, failMessage_);
    qxproto::Message reply = std::move(*reply_);
    reply_.reset();
    l.unlock();
    if (const auto* e = std::get_if<qxproto::Error>(&reply.body))
      throw DatabaseError(e->code, e->message);
    return reply;
  }

  template <class T>
  T expect(qxproto::Message m) {
    if (auto* v = std::get_if<T>(&m.body)) return std::move(*v);
    throw DatabaseError(err::kProtocol, std::string("Unexpected reply from the server: ") +
                                            qxproto::kindName(m.body) + ".");
  }
  void expectOk(qxproto::Message m) { expect<qxproto::Ok>(std::move(m)); }

  void throwIfFailed() EXCLUDES(mu_) {
    qxsync::MutexLock l(mu_);
    if (!open_) throw DatabaseError(failCode_, failMessage_);
  }

  // Records the first failure and wakes the waiter; false when already failed. Any thread.
  bool markFailed(int code, const std::string& message) EXCLUDES(mu_) {
    {
      qxsync::MutexLock l(mu_);
      if (!markFailedLocked(code, message)) return false;
    }
    cv_.notify_all();
    return true;
  }

  // As markFailed, with mu_ held and without the wake-up. From here on no caller writes on the
  // socket, so the I/O thread may close it.
  bool markFailedLocked(int code, const std::string& message) REQUIRES(mu_) {
    if (!open_) return false;
    open_ = false;
    fd_ = -1;
    failCode_ = code;
    failMessage_ = message;
    return true;
  }

  // Caller side of a request's bytes: written here when nothing is queued, else queued behind
  // the write in flight; a part the socket does not take at once is left to the I/O thread.
  // A failure marks the connection failed; the caller's wait reports it.
  void write(std::string_view bytes) {
    bool startWriter = false;
    bool startWatchdog = false;
    {
      qxsync::UniqueLock l(mu_);
      if (!open_) return;
      startWatchdog = expectReplyLocked();
      if (writeQueue_.empty() && fd_ >= 0) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(bytes.size())) {
          l.unlock();
          if (startWatchdog) postArmWatchdog();
          return;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          const std::error_code ec(errno, std::generic_category());
          markFailedLocked(err::kLostConnection,
                           fmt::format("Connection to {} lost: {}", where(), ioErrorText(ec)));
          l.unlock();
          cv_.notify_all();
          asio::post(ioContext(), [self = shared_from_this()] { self->shutdown(); });
          return;
        }
        if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      writeQueue_.emplace_back(bytes);
      startWriter = writeQueue_.size() == 1;  // else the write in flight goes on with it
    }
    if (startWatchdog) postArmWatchdog();
    if (startWriter) asio::post(ioContext(), [self = shared_from_this()] { self->writeNext(); });
  }

  void postArmWatchdog() {
    asio::post(ioContext(), [self = shared_from_this()] { self->armWatchdog(); });
  }

  // Counts one more awaited reply and restarts the silence clock; true when the watchdog rests
  // and the caller must have the I/O thread arm it. With mu_ held.
  bool expectReplyLocked() REQUIRES(mu_) {
    ++awaitedReplies_;
    lastActivity_ = std::chrono::steady_clock::now();
    if (settings_.lostConnectionMs == 0 || watchdogArmed_) return false;
    watchdogArmed_ = true;
    return true;
  }

  // ---- I/O thread ----

  void fail(int code, const std::string& message) {
    markFailed(code, message);
    shutdown();
  }

  void shutdown() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    resolver_.cancel();
    connectTimer_.cancel();
    heartbeat_.cancel();
    watchdog_.cancel();
    // The write queue stays: a write in flight still refers to its front until it completes.
  }

  bool stillOpen() EXCLUDES(mu_) {
    qxsync::MutexLock l(mu_);
    return open_;
  }

  void startConnect() {
    if (!stillOpen()) return;
    if (settings_.timeoutMs > 0) {
      connectTimer_.expires_after(std::chrono::milliseconds(settings_.timeoutMs));
      connectTimer_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (ec || self->handshakeDone_) return;  // connected in time
        self->fail(err::kConnectTimeout, fmt::format("No connection to {} within {} ms.",
                                                     self->where(), self->settings_.timeoutMs));
      });
    }
    if (settings_.host.empty()) {
      fail(err::kLostConnection, "No server address given.");
      return;
    }
    resolver_.async_resolve(
        settings_.host, std::to_string(settings_.port),
        [self = shared_from_this()](std::error_code ec, tcp::resolver::results_type results) {
          if (!self->stillOpen()) return;
          if (ec) {
            self->fail(err::kLostConnection,
                       fmt::format("Unable to find server {}: {}", self->where(), ec.message()));
            return;
          }
          asio::async_connect(
              self->socket_, results,
              [self](std::error_code ec2, const tcp::endpoint&) { self->onConnected(ec2); });
        });
  }

  void onConnected(std::error_code ec) {
    if (!stillOpen()) return;
    if (ec) {
      fail(err::kLostConnection, fmt::format("Unable to connect to {}: {}", where(), ec.message()));
      return;
    }
    std::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // A refused option leaves the connection without it; the protocol's heartbeat still runs.
    if (settings_.deadHostMs > 0)
      qxclient::applyKeepalive(socket_.native_handle(),
                               qxclient::keepaliveWithin(settings_.deadHostMs));
    readHeader();
    {
      qxsync::MutexLock l(mu_);
      connected_ = true;
      if (open_) fd_ = socket_.native_handle();
    }
    cv_.notify_all();
  }

  // The I/O thread's own messages (pings, each awaiting its reply) always go through the queue.
  void send(std::string bytes) {
    bool start = false;
    bool startWatchdog = false;
    {
      qxsync::MutexLock l(mu_);
      if (!open_) return;
      startWatchdog = expectReplyLocked();
      writeQueue_.push_back(std::move(bytes));
      start = writeQueue_.size() == 1;
    }
    if (startWatchdog) armWatchdog();
    if (start) writeNext();
  }

  // Writes the queue's front; its completion pops it and goes on while the queue holds more.
  // The front stays in place (a deque keeps its elements where they are when others are added)
  // until that completion, even if the connection shuts down meanwhile.
  void writeNext() {
    const std::string* front = nullptr;
    {
      qxsync::MutexLock l(mu_);
      if (!open_ || writeQueue_.empty()) return;
      front = &writeQueue_.front();
    }
    asio::async_write(
        socket_, asio::buffer(*front),
        [self = shared_from_this()](std::error_code ec, std::size_t) {
          if (ec) {
            self->fail(err::kLostConnection,
                       fmt::format("Connection to {} lost: {}", self->where(), ioErrorText(ec)));
            return;
          }
          bool more = false;
          {
            qxsync::MutexLock l(self->mu_);
            if (self->writeQueue_.empty()) return;
            self->writeQueue_.pop_front();
            more = !self->writeQueue_.empty();
          }
          if (more) self->writeNext();
        });
  }

  void readHeader() {
    asio::async_read(socket_, asio::buffer(header_),
                     [self = shared_from_this()](std::error_code ec, std::size_t) {
                       if (ec) return self->onReadError(ec);
                       std::uint32_t n = 0;
                       try {
                         n = qxproto::parseFrameHeader(self->header_.data());
                       } catch (const qxproto::ProtocolError& e) {
                         return self->fail(e.code(), e.what());
                       }
                       self->payload_.resize(n);
                       self->readPayload();
                     });
  }

  void readPayload() {
    asio::async_read(socket_, asio::buffer(payload_),
                     [self = shared_from_this()](std::error_code ec, std::size_t) {
                       if (ec) return self->onReadError(ec);
                       qxproto::Message m;
                       try {
                         m = qxproto::decode(self->payload_);
                       } catch (const qxproto::ProtocolError& e) {
                         return self->fail(e.code(), e.what());
                       }
                       if (self->dispatch(std::move(m))) self->readHeader();
                     });
  }

  void onReadError(std::error_code ec) {
    fail(err::kLostConnection, fmt::format("Connection to {} lost: {}", where(), ioErrorText(ec)));
  }

  // One reply arrived. False when the connection ended with it.
  bool dispatch(qxproto::Message m) {
    {
      qxsync::MutexLock l(mu_);
      if (awaitedReplies_ > 0) --awaitedReplies_;
      lastActivity_ = std::chrono::steady_clock::now();
    }
    if (m.requestId == 0) {  // about the connection itself; the server closes it after this
      const auto* e = std::get_if<qxproto::Error>(&m.body);
      fail(e ? e->code : err::kProtocol, e ? e->message : "Unexpected message from the server.");
      return false;
    }
    if (m.requestId & kPingIdBit) return true;
    if (!handshakeDone_ && std::holds_alternative<qxproto::HelloReply>(m.body)) {
      handshakeDone_ = true;  // the connection is obtained: Timeout no longer applies
      connectTimer_.cancel();
    }
    qxsync::UniqueLock l(mu_);
    if (m.requestId != awaitedId_ || reply_) {
      l.unlock();
      fail(err::kProtocol,
           fmt::format("Reply {} from the server answers no request.", m.requestId));
      return false;
    }
    reply_ = std::move(m);
    l.unlock();
    cv_.notify_all();
    return true;
  }

  // Silence counts only while a reply is awaited; every send or receive restarts the clock.
  // Arms the timer for the clock's current deadline; one wait at a time (watchdogArmed_).
  void armWatchdog() {
    std::chrono::steady_clock::time_point deadline;
    {
      qxsync::MutexLock l(mu_);
      deadline = lastActivity_ + std::chrono::milliseconds(settings_.lostConnectionMs);
    }
    watchdog_.expires_at(deadline);
    watchdog_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->onWatchdog();  // cancelled only by the shutdown
    });
  }

  void onWatchdog() {
    bool lost = false;
    {
      qxsync::MutexLock l(mu_);
      if (!open_ || awaitedReplies_ == 0) {
        watchdogArmed_ = false;  // rests until a reply is awaited again
        return;
      }
      lost = std::chrono::steady_clock::now() - lastActivity_ >=
             std::chrono::milliseconds(settings_.lostConnectionMs);
    }
    if (!lost) {
      armWatchdog();  // something was sent or received meanwhile: wait for the new deadline
      return;
    }
    fail(err::kLostConnection, fmt::format("Connection to {} lost: no answer within {} ms.",
                                           where(), settings_.lostConnectionMs));
  }

  void scheduleHeartbeat() {
    if (settings_.heartbeatMs == 0 || !stillOpen()) return;
    heartbeat_.expires_after(std::chrono::milliseconds(settings_.heartbeatMs));
    heartbeat_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || !self->stillOpen()) return;
      const std::uint32_t id = kPingIdBit | (self->nextPingId_++ & ~kPingIdBit);
      self->send(qxproto::encodeFrame(qxproto::Message{id, qxproto::Ping{}}));
      self->scheduleHeartbeat();
    });
  }

  const ConnectionSettings settings_;

  mutable qxsync::Mutex mu_;
  std::string serverName_ GUARDED_BY(mu_);  // from the HelloReply
  std::condition_variable cv_;
  bool open_ GUARDED_BY(mu_) = true;  // false once failed or closed; never true again
  int failCode_ GUARDED_BY(mu_) = 0;
  std::string failMessage_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;  // TCP connected
  std::uint32_t nextId_ GUARDED_BY(mu_) = 1;
  std::uint32_t awaitedId_ GUARDED_BY(mu_) = 0;
  std::optional<qxproto::Message> reply_ GUARDED_BY(mu_);
  int fd_ GUARDED_BY(mu_) =
      -1;  // the socket's descriptor while connected and open: callers write on it
  // Bytes not yet written, oldest first; non-empty means the I/O thread is writing the front.
  std::deque<std::string> writeQueue_ GUARDED_BY(mu_);
  std::uint32_t awaitedReplies_ GUARDED_BY(mu_) = 0;  // request and ping replies still to come
  std::chrono::steady_clock::time_point lastActivity_ GUARDED_BY(mu_);  // latest send or receive
  bool watchdogArmed_ GUARDED_BY(mu_) =
      false;  // a wait of the watchdog is pending (or its arming posted)

  // State below belongs to the I/O thread.
  tcp::socket socket_;
  tcp::resolver resolver_;
  asio::steady_timer connectTimer_;
  asio::steady_timer heartbeat_;
  asio::steady_timer watchdog_;
  std::array<unsigned char, qxproto::kFrameHeaderSize> header_{};
  std::string payload_;
  bool handshakeDone_ = false;
  std::uint32_t nextPingId_ = 1;

  // The latest Execute request, encoded: repeated executions (and a prepared one) only send it.
  // Belongs to the thread issuing requests, like the requests themselves.
  struct PreparedExecute {
    std::uint32_t db;
    std::uint32_t timeoutMs;
    std::string sql;
    std::string frame;
  };
  std::optional<PreparedExecute> prepared_;
};

}  // namespace

}  // namespace qxclient

namespace qxfamilies::qxdb {

std::shared_ptr<qxclient::Connection> openConnection(const qxclient::ConnectionSettings& settings) {
  using qxclient::TlsMode;
  // qxdb speaks plain TCP (its login is SCRAM: the password never crosses the wire); a mode
  // that insists on TLS is refused before anything is sent, never quietly met without it. A CA
  // file given that cannot be read is a fault of the settings here as on any server.
  qxclient::checkCaFile(settings.tls);
  if (settings.tls.mode > TlsMode::kPrefer) {
    throw qxclient::DatabaseError(
        qxclient::err::kTls,
        fmt::format("qxdb offers no TLS: the TLS mode {} cannot be met at {}:{} "
                    "(use disable or prefer).",
                    qxclient::tlsModeName(settings.tls.mode), settings.host, settings.port));
  }
  auto c = std::make_shared<qxclient::TcpConnection>(settings);
  try {
    if (settings.opening) settings.opening(c);  // a close from now on ends the connect
    c->connect();
  } catch (...) {
    c->close();
    throw;
  }
  if (settings.tlsTally) settings.tlsTally->add(qxclient::TlsState{});
  return c;
}

}  // namespace qxfamilies::qxdb

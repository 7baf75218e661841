// The request loop of one session. Faults of the connection itself (malformed or oversized
// frame, bad handshake) get one error reply with request id 0 and close the connection; faults of
// a request (engine errors, a wrong login) get an error reply and the session goes on.
#include "dbserver/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace qxdb {
namespace {

using namespace qxproto;

const char kBadLogin[] = "Invalid user name or password.";

// Before login only the handshake and the login messages are of use, and they are tiny: a larger
// frame from a client nobody knows yet is refused before any of it is read.
constexpr std::uint32_t kMaxPreLoginFrame = 64 * 1024;
// A payload is read in pieces that start at this size and double with what has arrived, so the
// buffer stays within twice the bytes actually received, whatever size the header announces.
constexpr std::size_t kFirstReadPiece = 4 * 1024;

// The login deadline passed.
struct LoginTimedOut : std::runtime_error {
  LoginTimedOut() : std::runtime_error("no login in time") {}
};

[[noreturn]] void throwErrno() { throw std::system_error(errno, std::generic_category()); }

Error errorOf(int code, std::string message) { return Error{static_cast<std::int32_t>(code), std::move(message)}; }

// Marks the session as inside an engine call for its lifetime.
class EngineScope {
 public:
  EngineScope(std::mutex& mu, bool& flag, std::condition_variable& left) : mu_(mu), flag_(flag), left_(left) {
    std::lock_guard lock(mu_);
    flag_ = true;
  }
  ~EngineScope() {
    {
      std::lock_guard lock(mu_);
      flag_ = false;
    }
    left_.notify_all();
  }
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;

 private:
  std::mutex& mu_;
  bool& flag_;
  std::condition_variable& left_;
};

// Unwatches on every way out of a request.
class WatchScope {
 public:
  WatchScope(HangupWatcher& w, int fd, std::function<void()> onHangup) : w_(w), token_(w.watch(fd, std::move(onHangup))) {}
  ~WatchScope() { w_.unwatch(token_); }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  HangupWatcher& w_;
  std::uint64_t token_;
};

}  // namespace

Session::Session(asio::ip::tcp::socket socket, SessionContext& ctx)
    : socket_(std::move(socket)), ctx_(ctx), loginDeadline_(std::chrono::steady_clock::now() + ctx.loginTimeout) {
  asio::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  socket_.set_option(asio::socket_base::keep_alive(true), ec);
}

Session::~Session() = default;

void Session::stop() {
  stopping_ = true;
  cancel();
  // Wakes a blocking read; the fd stays valid because the socket closes only with the Session.
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

bool Session::waitOutsideEngine(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(engineMu_);
  return leftEngine_.wait_until(lock, deadline, [&] { return !inEngine_; });
}

void Session::cancel() {
  std::lock_guard lock(engineMu_);
  if (engine_) engine_->cancel();
}

void Session::awaitReady(short events) {
  if (loggedIn_) return;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(loginDeadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw LoginTimedOut{};
    pollfd p{socket_.native_handle(), events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (r > 0) return;  // ready, or hung up / failed: the next recv or send tells which
    if (r < 0 && errno != EINTR) throwErrno();
  }
}

std::size_t Session::readExact(char* data, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    awaitReady(POLLIN);
    const ssize_t k = ::recv(socket_.native_handle(), data + got, n - got, loggedIn_ ? 0 : MSG_DONTWAIT);
    if (k > 0) {
      got += static_cast<std::size_t>(k);
    } else if (k == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      throwErrno();
    }
  }
  return got;
}

void Session::writeAll(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    awaitReady(POLLOUT);
    const ssize_t k = ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent,
                             MSG_NOSIGNAL | (loggedIn_ ? 0 : MSG_DONTWAIT));
    if (k >= 0) {
      sent += static_cast<std::size_t>(k);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      throwErrno();
    }
  }
}

std::optional<Message> Session::readMessage() {
  unsigned char header[kFrameHeaderSize];
  const std::size_t got = readExact(reinterpret_cast<char*>(header), sizeof header);
  if (got == 0) return std::nullopt;
  if (got < sizeof header) throw ProtocolError(err::kProtocol, "The connection ended inside a frame header.");
  const std::uint32_t size = parseFrameHeader(header);  // throws on an oversized frame
  if (!loggedIn_ && size > kMaxPreLoginFrame)
    throw ProtocolError(err::kFrameTooLarge, "Frame of " + std::to_string(size) + " bytes exceeds the limit of " +
                                                 std::to_string(kMaxPreLoginFrame) + " bytes before login.");
  std::string payload;
  while (payload.size() < size) {
    const std::size_t have = payload.size();
    const std::size_t piece = std::min<std::size_t>(size - have, std::max(kFirstReadPiece, have));
    payload.resize(have + piece);
    if (readExact(payload.data() + have, piece) < piece)
      throw ProtocolError(err::kProtocol, "The connection ended inside a frame.");
  }
  return decode(payload);
}

void Session::writeMessage(const Message& m) {
  std::string bytes;
  try {
    bytes = encodeFrame(m);
  } catch (const ProtocolError& e) {
    // A reply too large for one frame (a huge result set) becomes an error reply.
    bytes = encodeFrame(Message{m.requestId, errorOf(e.code(), "The reply exceeds the frame size limit.")});
  }
  writeAll(bytes);
}

void Session::run() {
  try {
    try {
      serve();
    } catch (const ProtocolError& e) {
      // The connection is out of step: say why, then close it.
      writeMessage(Message{0, errorOf(e.code(), e.what())});
    } catch (const LoginTimedOut&) {
      // Say why in one try that cannot block; a client that reads nothing just sees the close.
      const auto bytes = encodeFrame(Message{
          0, errorOf(err::kLoginTimeout, "No login within " + std::to_string(ctx_.loginTimeout.count()) +
                                             " ms: the server closes the connection.")});
      ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  } catch (const std::exception&) {
    // The peer is gone or the socket failed: nothing left to tell anyone.
  }
  {
    std::lock_guard lock(engineMu_);
    engine_.reset();  // rolls back, drops temporary tables, releases locks
  }
  ::shutdown(socket_.native_handle(), SHUT_RDWR);  // the client sees the end now, not at reaping
}

void Session::serve() {
  auto first = readMessage();
  if (!first) return;
  const auto* hello = std::get_if<Hello>(&first->body);
  if (hello == nullptr || hello->magic != kMagic) {
    writeMessage(Message{0, errorOf(err::kProtocol, "Expected the qxdb handshake.")});
    return;
  }
  if (hello->version != kVersion) {
    writeMessage(Message{0, errorOf(err::kProtocol, "Unsupported protocol version " + std::to_string(hello->version) +
                                                        "; this server speaks " + std::to_string(kVersion) + ".")});
    return;
  }
  writeMessage(Message{first->requestId, HelloReply{kMagic, kVersion, "qxdb"}});
  while (!stopping_) {
    auto request = readMessage();
    if (!request) return;
    writeMessage(Message{request->requestId, handle(request->body)});
  }
}

Body Session::handle(const Body& request) {
  if (const auto* m = std::get_if<LoginStart>(&request)) {
    if (loggedIn_) return errorOf(err::kProtocol, "The session is logged in already.");
    login_.emplace([this](const std::string& user) { return ctx_.users.find(user); }, ctx_.fakeSeed);
    try {
      return LoginChallenge{login_->serverFirst(m->clientFirst)};
    } catch (const scram::ScramError&) {
      login_.reset();
      return errorOf(err::kProtocol, "Malformed login message.");
    }
  }
  if (const auto* m = std::get_if<LoginFinish>(&request)) {
    if (!login_) return errorOf(err::kProtocol, "No login in progress.");
    std::optional<std::string> serverFinal;
    try {
      serverFinal = login_->serverFinal(m->clientFinal);
    } catch (const scram::ScramError&) {
      login_.reset();
      return errorOf(err::kProtocol, "Malformed login message.");
    }
    login_.reset();
    if (!serverFinal) return errorOf(err::kInvalidUserPassword, kBadLogin);
    try {
      auto engine = std::make_unique<SessionEngine>(ctx_.catalog);
      std::lock_guard lock(engineMu_);
      engine_ = std::move(engine);
    } catch (const EngineError& e) {
      return errorOf(e.code(), e.message());
    }
    loggedIn_ = true;
    return LoginDone{*serverFinal};
  }
  if (std::holds_alternative<Ping>(request)) return Ok{};
  if (std::holds_alternative<Hello>(request)) return errorOf(err::kProtocol, "Handshake already done.");
  if (!loggedIn_) return errorOf(err::kNotLoggedIn, "Not logged in.");
  if (std::holds_alternative<ListAliases>(request)) return AliasList{ctx_.catalog.aliasNames()};

  // Engine work may wait on locks or run for seconds: cancel it if the client hangs up meanwhile.
  try {
    EngineScope inEngine(engineMu_, inEngine_, leftEngine_);
    WatchScope watch(ctx_.watcher, socket_.native_handle(), [this] { cancel(); });
    return handleEngine(request);
  } catch (const EngineError& e) {
    return errorOf(e.code(), e.message());
  } catch (const std::exception& e) {
    return errorOf(err::kInternal, std::string("Internal server error: ") + e.what());
  }
}

Body Session::handleEngine(const Body& request) {
  SessionEngine& e = *engine_;
  return std::visit(
      [&](const auto& m) -> Body {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, OpenDatabase>) {
          return Handle{e.openDatabase(m.alias)};
        } else if constexpr (std::is_same_v<T, CloseDatabase>) {
          e.closeDatabase(m.db);
          return Ok{};
        } else if constexpr (std::is_same_v<T, DropTable>) {
          e.dropTable(m.db, m.table);
          return Ok{};
        } else if constexpr (std::is_same_v<T, StartTransaction>) {
          e.startTransaction(m.db);
          return Ok{};
        } else if constexpr (std::is_same_v<T, Commit>) {
          e.commit(m.db);
          return Ok{};
        } else if constexpr (std::is_same_v<T, Rollback>) {
          e.rollback(m.db);
          return Ok{};
        } else if constexpr (std::is_same_v<T, Execute>) {
          return Result{e.execute(m.db, m.sql, m.timeoutMs)};
        } else if constexpr (std::is_same_v<T, OpenTable>) {
          return Handle{e.openTable(m.db, m.table, m.exclusive)};
        } else if constexpr (std::is_same_v<T, CloseTable>) {
          e.closeTable(m.table);
          return Ok{};
        } else if constexpr (std::is_same_v<T, CloseInactive>) {
          e.closeInactive();
          return Ok{};
        } else {
          // A reply kind sent as a request.
          return errorOf(err::kProtocol, std::string("Unexpected message ") + kindName(request) + ".");
        }
      },
      request);
}

}  // namespace qxdb

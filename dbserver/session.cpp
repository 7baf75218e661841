// The request loop of one logged-in session. Faults of the connection itself (a malformed or
// oversized frame) get one error reply with request id 0 and close the connection; faults of a
// request (engine errors) get an error reply and the session goes on.
#include "dbserver/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "sync/mutex.h"

namespace qxdb {
namespace {

using namespace qxproto;

// A payload is read in pieces that start at this size and double with what has arrived, so the
// buffer stays within twice the bytes actually received, whatever size the header announces.
constexpr std::size_t kFirstReadPiece = 4 * 1024;

[[noreturn]] void throwErrno() {
  throw std::system_error(errno, std::generic_category());
}

Error errorOf(int code, std::string message) {
  return Error{static_cast<std::int32_t>(code), std::move(message)};
}

// Unwatches on every way out of a request.
class WatchScope {
 public:
  WatchScope(HangupWatcher& w, int fd, std::function<void()> onHangup)
      : w_(w), token_(w.watch(fd, std::move(onHangup))) {}
  ~WatchScope() { w_.unwatch(token_); }
  WatchScope(const WatchScope&) = delete;
  WatchScope& operator=(const WatchScope&) = delete;

 private:
  HangupWatcher& w_;
  std::uint64_t token_;
};

}  // namespace

// Marks the session as inside an engine call for its lifetime.
class Session::EngineScope {
 public:
  explicit EngineScope(Session& s) : s_(s) {
    qxsync::MutexLock lock(s_.engineMu_);
    s_.inEngine_ = true;
  }
  ~EngineScope() {
    {
      qxsync::MutexLock lock(s_.engineMu_);
      s_.inEngine_ = false;
    }
    s_.leftEngine_.notify_all();
  }
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;

 private:
  Session& s_;
};

Session::Session(int fd, SessionContext& ctx, std::uint32_t loginRequestId, std::string serverFinal)
    : fd_(fd), ctx_(ctx), loginRequestId_(loginRequestId), serverFinal_(std::move(serverFinal)) {}

Session::~Session() {
  ::close(fd_);
}

void Session::stop() {
  stopping_ = true;
  cancel();
  // Wakes a blocking read; the fd stays valid because the socket closes only with the Session.
  ::shutdown(fd_, SHUT_RDWR);
}

bool Session::waitOutsideEngine(std::chrono::steady_clock::time_point deadline) {
  qxsync::UniqueLock lock(engineMu_);
  return leftEngine_.wait_until(lock.native(), deadline,
                                [&]() REQUIRES(engineMu_) { return !inEngine_; });
}

void Session::cancel() {
  qxsync::MutexLock lock(engineMu_);
  if (engine_) engine_->cancel();
}

std::size_t Session::readExact(char* data, std::size_t n, std::uint64_t* arrivalRealNs) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = 0;
    if (arrivalRealNs && got == 0) {
      // The kernel's receive time of these bytes comes as a control message (SO_TIMESTAMPNS).
      iovec iov{data, n};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      k = ::recvmsg(fd_, &msg, 0);
      *arrivalRealNs = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); k > 0 && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        *arrivalRealNs = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
                         static_cast<std::uint64_t>(ts.tv_nsec);
      }
    } else {
      k = ::recv(fd_, data + got, n - got, 0);
    }
    if (k > 0) {
      got += static_cast<std::size_t>(k);
    } else if (k == 0) {
      break;
    } else if (errno != EINTR) {
      throwErrno();
    }
  }
  return got;
}

void Session::writeAll(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t k = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (k >= 0) {
      sent += static_cast<std::size_t>(k);
    } else if (errno != EINTR) {
      throwErrno();
    }
  }
}

std::optional<Message> Session::readMessage(std::uint64_t& arrivalRealNs) {
  unsigned char header[kFrameHeaderSize];
  const std::size_t got = readExact(reinterpret_cast<char*>(header), sizeof header, &arrivalRealNs);
  if (got == 0) return std::nullopt;
  if (got < sizeof header)
    throw ProtocolError(err::kProtocol, "The connection ended inside a frame header.");
  const std::uint32_t size = parseFrameHeader(header);  // throws on an oversized frame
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
    bytes = encodeFrame(
        Message{m.requestId, errorOf(e.code(), "The reply exceeds the frame size limit.")});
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
    }
  } catch (const std::exception&) {
    // The peer is gone or the socket failed: nothing left to tell anyone.
  }
  {
    qxsync::MutexLock lock(engineMu_);
    engine_.reset();  // rolls back, drops temporary tables, releases locks
  }
  if (account_.account) {
    account_.account->unbindCpuClock();
    ctx_.accounts.close(account_.id);
  }
  ::shutdown(fd_, SHUT_RDWR);  // the client sees the end now, not at reaping
}

void Session::serve() {
  try {
    auto engine = std::make_unique<SessionEngine>(ctx_.catalog);
    qxsync::MutexLock lock(engineMu_);
    engine_ = std::move(engine);
  } catch (const EngineError& e) {
    writeMessage(Message{loginRequestId_, errorOf(e.code(), e.message())});
    return;
  }
  writeMessage(Message{loginRequestId_, LoginDone{serverFinal_}});
  account_ = ctx_.accounts.open();
  account_.account->bindCpuClock();
  AccountScope accountScope(account_.account.get());
  // Without time stamps queued and client time stay 0; the requests are served all the same.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  lastReplyRealNs_ = clockNs(CLOCK_REALTIME);
  while (!stopping_) {
    std::uint64_t arrivalRealNs = 0;
    auto request = readMessage(arrivalRealNs);
    if (!request) return;
    serveRequest(*request, arrivalRealNs);
  }
}

// Three clock reads a request, none a system call: the real-time clock (as the kernel's receive
// stamps are) after the read, the monotonic clock around the work. Processor time is read from
// the thread's clock by the reader of the account.
void Session::serveRequest(Message& request, std::uint64_t arrivalRealNs) {
  TimeAccount& a = *account_.account;
  const std::uint64_t readRealNs = clockNs(CLOCK_REALTIME);
  const std::uint64_t startNs = monotonicNs();
  writeMessage(Message{request.requestId, handle(request.body)});
  const std::uint64_t endNs = monotonicNs();
  if (arrivalRealNs != 0) {
    // Stamps from another clock source may lie a little off ours: never a negative span.
    if (readRealNs > arrivalRealNs) TimeAccount::add(a.queuedNs, readRealNs - arrivalRealNs);
    if (arrivalRealNs > lastReplyRealNs_)
      TimeAccount::add(a.clientNs, arrivalRealNs - lastReplyRealNs_);
  }
  TimeAccount::add(a.requests, 1);
  TimeAccount::add(a.busyNs, endNs - startNs);
  lastReplyRealNs_ = readRealNs + (endNs - startNs);
}

Body Session::handle(const Body& request) {
  if (std::holds_alternative<LoginStart>(request) || std::holds_alternative<LoginFinish>(request))
    return errorOf(err::kProtocol, "The session is logged in already.");
  if (std::holds_alternative<Ping>(request)) return Ok{};
  if (std::holds_alternative<Hello>(request))
    return errorOf(err::kProtocol, "Handshake already done.");
  if (std::holds_alternative<ListAliases>(request)) return AliasList{ctx_.catalog.aliasNames()};
  if (const auto* m = std::get_if<SetLabel>(&request)) {
    account_.account->setLabel(m->label);
    return Ok{};
  }
  if (const auto* m = std::get_if<ReadTimes>(&request)) {
    if (m->every) return Times{ctx_.accounts.read()};
    return Times{{SessionAccounts::snapshot(account_.id, *account_.account)}};
  }

  // Engine work may wait on locks or run for seconds: cancel it if the client hangs up meanwhile.
  try {
    EngineScope inEngine(*this);
    WatchScope watch(ctx_.watcher, fd_, [this] { cancel(); });
    return handleEngine(request);
  } catch (const EngineError& e) {
    return errorOf(e.code(), e.message());
  } catch (const std::exception& e) {
    return errorOf(err::kInternal, std::string("Internal server error: ") + e.what());
  }
}

Body Session::handleEngine(const Body& request) {
  SessionEngine& e = ownEngine();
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
          return errorOf(err::kProtocol,
                         std::string("Unexpected message ") + kindName(request) + ".");
        }
      },
      request);
}

}  // namespace qxdb

// Each connection that has not logged in is an Entrant: a small state machine driven by Asio
// completions on the I/O thread. It reads one frame at a time (at most kMaxPreLoginFrame bytes),
// answers it, and reads the next; while a password check waits for its address's slot or a
// failed login waits out its delay, it reads nothing more. Every way out either hands the socket
// to a session (pass) or closes it (finish), and both take the entrant out of the gate.
#include "dbserver/login_gate.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <optional>

#include "protocol/messages.h"
#include "protocol/scram.h"
#include "version/version_record.h"

namespace qxdb {
namespace {

// What the server calls itself in its HelloReply: "qxdb" and its version record, which clients
// keep with their runs. A program without a version record (a test) says "qxdb" alone.
const std::string& announcedName() {
  static const std::string name = [] {
    try {
      return "qxdb " + qxversion::ownVersionText();
    } catch (const std::exception&) {
      return std::string("qxdb");
    }
  }();
  return name;
}

using asio::ip::tcp;
using namespace qxproto;

const char kBadLogin[] = "Invalid user name or password.";

// Before login only the handshake and the login messages are of use, and they are tiny: a larger
// frame from a client nobody knows yet is refused before any of it is read.
constexpr std::uint32_t kMaxPreLoginFrame = 64 * 1024;
// A payload is read in pieces that start at this size and double with what has arrived, so the
// buffer stays within twice the bytes actually received, whatever size the header announces.
constexpr std::size_t kFirstReadPiece = 4 * 1024;
// After its last reply a closing connection reads what the client still sends, so that the close
// does not turn into a reset that could discard the reply at the client; at most this long.
constexpr std::chrono::seconds kLingerBound{1};

Error errorOf(int code, std::string message) {
  return Error{static_cast<std::int32_t>(code), std::move(message)};
}

}  // namespace

class LoginGate::Entrant : public std::enable_shared_from_this<Entrant> {
 public:
  Entrant(LoginGate& gate, std::uint64_t id, std::string source, tcp::socket socket)
      : gate_(gate),
        id_(id),
        source_(std::move(source)),
        socket_(std::move(socket)),
        deadline_(gate.io_),
        wait_(gate.io_) {
    asio::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
  }

  void start() {
    deadline_.expires_after(gate_.limits_.timeout);
    deadline_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (ec || self->step_ == Step::Done) return;
      if (self->step_ == Step::Closing) return self->finish();  // the linger bound
      self->closeNow(err::kLoginTimeout, "No login within " +
                                             std::to_string(self->gate_.limits_.timeout.count()) +
                                             " ms: the server closes the connection.");
    });
    readHeader();
  }

  // Says why in one try that cannot block (unless a reply is being written), then closes.
  void closeNow(int code, const std::string& message) {
    if (step_ == Step::Done) return;
    if (!writing_ && step_ != Step::Closing) {
      const std::string bytes = encodeFrame(Message{0, errorOf(code, message)});
      ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    finish();
  }

  // Closes without a word and leaves the gate.
  void finish() {
    if (step_ == Step::Done) return;
    const auto self = shared_from_this();  // forget() drops the gate's reference
    step_ = Step::Done;
    if (slotHeld_) gate_.pacer_.refund(source_);  // the check never ran
    slotHeld_ = false;
    deadline_.cancel();
    wait_.cancel();
    asio::error_code ec;
    socket_.close(ec);
    gate_.forget(id_, source_);
  }

 private:
  enum class Step {
    Handshake,  // the first frame must be a valid Hello
    LoggingIn,  // reading requests
    Checking,   // a LoginFinish waits for its address's slot
    Failing,    // a failed login waits out the delay before its reply
    Closing,    // the last reply is out; reading until the client closes or the linger bound
    Done,
  };

  bool stale(const asio::error_code& ec) const {
    return step_ == Step::Done || ec == asio::error::operation_aborted;
  }

  void readHeader() {
    asio::async_read(
        socket_, asio::buffer(header_),
        [self = shared_from_this()](asio::error_code ec, std::size_t n) {
          if (self->stale(ec)) return;
          if (ec) {
            if (n > 0)
              return self->replyAndClose(Message{
                  0, errorOf(err::kProtocol, "The connection ended inside a frame header.")});
            return self->finish();  // the client left
          }
          std::uint32_t size = 0;
          try {
            size = parseFrameHeader(self->header_);
          } catch (const ProtocolError& e) {
            return self->replyAndClose(Message{0, errorOf(e.code(), e.what())});
          }
          if (size > kMaxPreLoginFrame)
            return self->replyAndClose(Message{
                0, errorOf(err::kFrameTooLarge,
                           "Frame of " + std::to_string(size) + " bytes exceeds the limit of " +
                               std::to_string(kMaxPreLoginFrame) + " bytes before login.")});
          self->payload_.clear();
          self->readPiece(size);
        });
  }

  void readPiece(std::uint32_t size) {
    const std::size_t have = payload_.size();
    const std::size_t piece = std::min<std::size_t>(size - have, std::max(kFirstReadPiece, have));
    payload_.resize(have + piece);
    asio::async_read(socket_, asio::buffer(payload_.data() + have, piece),
                     [self = shared_from_this(), size](asio::error_code ec, std::size_t) {
                       if (self->stale(ec)) return;
                       if (ec)
                         return self->replyAndClose(Message{
                             0, errorOf(err::kProtocol, "The connection ended inside a frame.")});
                       if (self->payload_.size() < size) return self->readPiece(size);
                       self->onFrame();
                     });
  }

  void onFrame() {
    Message m;
    try {
      m = decode(payload_);
    } catch (const ProtocolError& e) {
      return replyAndClose(Message{0, errorOf(e.code(), e.what())});
    }
    if (step_ == Step::Handshake) return onHello(m);
    const Body& body = m.body;
    if (const auto* start = std::get_if<LoginStart>(&body)) {
      scram_.emplace([this](const std::string& user) { return gate_.users_.find(user); },
                     gate_.fakeSeed_);
      try {
        return reply(Message{m.requestId, LoginChallenge{scram_->serverFirst(start->clientFirst)}});
      } catch (const scram::ScramError&) {
        scram_.reset();
        return reply(Message{m.requestId, errorOf(err::kProtocol, "Malformed login message.")});
      }
    }
    if (const auto* finish = std::get_if<LoginFinish>(&body)) {
      if (!scram_)
        return reply(Message{m.requestId, errorOf(err::kProtocol, "No login in progress.")});
      return awaitSlot(m.requestId, finish->clientFinal);
    }
    if (std::holds_alternative<Ping>(body)) return reply(Message{m.requestId, Ok{}});
    if (std::holds_alternative<Hello>(body))
      return reply(Message{m.requestId, errorOf(err::kProtocol, "Handshake already done.")});
    reply(Message{m.requestId, errorOf(err::kNotLoggedIn, "Not logged in.")});
  }

  void onHello(const Message& m) {
    const auto* hello = std::get_if<Hello>(&m.body);
    if (hello == nullptr || hello->magic != kMagic)
      return replyAndClose(Message{0, errorOf(err::kProtocol, "Expected the qxdb handshake.")});
    if (hello->version != kVersion)
      return replyAndClose(Message{
          0,
          errorOf(err::kProtocol, "Unsupported protocol version " + std::to_string(hello->version) +
                                      "; this server speaks " + std::to_string(kVersion) + ".")});
    step_ = Step::LoggingIn;
    reply(Message{m.requestId, HelloReply{kMagic, kVersion, announcedName()}});
  }

  // The password is checked once the source address has a slot; until then nothing more is read.
  void awaitSlot(std::uint32_t requestId, std::string clientFinal) {
    step_ = Step::Checking;
    requestId_ = requestId;
    clientFinal_ = std::move(clientFinal);
    const auto now = AttemptPacer::Clock::now();
    const auto at = gate_.pacer_.reserve(source_, now);
    slotHeld_ = true;
    if (at <= now) return check();
    wait_.expires_at(at);
    wait_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!self->stale(ec)) self->check();
    });
  }

  void check() {
    slotHeld_ = false;
    std::optional<std::string> serverFinal;
    try {
      serverFinal = scram_->serverFinal(clientFinal_);
    } catch (const scram::ScramError&) {
      scram_.reset();
      step_ = Step::LoggingIn;
      return reply(Message{requestId_, errorOf(err::kProtocol, "Malformed login message.")});
    }
    scram_.reset();
    if (serverFinal) {
      gate_.pacer_.refund(source_);
      return pass(*serverFinal);
    }
    // The same delay for every failure, then the reply and the close: another try costs a new
    // connection, and the next check from this address waits for its slot like this one did.
    step_ = Step::Failing;
    deadline_.cancel();
    wait_.expires_after(gate_.limits_.failureDelay);
    wait_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (self->stale(ec)) return;
      self->replyAndClose(Message{self->requestId_, errorOf(err::kInvalidUserPassword, kBadLogin)});
    });
  }

  void pass(const std::string& serverFinal) {
    const auto self = shared_from_this();
    step_ = Step::Done;
    deadline_.cancel();
    wait_.cancel();
    asio::error_code ec;
    const int fd = socket_.release(ec);
    gate_.forget(id_, source_);
    if (ec) return;  // cannot happen on Linux; the socket stays with its object then and closes
    // Asio made the descriptor non-blocking for its own reads; a session thread blocks on it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    gate_.onLogin_(fd, requestId_, serverFinal);
  }

  void reply(const Message& m) {
    write(m, [](Entrant& e) { e.readHeader(); });
  }

  // Sends the last reply, half-closes and lingers until the client has closed too.
  void replyAndClose(const Message& m) {
    step_ = Step::Closing;
    deadline_.expires_after(kLingerBound);
    deadline_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!self->stale(ec)) self->finish();
    });
    write(m, [](Entrant& e) {
      asio::error_code ignored;
      e.socket_.shutdown(tcp::socket::shutdown_send, ignored);
      e.drain();
    });
  }

  void drain() {
    socket_.async_read_some(asio::buffer(header_),
                            [self = shared_from_this()](asio::error_code ec, std::size_t) {
                              if (self->stale(ec)) return;
                              if (ec) return self->finish();
                              self->drain();
                            });
  }

  template <class Then>
  void write(const Message& m, Then then) {
    outbox_ = encodeFrame(m);
    writing_ = true;
    asio::async_write(socket_, asio::buffer(outbox_),
                      [self = shared_from_this(), then](asio::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (self->stale(ec)) return;
                        if (ec) return self->finish();
                        then(*self);
                      });
  }

  LoginGate& gate_;
  const std::uint64_t id_;
  const std::string source_;
  tcp::socket socket_;
  asio::steady_timer deadline_;  // the login deadline; while closing, the linger bound
  asio::steady_timer wait_;      // the slot of a check, or the delay of a failure
  Step step_ = Step::Handshake;
  bool writing_ = false;   // a reply is being written
  bool slotHeld_ = false;  // a slot was taken and its check has not run
  unsigned char header_[kFrameHeaderSize]{};
  std::string payload_;
  std::string outbox_;
  std::optional<scram::Server> scram_;  // a login in progress
  std::uint32_t requestId_ = 0;         // of the LoginFinish being checked
  std::string clientFinal_;
};

LoginGate::LoginGate(asio::io_context& io, const UsersFile& users, std::string fakeSeed,
                     LoginLimits limits, OnLogin onLogin)
    : io_(io),
      users_(users),
      fakeSeed_(std::move(fakeSeed)),
      limits_(limits),
      onLogin_(std::move(onLogin)),
      pacer_(limits.attemptsPerSecond) {}

LoginGate::~LoginGate() {
  std::vector<std::shared_ptr<Entrant>> all;
  for (auto& [id, e] : waiting_) all.push_back(e);
  for (auto& e : all) e->finish();
}

void LoginGate::admit(tcp::socket socket) {
  if (static_cast<int>(waiting_.size()) >= limits_.maxWaiting) evictOne();
  asio::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  std::string address;
  if (!ec && peer.address().is_v4()) {
    const auto b = peer.address().to_v4().to_bytes();
    address.assign(b.begin(), b.end());
  } else if (!ec) {
    const auto b = peer.address().to_v6().to_bytes();
    address.assign(b.begin(), b.end());
  }
  std::string source = sourceKey(address);
  const std::uint64_t id = nextId_++;
  auto entrant = std::make_shared<Entrant>(*this, id, source, std::move(socket));
  waiting_.emplace(id, entrant);
  bySource_[source].insert(id);
  entrant->start();
}

void LoginGate::evictOne() {
  auto crowded = bySource_.end();
  for (auto it = bySource_.begin(); it != bySource_.end(); ++it)
    if (crowded == bySource_.end() || it->second.size() > crowded->second.size()) crowded = it;
  if (crowded == bySource_.end()) return;
  const auto victim = waiting_.at(*crowded->second.begin());
  victim->closeNow(err::kLoginTimeout,
                   "Too many connections are waiting to log in: the server closes the oldest from "
                   "the same address.");
}

void LoginGate::forget(std::uint64_t id, const std::string& source) {
  waiting_.erase(id);
  const auto it = bySource_.find(source);
  if (it == bySource_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) bySource_.erase(it);
}

}  // namespace qxdb

// Fuzzes qxdb's way in before login: the input is the whole byte stream a client sends on one
// connection (handshake, login messages, requests), fed through a socket pair into the login
// gate, the code the server runs for every connection until it has logged in. Besides not
// crashing, the gate must answer in well-formed frames and must grant nothing that needs a login:
// a client that does not know the password is never handed to a session and never sees
// LoginDone, an alias list, a handle or a result.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "dbserver/login_gate.h"
#include "dbserver/users_file.h"
#include "fuzz/harnesses.h"
#include "protocol/messages.h"

namespace qxfuzz {
namespace {

// Inputs beyond this are cut: the socket pair must hold a whole input without a reader.
constexpr std::size_t kMaxInput = 64 * 1024;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "login harness: %s\n", what);
  std::abort();
}

// One data directory with an Administrator, shared by every input of the process.
struct World {
  std::filesystem::path dir;
  qxdb::UsersFile users;

  static std::filesystem::path makeDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qxfuzz-login-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("cannot create a temporary directory");
    const std::filesystem::path d = tmpl;
    std::map<std::string, qxproto::scram::Credentials> u;
    // Nobody feeds this password to the harness: a login that succeeds is a fault.
    u["Administrator"] = qxproto::scram::makeCredentials(
        qxproto::scram::base64Encode(qxproto::scram::randomBytes(24)));
    qxdb::UsersFile::create(d / "users", u);
    return d;
  }

  World() : dir(makeDir()), users(qxdb::UsersFile::load(dir / "users")) {}
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// Checks every reply frame of the session.
void checkReplies(const std::string& bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < qxproto::kFrameHeaderSize) fail("a reply frame is cut short");
    std::uint32_t n = 0;
    try {
      n = qxproto::parseFrameHeader(reinterpret_cast<const unsigned char*>(bytes.data() + pos));
    } catch (const qxproto::ProtocolError&) {
      fail("the session sent a bad frame header");
    }
    pos += qxproto::kFrameHeaderSize;
    if (n > bytes.size() - pos) fail("a reply frame is cut short");
    qxproto::Message m;
    try {
      m = qxproto::decode(std::string_view(bytes).substr(pos, n));
    } catch (const qxproto::ProtocolError&) {
      fail("the session sent a reply that does not decode");
    }
    pos += n;
    const auto& b = m.body;
    if (std::holds_alternative<qxproto::LoginDone>(b) ||
        std::holds_alternative<qxproto::AliasList>(b) ||
        std::holds_alternative<qxproto::Handle>(b) || std::holds_alternative<qxproto::Result>(b))
      fail("the session granted a request without a valid login");
  }
}

}  // namespace

int login(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair failed");
  const int client = fds[0];
  std::string replies;
  // The client side writes the input, half-closes, then reads every reply until the session ends.
  std::thread peer([&] {
    std::size_t left = std::min(size, kMaxInput);
    const std::uint8_t* p = data;
    while (left > 0) {
      const ssize_t k = ::send(client, p, left, MSG_NOSIGNAL);
      if (k <= 0) break;  // the session closed early
      p += k;
      left -= static_cast<std::size_t>(k);
    }
    ::shutdown(client, SHUT_WR);
    char buf[4096];
    for (;;) {
      const ssize_t k = ::read(client, buf, sizeof buf);
      if (k <= 0) break;
      replies.append(buf, static_cast<std::size_t>(k));
    }
  });
  {
    // No delays and no pacing: an input is one connection, and it should run at full speed.
    qxdb::LoginLimits limits;
    limits.failureDelay = std::chrono::milliseconds(0);
    limits.attemptsPerSecond = 1'000'000;
    asio::io_context io;
    qxdb::LoginGate gate(io, w.users, "qxfuzz-fake-seed", limits,
                         [](int, std::uint32_t, std::string) {
                           fail("the gate passed a client without a valid login");
                         });
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[1]);
    gate.admit(std::move(socket));
    io.run();  // until the gate has closed the connection (it ends at the latest at its deadline)
  }
  peer.join();
  ::close(client);
  checkReplies(replies);
  return 0;
}

}  // namespace qxfuzz

#ifdef QX_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qxfuzz::login(data, size);
}
#endif

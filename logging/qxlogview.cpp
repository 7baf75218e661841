// qxlogview: receives the tool's diagnostic messages on 127.0.0.1 and prints one line per
// message on stdout: time, sending thread, type, text.
//   qxlogview [--port P] [--count N]
// The port defaults to $QX_LOG_PORT, else 16100. --count ends the viewer after N messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logging/codesite.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

bool parsePositive(const char* text, long max, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0 || v > max) return false;
  out = v;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: qxlogview [--port P] [--count N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 16100;
  if (const char* env = std::getenv("QX_LOG_PORT"); env != nullptr && *env != '\0') {
    if (!parsePositive(env, 65535, port)) {
      std::fprintf(stderr, "qxlogview: QX_LOG_PORT is not a port: %s\n", env);
      return 2;
    }
  }
  long count = 0;  // 0: until stopped
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      if (!parsePositive(argv[++i], 65535, port)) return usage();
    } else if (arg == "--count" && i + 1 < argc) {
      if (!parsePositive(argv[++i], 1000000000L, count)) return usage();
    } else {
      return usage();
    }
  }

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("qxlogview: socket");
    return 1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "qxlogview: cannot listen on 127.0.0.1:%ld: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  // A large receive buffer so that a burst (100 workers at once) is not dropped by the kernel.
  const int bufferBytes = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);

  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: recv returns EINTR and the loop ends
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::fprintf(stderr, "qxlogview: listening on 127.0.0.1:%ld\n", port);
  std::vector<char> buffer(65536);
  long received = 0;
  while (stopRequested == 0 && (count == 0 || received < count)) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("qxlogview: recv");
      ::close(fd);
      return 1;
    }
    qxlog::LogMessage message;
    if (!qxlog::decodeDatagram(std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                               message)) {
      continue;  // not one of ours: ignore
    }
    std::printf("%s\n", qxlog::viewerLine(message).c_str());
    std::fflush(stdout);
    ++received;
  }
  ::close(fd);
  return 0;
}

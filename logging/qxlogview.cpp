// qxlogview: receives the tool's diagnostic messages on 127.0.0.1 and prints one line per
// message on stdout: time, sending thread, type, text.
//   qxlogview [-p PORT] [--count N]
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

#include "cli/options.h"
#include "logging/codesite.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

// Bad usage keeps the code qxlogview has always had; 1 is a failure at run time.
constexpr int kUsageStatus = 2;

constexpr char kSynopsis[] = "usage: qxlogview [-p PORT] [--count N]\n";
constexpr char kDetails[] =
    "Receives the tool's diagnostic messages on 127.0.0.1 and prints one line per message:\n"
    "time, sending thread, type, text.\n"
    "\n"
    "Options:\n"
    "  -p, --port=PORT   the UDP port to listen on, 1 to 65535 (default 16100)\n"
    "  --count=N         end after N messages, 1 to 1000000000 (default: until stopped)\n"
    "  -V, --version     print the version and exit\n"
    "  -?, --help        print this help and exit\n"
    "Long options take their value after a blank or after '='.\n"
    "\n"
    "Environment:\n"
    "  QX_LOG_PORT       default of --port (an option wins)\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGINT or SIGTERM, or after --count messages\n"
    "  1  the port cannot be listened on, or receiving failed\n"
    "  2  bad usage\n";

}  // namespace

int main(int argc, char** argv) {
  long port = 16100;
  long count = 0;  // 0: until stopped
  qxcli::Parser cli("qxlogview", kSynopsis, kDetails, kUsageStatus);
  cli.count("port", 'p', port, 1, 65535)
      .count("count", 0, count, 1, 1'000'000'000)
      .fromEnvironment("QX_LOG_PORT", "port");
  if (const auto status = cli.parse(argc, argv)) return *status;
  if (!cli.positional().empty())
    return cli.usageError("unexpected argument '" + cli.positional().front() + "'");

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

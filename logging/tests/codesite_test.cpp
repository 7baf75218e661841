// The logger: the four forms' exact texts, one datagram per message to the configured port,
// order per thread, the messages still queued when a process exits, and qxlogview's line per
// message.
#include "logging/codesite.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "tests/support/case_name.h"

namespace qxlog {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

// A bound loopback UDP socket whose port the logger is pointed at before its first message.
class Receiver : public ::testing::Environment {
 public:
  // Set during static initialization by the definition below the class, so the tests can reach the
  // port and receive() without a fixture of their own.
  static Receiver* instance;
  int fd = -1;
  std::uint16_t port = 0;

  // The port in addr stays zero, so bind() lets the kernel pick a free one and getsockname() reads
  // back which it was. The environment variable is set last, once the port is known.
  void SetUp() override {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // getsockname() reads this as the room in addr and overwrites it with the length it used, so
    // it must be set before the call.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // Asks for 4 MiB, because the thread-order test sends 800 messages before it reads the first
    // datagram and they have to wait in the socket until then.
    const int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // Bounded receive: a missing datagram fails the test instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("QX_LOG_PORT", std::to_string(port).c_str(), 1);
  }
  void TearDown() override { ::close(fd); }

  // Takes exactly one datagram off the socket. It returns false on the five-second timeout, on a
  // socket error, on an empty datagram and on one that does not decode. The buffer is larger than
  // any UDP payload over IPv4, so no datagram is cut short.
  bool receive(LogMessage& out) const {
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 && decodeDatagram(std::string_view(buf, static_cast<std::size_t>(n)), out);
  }
};
// gtest takes ownership of the environment, so nothing here deletes it. Registering it before
// main() makes SetUp() run ahead of the first test.
Receiver* Receiver::instance =
    static_cast<Receiver*>(::testing::AddGlobalTestEnvironment(new Receiver));

// Does not skip by itself: std::locale throws when the name is not installed, and the classic
// locale returned then is the mark by which the caller decides to skip.
std::locale britishOrSkip() {
  try {
    return std::locale("en_GB.UTF-8");
  } catch (const std::exception&) {
    return std::locale::classic();
  }
}

// One row of the table: a call to make and the text it must produce. Rows that do not depend on
// grouping leave needsBritish at false and run under the classic locale.
struct FormCase {
  const char* name;
  std::function<void()> send;
  std::string expected;
  bool needsBritish = false;
};

class Forms : public ::testing::TestWithParam<FormCase> {};

// Checks each form twice, in the capture and in the datagram, so a failure shows whether composing
// the text or sending it went wrong.
TEST_P(Forms, ComposeTheExactText) {
  const FormCase& c = GetParam();
  const std::locale british = britishOrSkip();
  // The skip comes before the send, so a skipped row leaves no datagram behind for the next test
  // to read by mistake.
  if (c.needsBritish && british == std::locale::classic()) GTEST_SKIP() << "no en_GB locale";
  // The number locale is shared by the whole process, so each row sets it, the classic one
  // included; otherwise a row would inherit the choice of the row before.
  setNumberLocale(c.needsBritish ? british : std::locale::classic());
  LogCapture capture;
  c.send();
  EXPECT_EQ(capture.texts(), std::vector<std::string>{c.expected});
  LogMessage received;
  ASSERT_TRUE(Receiver::instance->receive(received));
  EXPECT_EQ(received.text, c.expected);
  // The row's function runs on the test's own thread, so the stamped id must be this thread's.
  EXPECT_EQ(received.thread, static_cast<std::uint64_t>(::gettid()));
}

// 4294967295 is the largest 32-bit value and would show as -1 if it were treated as signed.
// 0.125001 lies just above the midpoint between 0.12 and 0.13, so the expected text does not
// depend on how exact ties are rounded.
INSTANTIATE_TEST_SUITE_P(
    Table, Forms,
    ::testing::Values(
        FormCase{"TextAlone", [] { CodeSite.Send("All Started"); }, "All Started"},
        FormCase{"TextAndString", [] { CodeSite.Send("Deleting Table", "speedtest1_1"); },
                 "Deleting Table = speedtest1_1"},
        FormCase{"TextAndInteger", [] { CodeSite.Send("TSQLThread RuntimeX", 4294967295u, false); },
                 "TSQLThread RuntimeX = 4294967295"},
        FormCase{"FloatTwoDecimals", [] { CodeSite.Send("Result U", 12.0L, 2); },
                 "Result U = 12.00"},
        FormCase{"FloatRoundsAtTwoDecimals", [] { CodeSite.Send("average", 0.125001L, 2); },
                 "average = 0.13"},
        FormCase{"FloatBritishGrouping", [] { CodeSite.Send("average", 1234.5678L, 2); },
                 "average = 1,234.57", true},
        FormCase{"FloatBritishMillions", [] { CodeSite.Send("average", -1234567.0L, 2); },
                 "average = -1,234,567.00", true},
        FormCase{"MultiLineValueKept", [] { CodeSite.Send("Generating SQL", "a;\r\nb;\r\n"); },
                 "Generating SQL = a;\r\nb;\r\n"}),
    qxtestsupport::CaseName());

// Each text is "<thread index> <sequence number>", such as "2 17". The order is checked in the
// capture and again in the datagrams; how the threads interleave is left open.
TEST(Logger, KeepsEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) CodeSite.Send(std::to_string(t) + " " + std::to_string(i));
    });
  }
  // After the joins all 800 calls have returned, so the capture can be read as a complete list.
  for (auto& th : threads) th.join();
  // Keeps the next expected number per kernel thread id, starting from the zero that operator[]
  // inserts. A lost, repeated or swapped message breaks the count: after "2 17" that thread must
  // bring "2 18".
  auto checkOrder = [](const std::vector<LogMessage>& messages) {
    std::map<std::uint64_t, int> next;
    std::map<std::uint64_t, int> thread;
    for (const LogMessage& m : messages) {
      const int t = std::stoi(m.text.substr(0, m.text.find(' ')));
      const int i = std::stoi(m.text.substr(m.text.find(' ') + 1));
      // The first message of a kernel id ties it to a thread index; later messages with that id
      // must carry the same index.
      if (!thread.count(m.thread)) thread[m.thread] = t;
      EXPECT_EQ(thread[m.thread], t);
      EXPECT_EQ(next[m.thread]++, i);
    }
    EXPECT_EQ(next.size(), static_cast<std::size_t>(kThreads));
  };
  checkOrder(capture.messages());
  std::vector<LogMessage> received;
  LogMessage m;
  // Stops at 800 messages or at the first failed receive, so a lost datagram costs one timeout and
  // then shows in the size check.
  while (received.size() < kThreads * kEach && Receiver::instance->receive(m))
    received.push_back(m);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kThreads * kEach));
  checkOrder(received);
}

// readlink() does not terminate the string, so the path is built from the returned length. If the
// link cannot be read, the result is the bare name, relative to the current directory.
std::filesystem::path siblingBinary(const char* name) {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return std::filesystem::path(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0))
             .parent_path() /
         name;
}

// A child program sends a burst and leaves through exit() at once, while most of the burst may
// still be queued for the logger thread: every message must still go out, in order.
TEST(LoggerExit, SendsWhatIsStillQueued) {
  const std::string cmd = "QX_LOG_PORT=" + std::to_string(Receiver::instance->port) + " " +
                          QX_LOGGER_EXIT_CHILD " 2>&1";
  FILE* child = ::popen(cmd.c_str(), "r");
  ASSERT_NE(child, nullptr);
  // Datagrams are taken while the child is still running, so the socket need not hold the whole
  // burst.
  std::vector<std::string> received;
  LogMessage m;
  while (received.size() < 3000 && Receiver::instance->receive(m)) received.push_back(m.text);
  // Reads the child's output to its end before pclose(), so that the child cannot block on a full
  // pipe while the parent waits for it.
  char line[4096];
  while (std::fgets(line, sizeof line, child) != nullptr) {
  }
  EXPECT_EQ(::pclose(child), 0);
  ASSERT_EQ(received.size(), 3000u);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(received[i], "burst " + std::to_string(i));
}

TEST(Datagram, RoundTripsAndRejectsForeignData) {
  // The text contains 0x1F, the byte that separates the fields in the samples below, and must come
  // back whole. The literal is split because "\x1fb" would be read as one longer hex escape.
  const LogMessage m{1700000000123456, 4242, MessageType::kInfo,
                     "a\x1f"
                     "b"};
  LogMessage out;
  ASSERT_TRUE(decodeDatagram(encodeDatagram(m), out));
  EXPECT_EQ(out.timeMicros, m.timeMicros);
  EXPECT_EQ(out.thread, m.thread);
  EXPECT_EQ(out.text, m.text);
  // In turn: nothing at all, plain text without the tag, a letter in the field after the tag, and
  // a different tag in front of otherwise plausible fields.
  for (const char* bad : {"", "hello",
                          "QXLOG1\x1fx\x1f"
                          "1\x1f"
                          "1\x1ft",
                          "QXLOG2\x1f"
                          "1\x1f"
                          "1\x1f"
                          "1\x1ft"}) {
    EXPECT_FALSE(decodeDatagram(bad, out)) << bad;
  }
}

TEST(Viewer, PrintsOneLinePerMessageWithThreadTypeAndText) {
  // A second port for the viewer: the environment's receiver keeps the logger's own port.
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  const std::uint16_t port = ntohs(addr.sin_port);

  // With --count 2 the viewer ends by itself, which gives the read loop below its end of file. Its
  // "listening" line goes to stderr, so 2>&1 is needed to see it through the pipe.
  const std::string cmd =
      siblingBinary("qxlogview").string() + " --port " + std::to_string(port) + " --count 2 2>&1";
  FILE* viewer = ::popen(cmd.c_str(), "r");
  ASSERT_NE(viewer, nullptr);
  char line[4096];
  // The viewer announces itself once it listens; reading blocks until then (or until it exits).
  ASSERT_NE(std::fgets(line, sizeof line, viewer), nullptr);
  ASSERT_NE(std::string(line).find("listening"), std::string::npos) << line;

  // The datagrams are built here instead of going through CodeSite, which fixes the thread at 77.
  // addr still holds the address the probe was given, now the viewer's.
  const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
  for (const char* text : {"Go: U", "Generating SQL = a\r\nb"}) {
    const std::string d =
        encodeDatagram(LogMessage{1700000000000000, 77, MessageType::kInfo, text});
    ::sendto(out, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ::close(out);
  std::vector<std::string> lines;
  while (std::fgets(line, sizeof line, viewer) != nullptr) lines.push_back(line);
  EXPECT_EQ(::pclose(viewer), 0);
  ASSERT_EQ(lines.size(), 2u);
  // The match starts after the time, which depends on the local time zone.
  EXPECT_NE(lines[0].find(" [thread 77] Info: Go: U\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" [thread 77] Info: Generating SQL = a\\r\\nb\n"), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace qxlog

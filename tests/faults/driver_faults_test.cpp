// The test run driver against a real qxdb that fails under it: the server killed during the start
// delay and during each script, the connection cut in the middle of a reply, the server
// restarted between Connect and the run, and connections that never say anything. Every case
// runs under a watchdog, so a hang fails the case instead of stalling the suite.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "client/database_error.h"
#include "client/query.h"
#include "loadtest/driver.h"
#include "loadtest/tests/connected_server.h"
#include "loadtest/tests/recording_window.h"
#include "logging/codesite.h"
#include "protocol/error_codes.h"
#include "tests/support/case_name.h"
#include "tests/support/hang_bound.h"
#include "tests/support/loopback_proxy.h"

namespace qxfaults {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

using qxloadtest::RecordingWindow;
using qxloadtest::RunOutcome;
using qxloadtest::TestDriver;
using qxloadtest::workerUid;
using qxtestsupport::LoopbackProxy;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kShortDelay{20};
// Upper bound of one whole case: a level-2 run takes 15-30 s here, and over 180 s was seen while
// a 100-client load run shared the two cores and the disk.
constexpr std::chrono::seconds kCaseBound{420};
// Upper bound of waiting for a state the run must reach (a worker's "Go", server CPU work).
constexpr milliseconds kStateBound{30000};

const std::vector<std::string> kReset{"page: 0", "abort: off", "progressVisible: off", "cursor: 0"};
const char* const kErrorsQuestion =
    "ask: Errors occured, check logs for more info.\r\nDo you want to attempt to draw the graphs ? "
    "-> Yes";

// Polls `ready` every few milliseconds until it holds or `bound` passes.
bool waitUntil(const std::function<bool()>& ready, milliseconds bound = kStateBound) {
  return qxtestsupport::waitUntil(ready, bound);
}

// User plus system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

// A recording window that also tells the test about every Logs line as it is added, in the
// driver's thread, before the driver goes on.
class HookedWindow : public RecordingWindow {
 public:
  std::function<void(const std::string&)> onLog;
  void appendLog(const std::string& line) override {
    RecordingWindow::appendLog(line);
    if (onLog) onLog(line);
  }
};

// Level and script of the client the driver planned last, read from its "frozen" line.
struct Position {
  int level = 0;
  int script = 0;
  void follow(const std::string& line) {
    std::sscanf(line.c_str(), "Total Clients=%d, Test=%d,", &level, &script);
  }
};

// Checks the end of a run that stopped on the errors of script `r` at level `q`, with every one
// of that script's workers failed and the server gone.
void expectStoppedOnWorkerErrors(const TestDriver& driver, const RecordingWindow& window, int q,
                                 int r) {
  std::vector<std::string> expected;
  for (int p = 1; p <= q; ++p) expected.push_back(workerUid(q, r, p) + ": ");
  // Then the level's worker tables (made by scripts 2 and on), whose drop meets the dead server:
  // one more line each, and the run still ends.
  for (int p = 1; r >= 2 && p <= q; ++p)
    expected.push_back("Deleting Table speedtest" + std::to_string(q) + "_" + std::to_string(p) +
                       ": ");
  ASSERT_EQ(window.errors.size(), expected.size()) << ::testing::PrintToString(window.errors);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(window.errors[i].rfind(expected[i], 0), 0u) << window.errors[i];
    EXPECT_GT(window.errors[i].size(), expected[i].size()) << "an error without its message";
  }
  EXPECT_NE(std::find(window.logs.begin(), window.logs.end(), workerUid(q, r, q) + " - Error"),
            window.logs.end());
  EXPECT_NE(std::find(window.calls.begin(), window.calls.end(), kErrorsQuestion),
            window.calls.end());
  EXPECT_EQ(std::count_if(window.logs.begin(), window.logs.end(),
                          [](const std::string& l) { return l.rfind("Total Clients: ", 0) == 0; }),
            0);
  ASSERT_GE(window.calls.size(), kReset.size());
  EXPECT_EQ(std::vector<std::string>(window.calls.end() - 4, window.calls.end()), kReset);
  for (const qxloadtest::TClient& c : const_cast<TestDriver&>(driver).FClients().snapshot()) {
    if (c.Pass == q && c.Test == r) {
      EXPECT_FALSE(c.Error.empty()) << c.Host;
      EXPECT_EQ(c.Time, 0) << c.Host;
    }
  }
  EXPECT_EQ(driver.pausedWorkerCount(), 0u);
}

// ---- The server killed under the run ----

enum class KillAt { kStartDelay, kScriptRunning };

struct KillCase {
  const char* name;
  int clients;  // the run's "Max no Clients"
  int level;    // where the kill happens
  int script;
  KillAt at;
};

class ServerKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(ServerKilled, EveryWorkerFailsAndTheRunStopsOnErrors) {
  const KillCase& c = GetParam();
  qxtestsupport::HangBound watchdog(c.name, kCaseBound);
  qxlog::LogCapture capture;
  std::optional<qxloadtest::ConnectedServer> s(std::in_place);
  HookedWindow window;
  window.clients = c.clients;
  TestDriver driver(window, s->server, kShortDelay);

  Position at;
  bool killed = false;
  window.onLog = [&](const std::string& line) {
    if (line.find(" - Application will be frozen") != std::string::npos) at.follow(line);
    if (killed || at.level != c.level || at.script != c.script) return;
    if (c.at == KillAt::kStartDelay && line == "threads created, starting in 3 seconds") {
      // The workers exist and wait for their release; the driver sleeps right after this line.
      s->qxdb.kill9();
      killed = true;
    } else if (c.at == KillAt::kScriptRunning && line == "All Started") {
      // Every worker said "Go", and the server has spent CPU time on the scripts since.
      const long before = cpuTicks(s->qxdb.pid());
      ASSERT_TRUE(waitUntil([&] {
        const std::vector<std::string> texts = capture.texts();
        for (int p = 1; p <= c.level; ++p) {
          if (std::find(texts.begin(), texts.end(), "Go: " + workerUid(c.level, c.script, p)) ==
              texts.end()) {
            return false;
          }
        }
        return cpuTicks(s->qxdb.pid()) >= before + 2;
      })) << "the workers never started their script";
      s->qxdb.kill9();
      killed = true;
    }
  };

  EXPECT_EQ(driver.Test1Click(), RunOutcome::kStoppedOnErrors);
  EXPECT_TRUE(killed);
  expectStoppedOnWorkerErrors(driver, window, c.level, c.script);
  // Closing down against the dead server (the window's own session) returns.
  s.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerKilled,
    ::testing::Values(KillCase{"DuringStartDelayOfTheFirstScript", 1, 1, 1, KillAt::kStartDelay},
                      KillCase{"DuringStartDelayWithTwoPausedWorkers", 2, 2, 1,
                               KillAt::kStartDelay},
                      KillCase{"DuringProcessorTest", 1, 1, 1, KillAt::kScriptRunning},
                      KillCase{"DuringDiskWrite", 1, 1, 2, KillAt::kScriptRunning},
                      KillCase{"DuringDiskCache", 1, 1, 3, KillAt::kScriptRunning},
                      KillCase{"DuringLocking", 1, 1, 4, KillAt::kScriptRunning},
                      KillCase{"DuringLockingWithTwoWorkers", 2, 2, 4, KillAt::kScriptRunning}),
    qxtestsupport::CaseName());

// ---- The connection cut in the middle of a reply ----

// A real qxdb reached through the cutting proxy, with the tool's chain connected and the alias
// prepared: every session (the window's and the pooled ones) goes through the proxy.
struct ProxiedServer {
  qxtestsupport::QxdbServer qxdb;
  LoopbackProxy proxy{qxdb.port()};
  qxserverlink::Components server;

  ProxiedServer() {
    qxserverlink::ConnectSettings settings;
    settings.port = proxy.port();
    settings.password = qxdb.adminPassword();
    server.connect(settings);
    server.prepareAlias("Bench");
  }
  ~ProxiedServer() { server.closeDown(); }
};

struct CutCase {
  const char* name;
  std::size_t keepBytes;  // of the reply's first chunk (a frame header is 9 bytes)
  LoopbackProxy::Close how;
};

class ConnectionCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(ConnectionCut, MidReplyFailsThatWorkerOnlyAndTheRunStops) {
  const CutCase& c = GetParam();
  qxtestsupport::HangBound watchdog(c.name, kCaseBound);
  qxlog::LogCapture capture;
  ProxiedServer s;
  HookedWindow window;
  window.clients = 1;
  TestDriver driver(window, s.server, kShortDelay);
  // The cut is armed for the worker's connection alone, the one that sends the script: its next
  // bytes from the server are the script's result. Other connections (the stall watch's, idle
  // pooled ones) get replies meanwhile too.
  s.proxy.arm(c.keepBytes, c.how, std::string(s.server.scripts().at(0).lines.at(0)));

  EXPECT_EQ(driver.Test1Click(), RunOutcome::kStoppedOnErrors);
  EXPECT_TRUE(s.proxy.waitCut(milliseconds(0)));
  expectStoppedOnWorkerErrors(driver, window, 1, 1);

  // The window's own session was not cut and still works.
  qxclient::Query q;
  q.setDatabase(&s.server.nxDatabase1());
  q.setSql("SELECT TABLE_NAME FROM #TABLES;");
  EXPECT_NO_THROW(q.open());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionCut,
    ::testing::Values(CutCase{"BeforeAnyByteWithFin", 0, LoopbackProxy::Close::kFin},
                      CutCase{"InsideTheLengthWithReset", 2, LoopbackProxy::Close::kReset},
                      CutCase{"InsideTheHeaderWithFin", 7, LoopbackProxy::Close::kFin},
                      CutCase{"InsideTheResultSetWithReset", 20, LoopbackProxy::Close::kReset}),
    qxtestsupport::CaseName());

TEST(ConnectionCut, LargeResultSetCutAfterSomeRowsFailsTheQueryWithLostConnection) {
  qxtestsupport::HangBound watchdog("LargeResultSet", kCaseBound);
  ProxiedServer s;
  qxclient::Query fill;
  fill.setDatabase(&s.server.nxDatabase1());
  fill.setSql(
      "DECLARE Counter Integer;\r\nSET Counter = 0;\r\nWHILE Counter < 3000 do\r\n"
      "INSERT INTO SpeedTest (companyName) VALUES ('ROWS');\r\nSET Counter = Counter + 1;\r\n"
      "END WHILE;\r\n");
  fill.execSql();

  qxclient::Query read;
  read.setDatabase(&s.server.nxDatabase1());
  read.setSql("SELECT * FROM SpeedTest;");
  s.proxy.arm(4000, LoopbackProxy::Close::kFin, "SELECT * FROM SpeedTest;");
  try {
    read.open();
    FAIL() << "a result set cut after 4000 bytes was taken as whole";
  } catch (const qxclient::DatabaseError& e) {
    EXPECT_EQ(e.errorCode(), qxproto::err::kLostConnection) << e.what();
  }
  EXPECT_TRUE(s.proxy.waitCut(milliseconds(0)));
  EXPECT_FALSE(read.active());
}

// ---- The server restarted between Connect and the run ----

TEST(ServerRestarted, BetweenConnectAndRunTheWorkersRunOnFreshSessions) {
  qxtestsupport::HangBound watchdog("ServerRestarted", kCaseBound);
  qxloadtest::ConnectedServer s;
  s.qxdb.terminate();
  s.qxdb.start();
  RecordingWindow window;
  window.clients = 1;
  TestDriver driver(window, s.server, kShortDelay);

  // The workers' pooled sessions connect afresh and run; the window's own session lost its
  // connection with the old server process, so the level's end (dropping the scratch tables
  // through it) fails, and the run leaves with that error after its reset.
  try {
    const RunOutcome outcome = driver.Test1Click();
    ADD_FAILURE() << "the run ended as " << static_cast<int>(outcome)
                  << " over a session whose server went away";
  } catch (const qxclient::DatabaseError& e) {
    EXPECT_EQ(e.errorCode(), qxproto::err::kLostConnection) << e.what();
  }
  EXPECT_TRUE(window.errors.empty()) << ::testing::PrintToString(window.errors);
  for (const qxloadtest::TClient& c : driver.FClients().snapshot()) {
    EXPECT_TRUE(c.Error.empty()) << c.Host << ": " << c.Error;
  }
  EXPECT_EQ(driver.FClients().size(), 4u);
  EXPECT_EQ(std::vector<std::string>(window.calls.end() - 4, window.calls.end()), kReset);
  EXPECT_EQ(std::count(window.calls.begin(), window.calls.end(), "runTest: on"), 0);
}

// ---- Connections that never speak ----

// A raw connection to 127.0.0.1:port that sends `prefix` and then nothing.
class SilentClient {
 public:
  SilentClient(std::uint16_t port, const std::string& prefix)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 ::send(fd_, prefix.data(), prefix.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(prefix.size());
  }
  ~SilentClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

struct SilentCase {
  const char* name;
  std::string prefix;  // what each silent client sends before going quiet
  int count;
};

class SilentClients : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentClients, DoNotBlockConnectOrTheRun) {
  const SilentCase& c = GetParam();
  qxtestsupport::HangBound watchdog(c.name, kCaseBound);
  qxtestsupport::QxdbServer qxdb;
  std::vector<std::unique_ptr<SilentClient>> silent;
  for (int i = 0; i < c.count; ++i) {
    silent.push_back(std::make_unique<SilentClient>(qxdb.port(), c.prefix));
    ASSERT_TRUE(silent.back()->connected());
  }
  qxserverlink::Components server;
  qxserverlink::ConnectSettings settings;
  settings.port = qxdb.port();
  settings.password = qxdb.adminPassword();
  server.connect(settings);
  server.prepareAlias("Bench");
  RecordingWindow window;
  window.clients = 2;
  TestDriver driver(window, server, kShortDelay);

  EXPECT_EQ(driver.Test1Click(), RunOutcome::kCompleted);
  EXPECT_TRUE(window.errors.empty()) << ::testing::PrintToString(window.errors);
  EXPECT_EQ(driver.durations().size(), 2u);
  server.closeDown();
}

INSTANTIATE_TEST_SUITE_P(
    Table, SilentClients,
    ::testing::Values(SilentCase{"ConnectedAndSaidNothing", "", 3},
                      SilentCase{"StoppedInsideAFrameLength", std::string("\0\0", 2), 3},
                      SilentCase{"StoppedInsideAFrameBody", std::string("\0\0\0\x20\x01", 5), 3}),
    qxtestsupport::CaseName());

// ---- Workers left paused, and the process still exits ----

enum class LeaveWith { kServerKilledWhilePlanning, kAbortConfirmed };

// In a child process: a level-2 run that leaves client 1 of script 1 paused (its constructor
// returned and it waits for a release that never comes), then the window's components and the
// server go away and the process exits. Exits 0 only when every step went as expected; a hang
// anywhere, the exit included, ends it with status 3.
[[noreturn]] void runAndExitWithAPausedWorker(LeaveWith how) {
  int status = 0;
  {
    qxlog::LogCapture capture;
    qxtestsupport::QxdbServer qxdb;
    {
      qxserverlink::Components server;
      qxserverlink::ConnectSettings settings;
      settings.port = qxdb.port();
      settings.password = qxdb.adminPassword();
      server.connect(settings);
      server.prepareAlias("Bench");
      HookedWindow window;
      window.clients = 2;
      TestDriver driver(window, server, kShortDelay);
      const std::string first = workerUid(2, 1, 1) + " - Application will be frozen";
      const std::string second = workerUid(2, 1, 2) + " - Application will be frozen";
      const std::string connected = "Connected to Database: " + workerUid(2, 1, 1);
      window.onLog = [&](const std::string& line) {
        if (how == LeaveWith::kAbortConfirmed && line.rfind(first, 0) == 0) {
          driver.BtnAbortClick();  // confirmed at the abort check before client 2
        }
        if (how == LeaveWith::kServerKilledWhilePlanning && line.rfind(second, 0) == 0) {
          // Client 1 is connected and waits for its release; client 2 is prepared next.
          if (!waitUntil([&] {
                const auto texts = capture.texts();
                return std::find(texts.begin(), texts.end(), connected) != texts.end();
              })) {
            qxtestsupport::killOwnChildren();
            std::_Exit(4);
          }
          qxdb.kill9();
        }
      };
      if (how == LeaveWith::kServerKilledWhilePlanning) {
        try {
          driver.Test1Click();
          status |= 8;  // client 2 cannot be prepared: the run must leave with that failure
        } catch (const qxclient::DatabaseError&) {
        }
      } else if (driver.Test1Click() != RunOutcome::kAborted) {
        status |= 8;
      }
      if (driver.pausedWorkerCount() != 1) status |= 16;
      if (window.calls.size() < 4 ||
          std::vector<std::string>(window.calls.end() - 4, window.calls.end()) != kReset) {
        status |= 32;
      }
      // Bound the rest, the exit included: the paused worker must not hold anything up.
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        std::fprintf(stderr, "closing down with a paused worker did not end\n");
        qxtestsupport::killOwnChildren();
        std::_Exit(3);
      }).detach();
      server.closeDown();
    }
  }
  std::exit(status);
}

struct LeaveCase {
  const char* name;
  LeaveWith how;
};

class PausedWorkerLeftBehind : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(PausedWorkerLeftBehind, DoesNotKeepTheProcessFromExiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runAndExitWithAPausedWorker(GetParam().how), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Table, PausedWorkerLeftBehind,
                         ::testing::Values(LeaveCase{"ServerKilledWhilePlanning",
                                                     LeaveWith::kServerKilledWhilePlanning},
                                           LeaveCase{"AbortConfirmed", LeaveWith::kAbortConfirmed}),
                         qxtestsupport::CaseName());

}  // namespace
}  // namespace qxfaults

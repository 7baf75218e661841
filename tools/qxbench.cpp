// qxbench: the tool's test plan without a window. Connects, prepares the alias, runs the driver
// with a console window port that answers its questions itself, prints the Logs, Errors and
// Scores lines, and optionally writes a JSON report.
//   qxbench --host H --port P --user U --alias A --clients N [--report FILE]
//           [--start-delay-ms MS] [--server-name NAME] [--server-type qxdb|postgresql]
// The password comes from QX_PASSWORD. Against PostgreSQL the alias is the database. Exit status 0 only when the whole plan completed.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "engine/driver.h"
#include "scoring/draw_chart.h"
#include "scripts/catalogue.h"
#include "server/components.h"
#include "tools/qxbench_report.h"

namespace {

std::atomic<bool> interruptRequested{false};
void onInterrupt(int) { interruptRequested.store(true); }

// Prints what the window would show; Ctrl-C becomes an "Abort" click at the next point where
// the window would process its events. Every question is answered Yes.
class ConsoleWindow : public qxengine::WindowPort {
 public:
  int clients = 1;
  qxengine::TestDriver* driver = nullptr;
  std::vector<std::string> scores;
  std::string label;

  void selectPage(qxengine::Page) override {}
  void setProgressMaximum(int) override {}
  void setProgressPosition(int) override {}
  void setProgressVisible(bool) override {}
  void setRunTestEnabled(bool) override {}
  void setAliasBoxEnabled(bool) override {}
  void setClientCountEnabled(bool) override {}
  void setAbortEnabled(bool) override {}
  int clientCount() const override { return clients; }
  void setCursor(qxengine::Cursor) override {}
  bool askYesNo(qxengine::BoxKind, const std::string& text) override {
    std::cout << "? " << oneLine(text) << " -> Yes" << std::endl;
    return true;
  }
  void showMessage(qxengine::BoxKind, const std::string& text) override {
    std::cout << "! " << oneLine(text) << std::endl;
  }
  void processEvents() override {
    if (driver != nullptr && interruptRequested.exchange(false)) driver->BtnAbortClick();
  }
  void appendLog(const std::string& line) override { std::cout << line << std::endl; }
  void appendError(const std::string& line) override {
    std::cout << "[Errors] " << line << std::endl;
  }
  void appendScore(const std::string& line) override { scores.push_back(line); }
  void clearScores() override { scores.clear(); }
  void setScoreLabel(const std::string& text, qxscoring::Rgb) override { label = text; }
  void drawChart(const qxscoring::ChartModel&) override { std::cout.flush(); }

 private:
  // Copies rather than replacing in place: GCC 12 at -O3 warns (-Wrestrict) inside
  // std::string::replace with a literal.
  static std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        out += ' ';
        ++i;
      } else {
        out += text[i];
      }
    }
    return out;
  }
};

int usage(const char* why) {
  std::cerr << "qxbench: " << why << "\n"
            << "usage: qxbench --host H --port P --user U --alias A --clients N [--report FILE]\n"
            << "               [--start-delay-ms MS] [--server-name NAME]\n"
            << "               [--server-type qxdb|postgresql]   (default qxdb)\n"
            << "       the password is read from QX_PASSWORD; on PostgreSQL the alias is the\n"
            << "       database, and the user must be allowed to create tables in it\n";
  return 2;
}

bool parseInt(const std::string& text, long min, long max, long& out) {
  try {
    std::size_t used = 0;
    const long v = std::stol(text, &used);
    if (used != text.size() || v < min || v > max) return false;
    out = v;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

const char* outcomeName(qxengine::RunOutcome o) {
  switch (o) {
    case qxengine::RunOutcome::kCompleted: return "completed";
    case qxengine::RunOutcome::kDeclined: return "declined";
    case qxengine::RunOutcome::kAborted: return "aborted";
    case qxengine::RunOutcome::kStoppedOnErrors: return "stopped_on_errors";
  }
  return "failed";
}

}  // namespace

int main(int argc, char** argv) {
  qxserver::ConnectSettings settings;
  std::string alias;
  std::string reportPath;
  long clients = 0;
  long startDelayMs = qxengine::kStartDelay.count();
  bool haveHost = false, havePort = false, haveUser = false, haveAlias = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + arg).c_str());
    const std::string value = argv[++i];
    long n = 0;
    if (arg == "--host") {
      settings.serverIp = value;
      haveHost = true;
    } else if (arg == "--port") {
      if (!parseInt(value, 1, 65535, n)) return usage("--port must be 1..65535");
      settings.port = static_cast<std::uint16_t>(n);
      havePort = true;
    } else if (arg == "--user") {
      settings.userName = value;
      haveUser = true;
    } else if (arg == "--alias") {
      alias = value;
      haveAlias = true;
    } else if (arg == "--clients") {
      if (!parseInt(value, 1, 100, clients)) return usage("--clients must be 1..100");
    } else if (arg == "--report") {
      reportPath = value;
    } else if (arg == "--start-delay-ms") {
      if (!parseInt(value, 0, 600000, startDelayMs)) return usage("--start-delay-ms must be 0..600000");
    } else if (arg == "--server-name") {
      settings.serverName = value;
    } else if (arg == "--server-type") {
      const auto type = qxclient::parseServerType(value);
      if (!type) return usage("--server-type must be qxdb or postgresql");
      settings.serverType = *type;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (!haveHost || !havePort || !haveUser || !haveAlias || clients == 0) {
    return usage("--host, --port, --user, --alias and --clients are required");
  }
  const char* password = std::getenv("QX_PASSWORD");
  if (password == nullptr) return usage("QX_PASSWORD is not set");
  settings.password = password;

  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  ::sigaction(SIGINT, &sa, nullptr);

  qxserver::Components server;
  ConsoleWindow window;
  window.clients = static_cast<int>(clients);

  try {
    server.connect(settings);
  } catch (const std::exception& e) {
    std::cout << "! Unable to connect to your Quillon server. Please check settings." << std::endl;
    std::cerr << "qxbench: " << e.what() << "\n";
    return 1;
  }
  try {
    server.prepareAlias(alias);
  } catch (const std::exception& e) {
    std::cout << "! Unable to get exclusive access on locking table. This Stress test should only "
                 "be run on one machine at once."
              << std::endl;
    std::cerr << "qxbench: " << e.what() << "\n";
    server.closeDown();
    return 1;
  }

  qxengine::TestDriver driver(window, server, std::chrono::milliseconds(startDelayMs));
  window.driver = &driver;
  std::string outcome = "failed";
  std::string failure;
  try {
    outcome = outcomeName(driver.Test1Click());
  } catch (const std::exception& e) {
    failure = e.what();
    std::cout << "Run failed: " << failure << std::endl;
  }

  std::cout << "--- Scores ---\n";
  for (const auto& line : window.scores) std::cout << line << '\n';
  std::cout << "Score: " << (window.label.empty() ? "0" : window.label) << '\n';
  std::cout << "Outcome: " << outcome << std::endl;

  int status = outcome == "completed" ? 0 : 1;
  if (!reportPath.empty()) {
    qxbench::ReportInput in;
    in.serverType = qxclient::serverTypeName(settings.serverType);
    in.host = settings.serverIp;
    in.port = settings.port;
    in.alias = server.alias();
    in.clients = static_cast<int>(clients);
    in.outcome = outcome;
    in.failure = failure;
    in.records = driver.FClients().snapshot();
    in.durations = driver.durations();
    for (const auto& s : qxscripts::SQLStrings()) in.scriptNames.push_back(s.name);
    in.scoreLabel = window.label;
    std::ofstream out(reportPath, std::ios::binary | std::ios::trunc);
    out << qxbench::renderReport(in);
    out.close();
    if (!out) {
      std::cerr << "qxbench: cannot write the report to " << reportPath << "\n";
      status = 1;
    }
  }

  // Like the window closing: drop the fixed tables. Workers an abort left paused stay blocked
  // on their start gates; their threads are detached, so returning from main ends them.
  if (driver.pausedWorkerCount() > 0) {
    std::cerr << "qxbench: " << driver.pausedWorkerCount() << " paused workers left\n";
  }
  server.closeDown();
  return status;
}

// qxbench-harness: measures what the load-test harness itself costs at one load level. It plans
// N workers of one catalogue script with the driver's own plan and worker batch, releases them
// together after a start delay and waits for all, then prints
//   spread_ms=<first to last worker's start after release> client_cpu_share=<tool CPU / server CPU>
// A worker's start is the (monotonic) time of its "Go: " message. CPU times are the whole process's
// (this one, via getrusage) and the server's (via /proc/<pid>/stat), over planning to the end.
//   qxbench-harness --port P --server-pid PID [--clients N] [--script K] [--alias A]
// The password comes from QX_PASSWORD; the server is on 127.0.0.1.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "cli/options.h"
#include "loadtest/plan.h"
#include "loadtest/registry.h"
#include "loadtest/worker_batch.h"
#include "logging/codesite.h"
#include "scripts/catalogue.h"
#include "serverlink/components.h"

namespace {

double selfCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds; -1 when it cannot be read.
double processCpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  const auto close = stat.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

constexpr char kSynopsis[] =
    "usage: qxbench-harness --port P --server-pid PID [--clients N] [--script K] [--alias A]\n";
constexpr char kDetails[] =
    "Plans N workers of one catalogue script as the driver does, releases them together and\n"
    "prints spread_ms=... client_cpu_share=...; the server is on 127.0.0.1.\n"
    "\n"
    "Options:\n"
    "  --port=P          the server's port, 1 to 65535 (required)\n"
    "  --server-pid=PID  the server's process, whose CPU time is read (required)\n"
    "  --clients=N       workers, 1 to 100 (default 100)\n"
    "  --script=K        the catalogue script, 1 to 4 (default 1)\n"
    "  --alias=A         the alias (default Bench)\n"
    "  -V, --version     print the version and exit\n"
    "  -?, --help        print this help and exit\n"
    "\n"
    "Environment:\n"
    "  QX_PASSWORD       the password (required)\n"
    "\n"
    "Exit status: 0 measured, 1 the run failed, 2 bad usage.\n";

}  // namespace

int main(int argc, char** argv) {
  qxserverlink::ConnectSettings settings;
  settings.port = 0;  // required: no default
  long serverPid = 0;
  int clients = 100;
  int script = 1;
  std::string alias = "Bench";
  qxcli::Parser cli("qxbench-harness", kSynopsis, kDetails, 2);
  cli.count("port", 0, settings.port, 1, 65535)
      .count("server-pid", 0, serverPid, 1, 4'194'304)  // the kernel's largest pid_max
      .count("clients", 0, clients, 1, 100)
      .count("script", 0, script, 1, 4)
      .text("alias", 0, alias);
  if (const auto status = cli.parse(argc, argv)) return *status;
  if (!cli.positional().empty())
    return cli.usageError("unexpected argument '" + cli.positional().front() + "'");
  if (settings.port == 0 || serverPid == 0)
    return cli.usageError("--port and --server-pid are required");
  const char* password = std::getenv("QX_PASSWORD");
  if (password == nullptr) return cli.usageError("QX_PASSWORD is not set");
  settings.password = password;

  try {
    qxserverlink::Components server;
    server.connect(settings);
    server.prepareAlias(alias);

    qxloadtest::ClientRegistry registry;
    qxloadtest::WorkerBatch batch;
    qxlog::LogCapture capture;
    const double serverCpu0 = processCpuSeconds(serverPid);
    const double selfCpu0 = selfCpuSeconds();

    const qxloadtest::LevelPlan plan = qxloadtest::planLevel(server.scripts(), clients);
    for (const qxloadtest::PlannedWorker& w : plan.scripts[script - 1].workers) {
      registry.Add(qxloadtest::TClient(w.uid, w.test, w.level, w.client));
      batch.create(w, server.workerSessions(), server.alias(), registry);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // as the start delay, shorter
    batch.releaseAll();
    batch.waitAll();

    const double selfCpu = selfCpuSeconds() - selfCpu0;
    const double serverCpu = processCpuSeconds(serverPid) - serverCpu0;

    std::int64_t first = INT64_MAX, last = INT64_MIN;
    int starts = 0;
    for (const auto& m : capture.messages()) {
      if (m.text.rfind("Go: ", 0) != 0) continue;
      first = std::min(first, m.steadyMicros);
      last = std::max(last, m.steadyMicros);
      ++starts;
    }
    if (std::getenv("QX_HARNESS_DEBUG") != nullptr) {
      std::vector<std::int64_t> goes;
      std::int64_t firstUnix = INT64_MAX, lastUnix = INT64_MIN;  // wall clock, to compare with logs
      for (const auto& m : capture.messages()) {
        if (m.text.rfind("Go: ", 0) != 0) continue;
        goes.push_back(m.steadyMicros - first);
        firstUnix = std::min(firstUnix, m.timeMicros);
        lastUnix = std::max(lastUnix, m.timeMicros);
      }
      std::sort(goes.begin(), goes.end());
      for (std::size_t i = 0; i < goes.size(); i += 10) std::cerr << goes[i] << " ";
      std::cerr << goes.back() << "\n";
      std::cerr << "first_go_unix_us=" << firstUnix << " last_go_unix_us=" << lastUnix << "\n";
    }
    int failed = 0;
    for (const auto& r : registry.snapshot()) failed += r.Error.empty() ? 0 : 1;
    std::cerr << "workers=" << clients << " started=" << starts << " failed=" << failed
              << " tool_cpu_s=" << selfCpu << " server_cpu_s=" << serverCpu << "\n";
    if (starts != clients || failed != 0 || serverCpu <= 0) {
      std::cerr << "qxbench-harness: the run did not complete cleanly\n";
      return 1;
    }
    std::printf("spread_ms=%.3f client_cpu_share=%.4f\n", (last - first) / 1000.0,
                selfCpu / serverCpu);
    std::fflush(stdout);
    server.closeDown();
  } catch (const std::exception& e) {
    std::cerr << "qxbench-harness: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

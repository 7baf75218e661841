#include "tests/window/run_trace.h"

#include <fmt/format.h>

#include <map>
#include <regex>
#include <sstream>

namespace qxwindowtest {
namespace {

constexpr int kScripts = 4;

// "<date> <time> [thread <id>] Info: <text>"
const std::regex kViewerLine(R"(^\S+ \S+ \[thread (\d+)\] Info: (.*)$)");
// A worker's messages: a fixed prefix, the worker UID, and for two of them a value.
const std::regex kWorkerMessage(
    R"(^(Connecting to Database: |Connected to Database: |Go: |Close Session|Result |TSQLThread Runtime))"
    R"((Total Clients=\d+, Test=\d+, This Client=\d+)(?: = (.*))?$)");
// Two decimals with the locale's separators.
const std::regex kTwoDecimals(R"(-?[0-9][0-9.,]*[.,][0-9]{2})");
const std::regex kAverage(R"(^average = (-?[0-9][0-9.,]*[.,][0-9]{2})$)");

// A worker's messages in the order it sends them after a run without error.
const std::vector<std::string> kWorkerOrder{
    "Connecting to Database: ", "Connected to Database: ", "Go: ", "Close Session", "Result ",
    "TSQLThread Runtime"};

const char* const kAveragePattern = "average = <two decimals>";

std::string uidOf(int level, int script, int client) {
  return fmt::format("Total Clients={}, Test={}, This Client={}", level, script, client);
}

// The main thread's messages of a clean run, the chart builder's averages as kAveragePattern.
std::vector<std::string> mainThreadMessages(int maxClients) {
  std::vector<std::string> out;
  for (int level = 1; level <= maxClients; ++level) {
    for (int script = 1; script <= kScripts; ++script) {
      out.push_back("threads created, starting in 3 seconds");
      out.push_back("All Started");
      out.push_back("All Finished");
    }
    // Scripts 2 and 3 work on one table per client of the level.
    for (int client = 1; client <= level; ++client)
      out.push_back(fmt::format("Deleting Table = speedtest{}_{}", level, client));
    for (int i = 0; i < kScripts * level; ++i) out.push_back(kAveragePattern);
  }
  return out;
}

struct WorkerMessage {
  std::string thread;
  std::string prefix;
  bool hasValue = false;
  std::string value;
};

}  // namespace

std::vector<TraceLine> parseTrace(const std::string& viewerOutput) {
  std::vector<TraceLine> out;
  std::istringstream in(viewerOutput);
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, kViewerLine)) out.push_back({m[1], m[2]});
  return out;
}

int averageMessagesOfRun(int maxClients) {
  int count = 0;
  for (int level = 1; level <= maxClients; ++level) count += kScripts * level;
  return count;
}

int countAverageMessages(const std::string& viewerOutput) {
  int count = 0;
  for (const TraceLine& line : parseTrace(viewerOutput))
    count += std::regex_match(line.text, kAverage) ? 1 : 0;
  return count;
}

std::vector<std::string> cleanRunProblems(const std::vector<TraceLine>& trace, int maxClients) {
  std::vector<std::string> problems;
  std::string mainThread;
  for (const TraceLine& line : trace)
    if (line.text == "All Started") {
      mainThread = line.thread;
      break;
    }
  if (mainThread.empty())
    return {"no \"All Started\" in the trace: the run never released its workers"};

  // Sort the messages: the main thread's, each worker's (by UID), and anything else.
  std::vector<std::string> mainTexts;
  std::map<std::string, std::vector<WorkerMessage>> byWorker;
  std::smatch m;
  for (const TraceLine& line : trace) {
    if (std::regex_match(line.text, m, kWorkerMessage)) {
      byWorker[m[2]].push_back({line.thread, m[1], m[3].matched, m[3]});
    } else if (line.thread == mainThread) {
      mainTexts.push_back(line.text);
    } else {
      problems.push_back(
          fmt::format("unexpected message from thread {}: \"{}\"", line.thread, line.text));
    }
  }

  // The main thread: exactly the driver's and the chart builder's messages, in order.
  const std::vector<std::string> expected = mainThreadMessages(maxClients);
  std::vector<std::string> averages;
  for (std::size_t i = 0; i < std::max(expected.size(), mainTexts.size()); ++i) {
    const std::string want = i < expected.size() ? expected[i] : "(nothing more)";
    const std::string got = i < mainTexts.size() ? mainTexts[i] : "(nothing more)";
    const bool same = want == kAveragePattern ? std::regex_match(got, m, kAverage) : want == got;
    if (!same) {
      problems.push_back(
          fmt::format("main thread, message {}: \"{}\", expected \"{}\"", i + 1, got, want));
      break;
    }
    if (want == kAveragePattern) averages.push_back(m[1]);
  }
  // Each rebuild walks the whole registry: it repeats the averages of the earlier levels.
  for (int level = 2, offset = kScripts;
       level <= maxClients && offset + kScripts * level <= int(averages.size());
       offset += kScripts * level, ++level) {
    for (int i = 0; i < kScripts * (level - 1); ++i)
      if (averages[offset + i] != averages[offset - kScripts * (level - 1) + i])
        problems.push_back(fmt::format(
            "the rebuild after level {} changed average {} of an earlier level: {} then {}", level,
            i + 1, averages[offset - kScripts * (level - 1) + i], averages[offset + i]));
  }

  // Every planned worker: its six messages in order, from one thread of its own.
  for (int level = 1; level <= maxClients; ++level) {
    for (int script = 1; script <= kScripts; ++script) {
      for (int client = 1; client <= level; ++client) {
        const std::string uid = uidOf(level, script, client);
        const auto found = byWorker.find(uid);
        if (found == byWorker.end()) {
          problems.push_back("no message of the worker " + uid);
          continue;
        }
        const std::vector<WorkerMessage> messages = found->second;
        byWorker.erase(found);
        std::string sequence, wanted;
        for (const auto& msg : messages) sequence += "\"" + msg.prefix + "\" ";
        for (const auto& prefix : kWorkerOrder) wanted += "\"" + prefix + "\" ";
        if (sequence != wanted) {
          problems.push_back(fmt::format("worker {}: sent {}, expected {}", uid, sequence, wanted));
          continue;
        }
        for (const auto& msg : messages) {
          if (msg.thread != messages.front().thread || msg.thread == mainThread)
            problems.push_back(fmt::format(
                "worker {}: \"{}\" came from thread {}, not from the worker's own thread", uid,
                msg.prefix, msg.thread));
          const bool valueWanted = msg.prefix == "Result " || msg.prefix == "TSQLThread Runtime";
          const bool valueGood = !valueWanted ? !msg.hasValue
                                 : msg.prefix == "Result "
                                     ? std::regex_match(msg.value, kTwoDecimals)
                                     : std::regex_match(msg.value, std::regex("[0-9]+"));
          if (!valueGood)
            problems.push_back(
                fmt::format("worker {}: \"{}\" has the value \"{}\"", uid, msg.prefix, msg.value));
        }
        // A level-1 group has one record: its average is that worker's result.
        if (level == 1 && script <= int(averages.size()) &&
            messages[4].value != averages[script - 1])
          problems.push_back(
              fmt::format("script {} at level 1: the worker's result is {} but its average is {}",
                          script, messages[4].value, averages[script - 1]));
      }
    }
  }
  for (const auto& [uid, messages] : byWorker)
    problems.push_back("messages of an unplanned worker " + uid);
  return problems;
}

}  // namespace qxwindowtest

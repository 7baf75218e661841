#include "tests/window/whole_program_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>

#include "runstore/store.h"
#include "tests/window/background_process.h"
#include "tests/window/run_trace.h"
#include "tests/window/x_desktop.h"

namespace qxwindowtest {
namespace {

// Client-area places of the controls the operator uses, as the window lays them out.
constexpr Rect kServerPort{80, 35, 140, 21};
constexpr Rect kServerType{80, 88, 140, 21};
constexpr Rect kUsername{80, 114, 140, 21};
constexpr Rect kPassword{80, 141, 140, 21};
constexpr Rect kConnect{80, 168, 140, 25};
constexpr Rect kAliasBox{313, 9, 140, 21};
constexpr Rect kRunTest{616, 8, 124, 49};
constexpr Rect kCompareBox{92, 194, 128, 21};
// The right edge of the progress indicator (the score to its left grows into the rest with four
// digits), "Run Test" and "Abort": hidden, disabled and disabled both before an alias is
// prepared and after a run.
constexpr Rect kRunControls{600, 8, 225, 51};
// The tab control: its pages above, the strip of their tabs along its bottom edge.
constexpr Rect kPages{232, 63, 595, 108};
constexpr Rect kTabStrip{232, 63 + 136 - 16, 595, 12};

constexpr const char* kBoxTitles = "^(Warning|Confirm|Error)$";  // the window's message boxes

// Every script of a level waits 3 s before its workers start; a run to 2 clients takes about
// a minute on an idle machine (two on MariaDB, whose stored-program loops are slower). The bound
// leaves room for a machine shared with other builds.
constexpr auto kRunBound = 480s;

std::uint16_t freeUdpLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(s);
  if (!ok) throw std::runtime_error("cannot pick a free UDP port");
  return ntohs(addr.sin_port);
}

// qxlogview on a free UDP port of 127.0.0.1; a port taken between the pick and the bind is
// picked again.
std::unique_ptr<BackgroundProcess> startViewer(std::uint16_t& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = freeUdpLoopbackPort();
    auto viewer = std::make_unique<BackgroundProcess>(
        "qxlogview", std::vector<std::string>{QX_QXLOGVIEW_BINARY, "--port", std::to_string(port)});
    const bool listening = viewer->waitForOutput(
        [](const std::string&, const std::string& err) {
          return err.find("listening on") != std::string::npos;
        },
        10s);
    if (listening) return viewer;
  }
  throw std::runtime_error("qxlogview could not listen on a free port");
}

// Whether raw RGB pixels hold more than one colour (a painted control, not a blank area).
bool showsSomething(const std::string& rgb) {
  for (std::size_t i = 3; i + 3 <= rgb.size(); i += 3)
    if (rgb.compare(i, 3, rgb, 0, 3) != 0) return true;
  return false;
}

// The operator at the window: each step acts through X input and returns once the window shows
// its outcome, or throws saying which step went wrong.
class Operator {
 public:
  Operator(const Desktop& desktop, BackgroundProcess& qxtest, BackgroundProcess& viewer,
           std::filesystem::path screenshots)
      : desktop_(desktop), qxtest_(qxtest), viewer_(viewer), screenshots_(std::move(screenshots)) {}

  void findWindow() {
    const auto found = desktop_.waitForWindow("^QX Server Test", 30s);
    if (!found)
      throw std::runtime_error("start: no window titled \"QX Server Test ...\" within 30 s");
    window_ = *found;
    frame_ = desktop_.geometry(window_);
    desktop_.parkPointer();
    // Looks of the controls in the started state, to see them change. A window is mapped before
    // it has painted: take them once the controls show and look the same twice in a row.
    std::string previous;
    const bool painted = pollUntil(20s, 200ms, [&] {
      const std::string controls = desktop_.grab(at(kRunControls));
      const bool same = controls == previous && showsSomething(controls);
      previous = controls;
      return same;
    });
    if (!painted)
      throw std::runtime_error("start: the window did not paint its controls within 20 s");
    idleServerType_ = desktop_.grab(at(kServerType));
    idleAliasBox_ = desktop_.grab(at(kAliasBox));
    idleRunTest_ = desktop_.grab(at(kRunTest));
    idleCompareBox_ = desktop_.grab(at(kCompareBox));
    idleRunControls_ = previous;
  }

  void screenshot(const std::string& name) {
    desktop_.saveScreenshot(screenshots_ / (name + ".png"));
  }

  // Picks entry `index` of the "Server Type" list with the mouse; the default entry is left as
  // it is.
  void chooseServerType(std::size_t index, const std::string& kind) {
    if (index == 0) return;
    pickFromList("server type step", kServerType, index, kServerTypes.size(),
                 "1a-server-type-list");
    // The box shows the picked entry in place of the default one.
    waitForLook("server type step", kServerType, idleServerType_, false,
                "the \"Server Type\" box did not change to \"" + kind + "\"");
  }

  void enterPort(std::uint16_t port) { enterText(kServerPort, std::to_string(port)); }

  void enterLogin(const std::string& user, const std::string& password) {
    enterText(kUsername, user);
    enterText(kPassword, password);
  }

  void connect() {
    const Rect button = at(kConnect);
    desktop_.click(button.centreX(), button.centreY());
    desktop_.parkPointer();
    answerBox("Connect", "Warning");
    // Connected: the alias box is enabled, filled with the server's aliases.
    waitForLook("Connect", kAliasBox, idleAliasBox_, false, "the alias box was not enabled");
  }

  // Picks `alias`, entry `index` of `count` in the list, with the mouse.
  void pickAlias(std::size_t index, std::size_t count, const std::string& alias) {
    pickFromList("alias step", kAliasBox, index, count, "3-alias-list");
    waitForLook("alias step", kRunTest, idleRunTest_, false,
                "\"Run Test\" was not enabled after \"" + alias + "\" was clicked in the list");
  }

  // Picks the kept run, entry 1 of the list below "(none)", with the mouse.
  void chooseBaseline() {
    pickFromList("compare step", kCompareBox, 1, 2, "4a-compare-list");
    waitForLook("compare step", kCompareBox, idleCompareBox_, false,
                "\"Compare with\" did not change from \"(none)\" to the kept run");
  }

  void runTest() {
    const Rect button = at(kRunTest);
    desktop_.click(button.centreX(), button.centreY());
    desktop_.parkPointer();
    answerBox("Run Test", "Confirm");
    const bool started = viewer_.waitForOutput(
        [](const std::string& out, const std::string&) {
          return out.find("Info: All Started") != std::string::npos;
        },
        60s);
    if (!started)
      throw std::runtime_error(
          "run: no \"All Started\" in the trace within 60 s of the confirmation");
  }

  void waitForRunEnd(int maxClients) {
    const int averages = averageMessagesOfRun(maxClients);
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    for (;;) {
      // The chart builder's averages of the last level are the run's last messages.
      if (viewer_.waitForOutput(
              [&](const std::string& out, const std::string&) {
                return countAverageMessages(out) >= averages;
              },
              2s))
        break;
      if (const auto box = desktop_.findWindow(kBoxTitles))
        throw std::runtime_error("run: the window showed the box \"" + desktop_.windowName(*box) +
                                 "\" during the run");
      if (qxtest_.waitExit(0ms)) throw std::runtime_error("run: qxtest ended during the run");
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("run: the trace did not reach the last level's averages within " +
                                 std::to_string(kRunBound.count()) + " s");
    }
    // The run's reset: the indicator hidden, "Abort" disabled, "Run Test" still disabled.
    waitForLook(
        "run end", kRunControls, idleRunControls_, true,
        "the progress indicator, \"Run Test\" and \"Abort\" did not return to their idle look");
  }

  // The run is kept once the window has read its last counters and filled the "Time" page.
  void waitForKeptRun(const std::filesystem::path& store, std::size_t runs) {
    const bool kept = pollUntil(30s, 200ms, [&] {
      try {
        return qxruns::RunStore(store).list().size() >= runs;
      } catch (const qxruns::StoreError&) {
        return false;  // being written: asked again
      }
    });
    if (!kept) throw std::runtime_error("run end: the run was not kept within 30 s");
  }

  // Rests the pointer on the first bar of the "Time" page (Processor Test) until its tooltip
  // shows over the page: the segment's share and the script's counters.
  void hoverFirstTimeBar() {
    const Rect pages = at(kPages);
    const std::string before = desktop_.grab(pages);
    desktop_.moveTo(pages.x + pages.width / 2, pages.y + 34);
    waitForLook("time tooltip", kPages, before, false, "no tooltip over the first bar");
  }

  // Clicks "Time", the last tab. The tabs are as wide as their texts in the window's font, so
  // the tab is found on screen: the tabs run from the strip's left end, then comes the empty strip
  // (the column seen most often along it), then at the right end the "Save Report..." button. The
  // first empty column from the left, with empty strip for 20 columns after it, is the right edge
  // of the last tab.
  void openTimePage() {
    const Rect strip = at(kTabStrip);
    const std::string rgb = desktop_.grab(strip);
    // import gives 8 or 16 bits a channel.
    const std::size_t size = rgb.size() / static_cast<std::size_t>(strip.width * strip.height);
    const auto column = [&](int x) {
      std::string out;
      for (int y = 0; y < strip.height; ++y)
        out += rgb.substr(static_cast<std::size_t>(y * strip.width + x) * size, size);
      return out;
    };
    std::map<std::string, int> seen;
    for (int x = 0; x < strip.width; ++x) ++seen[column(x)];
    const std::string empty =
        std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
          return a.second < b.second;
        })->first;
    constexpr int kGap = 20;
    int edge = -1;
    for (int x = 0; x + kGap <= strip.width && edge < 0; ++x) {
      bool gap = true;
      for (int g = 0; g < kGap && gap; ++g) gap = column(x + g) == empty;
      if (gap) edge = x;
    }
    if (edge < 20) throw std::runtime_error("time page: no tabs seen along the tab strip");
    const std::string before = desktop_.grab(at(kPages));
    desktop_.click(strip.x + edge - 10, strip.centreY());
    desktop_.parkPointer();
    waitForLook("time page", kPages, before, false, "a click on \"Time\" did not change the page");
    // Painted once it looks the same twice in a row.
    std::string previous;
    pollUntil(5s, 200ms, [&] {
      const std::string now = desktop_.grab(at(kPages));
      const bool same = now == previous;
      previous = now;
      return same;
    });
  }

  int close() {
    desktop_.requestClose(window_);
    const auto status = qxtest_.waitExit(60s);
    if (!status)
      throw std::runtime_error("close: qxtest did not exit within 60 s of the close request");
    return *status;
  }

 private:
  Rect at(const Rect& control) const {
    return {frame_.x + control.x, frame_.y + control.y, control.width, control.height};
  }

  // Replaces the text of an entry box the way an operator does: click into it, select all, type.
  void enterText(const Rect& control, const std::string& text) {
    desktop_.focus(window_);
    const Rect box = at(control);
    desktop_.click(box.centreX(), box.centreY());
    desktop_.key("ctrl+a");
    desktop_.type(text);
  }

  // Opens a drop-down box's list with a click on its arrow, leaves a screenshot of it open, and
  // clicks entry `index` of `count`. The list is a top-level window of its own, its entries
  // stacked evenly from its top to its bottom edge.
  void pickFromList(const std::string& step, const Rect& control, std::size_t index,
                    std::size_t count, const std::string& shot) {
    const Rect box = at(control);
    desktop_.click(box.x + box.width - 9, box.centreY());  // the drop-down arrow
    std::optional<WindowId> list;
    const bool opened = pollUntil(10s, 100ms, [&] {
      for (const WindowId& w : desktop_.visibleWindowsOf(qxtest_.pid()))
        if (w != window_) list = w;
      return list.has_value();
    });
    if (!opened) throw std::runtime_error(step + ": the drop-down list did not open within 10 s");
    screenshot(shot);
    const Rect popup = desktop_.geometry(*list);
    const int itemY = popup.y + static_cast<int>((2 * index + 1) * popup.height / (2 * count));
    desktop_.click(popup.centreX(), itemY);
    desktop_.parkPointer();
  }

  // Waits for the message box `title`, fails on any other box, and answers it with Return: its
  // default button, Yes.
  void answerBox(const std::string& step, const std::string& title) {
    const auto box = desktop_.waitForWindow(kBoxTitles, 20s);
    if (!box) throw std::runtime_error(step + ": no \"" + title + "\" box within 20 s");
    const std::string shown = desktop_.windowName(*box);
    if (shown != title)
      throw std::runtime_error(step + ": the window showed the box \"" + shown + "\", not \"" +
                               title + "\"");
    desktop_.focus(*box);
    desktop_.key("Return");
  }

  // Waits until the look of a control equals (or differs from) `look`; fails at once when the
  // window shows its Error box instead.
  void waitForLook(const std::string& step, const Rect& control, const std::string& look,
                   bool equal, const std::string& otherwise) {
    const bool reached = pollUntil(30s, 200ms, [&] {
      if (desktop_.findWindow("^Error$"))
        throw std::runtime_error(step + ": the window showed its Error box (" + otherwise + ")");
      return (desktop_.grab(at(control)) == look) == equal;
    });
    if (!reached) throw std::runtime_error(step + ": " + otherwise + " within 30 s");
  }

  const Desktop& desktop_;
  BackgroundProcess& qxtest_;
  BackgroundProcess& viewer_;
  std::filesystem::path screenshots_;
  WindowId window_;
  Rect frame_;
  std::string idleServerType_, idleAliasBox_, idleRunTest_, idleRunControls_, idleCompareBox_;
};

}  // namespace

WholeProgramRun runWholeProgram(const ServerUnderTest& server,
                                const std::filesystem::path& screenshots) {
  std::filesystem::remove_all(screenshots);
  std::filesystem::create_directories(screenshots);

  std::size_t kindIndex = 0;
  while (kindIndex < kServerTypes.size() && kServerTypes[kindIndex] != server.kind) ++kindIndex;
  if (kindIndex == kServerTypes.size())
    throw std::invalid_argument("no \"Server Type\" entry " + server.kind);
  const bool typedLogin = !server.user.empty();

  XServer x;
  const Desktop desktop(x.display());
  std::uint16_t logPort = 0;
  const std::unique_ptr<BackgroundProcess> viewer = startViewer(logPort);
  const auto started = std::chrono::steady_clock::now();
  BackgroundProcess qxtest("qxtest", {QX_QXTEST_BINARY},
                           {{"DISPLAY", x.display()},
                            {"QX_LOG_PORT", std::to_string(logPort)},
                            {"QX_PASSWORD", typedLogin ? "" : server.password},
                            {"QX_RUNS", server.runStore.string()},
                            {"QT_QPA_PLATFORM", "xcb"}});

  // The run store's runs before this one: the window keeps its run beside them.
  const std::size_t keptBefore = qxruns::RunStore(server.runStore).list().size();
  WholeProgramRun run;
  try {
    Operator op(desktop, qxtest, *viewer, screenshots);
    op.findWindow();
    op.screenshot("1-start");
    op.chooseServerType(kindIndex, server.kind);
    op.enterPort(server.port);
    if (typedLogin) op.enterLogin(server.user, server.password);
    op.screenshot("1b-settings");
    op.connect();
    op.screenshot("2-connected");
    std::size_t index = 0;
    while (index < server.aliases.size() && server.aliases[index] != server.alias) ++index;
    if (index == server.aliases.size())
      throw std::runtime_error("the alias " + server.alias + " is not among the server's aliases");
    op.pickAlias(index, server.aliases.size(), server.alias);
    op.screenshot("4-alias-prepared");
    op.chooseBaseline();
    op.screenshot("4b-baseline-chosen");
    op.runTest();
    op.screenshot("5-running");
    op.waitForRunEnd(kRunMaxClients);
    op.screenshot("6-ended");
    op.waitForKeptRun(server.runStore, keptBefore + 1);
    op.openTimePage();
    op.screenshot("7-time");
    op.hoverFirstTimeBar();
    op.screenshot("7b-time-tooltip");
    run.exitStatus = op.close();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  } catch (const std::exception& e) {
    run.failure = std::string(e.what()) + " [" + server.kind + " on port " +
                  std::to_string(server.port) + "]";
    try {
      desktop.saveScreenshot(screenshots / "failure.png");
      run.diagnostics = "visible windows:\n" + desktop.describeWindows();
    } catch (const std::exception& shot) {
      run.diagnostics = std::string("no failure screenshot: ") + shot.what() + "\n";
    }
  }
  qxtest.stop();
  viewer->stop();
  run.trace = viewer->out();
  std::ofstream(screenshots / "trace.txt") << run.trace;
  run.diagnostics += qxtest.report() + viewer->report() + x.report();
  return run;
}

}  // namespace qxwindowtest

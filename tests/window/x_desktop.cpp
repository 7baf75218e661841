// Xvfb, xdotool and import behind the calls a whole-program test makes; Xlib only for the one
// message xdotool cannot send (a window manager's close request).
#include "tests/window/x_desktop.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"

// Last: Xlib defines macros (None, Bool, Status) that no header above should see.
#include <X11/Xlib.h>

namespace qxwindowtest {
namespace {

// Turns each request for pointer, keyboard, window or screen into one short-lived child process
// aimed at a display through DISPLAY, and reads the answer from its standard output. The xdotool
// calls and the screen grabs all end in runBounded, so an overrun or a non-zero exit becomes a
// std::runtime_error; the window searches turn that into an empty answer, most other calls let it
// through. The display name comes from an XServer, whose constructor has to finish first. Pointer
// position and input focus live in the X server between calls, so focus has to come before key and
// type.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The joined command line serves only the error messages; the process itself gets argv, with its
// arguments still separate.
std::string runBounded(const std::vector<std::string>& argv, const std::string& display,
                       std::chrono::milliseconds bound) {
  std::string command;
  for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
  qxtestsupport::ProcessResult r;
  try {
    r = qxtestsupport::runProcess(argv, {{"DISPLAY", display}}, static_cast<int>(bound.count()));
  } catch (const std::runtime_error& e) {
    // Rethrown as the same type as the exit-status error below, so one catch in a caller covers
    // both and the message names the command.
    throw std::runtime_error("`" + command + "`: " + e.what());
  }
  if (r.exitStatus != 0)
    throw std::runtime_error("`" + command + "` exited with status " +
                             std::to_string(r.exitStatus) + ": " + r.err);
  return r.out;
}

}  // namespace

// Takes the first match in PATH order and skips empty entries: "/opt/bin::/usr/bin" tries two
// directories. With PATH unset, the two usual system directories are searched.
std::string programOnPath(const std::string& name, const std::string& package) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is not installed (Debian package " + package +
                           "; dev/setup.sh installs it)");
}

bool pollUntil(std::chrono::milliseconds bound, std::chrono::milliseconds pause,
               const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    // Gives up as soon as the next look would fall past the deadline, not at the deadline itself:
    // with a bound of 1000 ms, a pause of 300 ms and an instant `done`, the looks come at 0, 300,
    // 600 and 900 ms. `done` runs at least once even with a zero bound, and a slow `done` is not
    // interrupted.
    if (std::chrono::steady_clock::now() + pause > deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

// Descriptor 1 is standard output, so the display number arrives in the captured output. Waiting
// for the newline keeps a half-written number from being taken for the whole one.
XServer::XServer(const std::string& screen)
    : process_("Xvfb", {programOnPath("Xvfb", "xvfb"), "-displayfd", "1", "-nolisten", "tcp",
                        "-screen", "0", screen}) {
  // Xvfb writes its display number once it accepts clients.
  const bool ready =
      process_.waitForOutput([](const std::string& out,
                                const std::string&) { return out.find('\n') != std::string::npos; },
                             20s);
  if (!ready)
    throw std::runtime_error("Xvfb did not report a display within 20 s\n" + process_.report());
  // Output "42\n" becomes ":42".
  display_ = ":" + process_.out().substr(0, process_.out().find('\n'));
}

std::string Desktop::xdotool(const std::vector<std::string>& args,
                             std::chrono::milliseconds bound) const {
  // Looked up on the first successful call and kept for the rest of the test process.
  static const std::string program = programOnPath("xdotool", "xdotool");
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runBounded(argv, display_, bound);
}

std::optional<WindowId> Desktop::waitForWindow(const std::string& nameRegex,
                                               std::chrono::milliseconds bound) const {
  try {
    // With --sync xdotool itself blocks until a window matches, so `bound` is what ends a wait for
    // one that never comes.
    const auto found =
        lines(xdotool({"search", "--sync", "--onlyvisible", "--name", nameRegex}, bound));
    if (!found.empty()) return found.front();
  } catch (const std::runtime_error&) {
    // Not there within the bound (xdotool was stopped), or it failed: either way no window.
  }
  return std::nullopt;
}

std::optional<WindowId> Desktop::findWindow(const std::string& nameRegex) const {
  try {
    const auto found = lines(xdotool({"search", "--onlyvisible", "--name", nameRegex}));
    if (!found.empty()) return found.front();
  } catch (const std::runtime_error&) {
    // xdotool's search fails when nothing matches.
  }
  return std::nullopt;
}

std::vector<WindowId> Desktop::visibleWindowsOf(pid_t pid) const {
  try {
    return lines(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
  } catch (const std::runtime_error&) {
    return {};  // xdotool's search fails when nothing matches
  }
}

std::string Desktop::windowName(const WindowId& window) const {
  const auto out = lines(xdotool({"getwindowname", window}));
  return out.empty() ? std::string() : out.front();
}

Rect Desktop::geometry(const WindowId& window) const {
  Rect r;
  // Each line has the form KEY=value: "WIDTH=800" has its '=' at index 5 and the number is read
  // from index 6. Other keys are passed over, and a field whose key is missing stays 0.
  for (const std::string& line : lines(xdotool({"getwindowgeometry", "--shell", window}))) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") r.x = value;
    if (key == "Y") r.y = value;
    if (key == "WIDTH") r.width = value;
    if (key == "HEIGHT") r.height = value;
  }
  return r;
}

void Desktop::click(int x, int y) const {
  // Move and click are chained in one xdotool run, so the button is pressed only after the move
  // step is over.
  xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

void Desktop::moveTo(int x, int y) const {
  xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

void Desktop::parkPointer() const {
  xdotool({"mousemove", "--sync", "0", "0"});
}

void Desktop::focus(const WindowId& window) const {
  // Sets the X input focus directly, which works without a window manager; activating a window
  // would need one.
  xdotool({"windowfocus", "--sync", window});
}

void Desktop::key(const std::string& keys) const {
  xdotool({"key", keys});
}

void Desktop::type(const std::string& text) const {
  xdotool({"type", text});
}

void Desktop::requestClose(const WindowId& window) const {
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) throw std::runtime_error("cannot open display " + display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  // xdotool prints window ids in decimal, which is what stoul reads by default.
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // Format 32 makes the receiver read the data as the `l` array filled in below.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server sends the event to the client that created the window,
  // whatever events that client has selected.
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  // Waits until the server has processed the request, not until the program has reacted; the
  // caller must wait for the window or process to go.
  XSync(display, False);
  XCloseDisplay(display);
}

// Crops from the root window, so a popup lying over the area is in the pixels too. A 200x30 area
// at 15,40 gives "200x30+15+40". "rgb:-" writes bare pixel bytes without a header to standard
// output, so two grabs can be compared as strings.
std::string Desktop::grab(const Rect& area) const {
  static const std::string import = programOnPath("import", "imagemagick");
  const std::string crop = std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                           std::to_string(area.x) + "+" + std::to_string(area.y);
  return runBounded({import, "-window", "root", "-crop", crop, "rgb:-"}, display_, 20s);
}

void Desktop::saveScreenshot(const std::filesystem::path& png) const {
  static const std::string import = programOnPath("import", "imagemagick");
  runBounded({import, "-window", "root", png.string()}, display_, 20s);
}

std::string Desktop::describeWindows() const {
  std::string out;
  std::vector<std::string> windows;
  try {
    windows = lines(xdotool({"search", "--onlyvisible", "--name", ".*"}));
  } catch (const std::runtime_error&) {
  }
  for (const WindowId& w : windows) {
    // Caught per window, since one may vanish between the search and these queries; its error
    // takes its place in the list and the others are still described.
    try {
      const Rect r = geometry(w);
      out += "  window " + w + " \"" + windowName(w) + "\" at " + std::to_string(r.x) + "," +
             std::to_string(r.y) + " size " + std::to_string(r.width) + "x" +
             std::to_string(r.height) + "\n";
    } catch (const std::runtime_error& e) {
      out += "  window " + w + ": " + e.what() + "\n";
    }
  }
  return out.empty() ? "  (no visible window)\n" : out;
}

}  // namespace qxwindowtest

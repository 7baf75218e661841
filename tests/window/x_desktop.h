// A private X display for a whole-program test: an Xvfb of its own, and the operator's hands and
// eyes on it — synthesized pointer and key input through xdotool, screen grabs through
// ImageMagick's import. There is no window manager, so top-level windows have no frame and
// their client area starts at their position. Driven by one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/window/background_process.h"

namespace qxwindowtest {

using namespace std::chrono_literals;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

// Xvfb on a display number it picks itself (-displayfd), loopback only (-nolisten tcp).
class XServer {
 public:
  // Returns once the server accepts clients; throws std::runtime_error otherwise.
  explicit XServer(const std::string& screen = "1280x1024x24");
  const std::string& display() const { return display_; }  // ":N"
  std::string report() const { return process_.report(); }

 private:
  BackgroundProcess process_;
  std::string display_;
};

using WindowId = std::string;  // as xdotool prints it

class Desktop {
 public:
  explicit Desktop(std::string display) : display_(std::move(display)) {}
  const std::string& display() const { return display_; }

  // A visible top-level window whose name matches the extended regular expression, once one
  // is there; nullopt when none came within `bound`.
  std::optional<WindowId> waitForWindow(const std::string& nameRegex,
                                        std::chrono::milliseconds bound) const;
  // The same without waiting: such a window now, or nullopt.
  std::optional<WindowId> findWindow(const std::string& nameRegex) const;
  // The visible top-level windows of a process (by their _NET_WM_PID).
  std::vector<WindowId> visibleWindowsOf(pid_t pid) const;
  std::string windowName(const WindowId& window) const;
  Rect geometry(const WindowId& window) const;  // in root coordinates

  // Pointer: move to a root position and click the left button there.
  void click(int x, int y) const;
  // Moves the pointer to a root position and leaves it resting there (a hover).
  void moveTo(int x, int y) const;
  // Parks the pointer in the top-left corner of the screen, away from every control, so that
  // no hover look shows in what is grabbed.
  void parkPointer() const;
  // Keyboard input goes to the window that has the X input focus.
  void focus(const WindowId& window) const;
  void key(const std::string& keys) const;  // xdotool key names, e.g. "ctrl+a", "Return"
  void type(const std::string& text) const;
  // Asks a window to close, the way a window manager's close button does (WM_DELETE_WINDOW).
  void requestClose(const WindowId& window) const;

  // The pixels of a root area, for comparing looks.
  std::string grab(const Rect& area) const;
  void saveScreenshot(const std::filesystem::path& png) const;
  // The visible top-level windows with name and geometry: for failure messages.
  std::string describeWindows() const;

 private:
  // Runs xdotool; throws with its output when it fails or does not end within `bound`.
  std::string xdotool(const std::vector<std::string>& args,
                      std::chrono::milliseconds bound = 10s) const;

  std::string display_;
};

// Calls `done` until it returns true or `bound` has passed, pausing `pause` between calls
// (for states that can only be looked at, not waited on); returns its last answer.
bool pollUntil(std::chrono::milliseconds bound, std::chrono::milliseconds pause,
               const std::function<bool()>& done);

// Absolute path of a program found on PATH; throws naming the package setup installs it from.
std::string programOnPath(const std::string& name, const std::string& package);

}  // namespace qxwindowtest

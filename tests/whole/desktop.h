// A virtual X display and the outside view of the windows on it: what a user sees and does,
// through Xvfb, xdotool, xprop and ImageMagick's import, plus the close request that a window
// manager sends.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace whole_program {

/// An X window's id.
using WindowId = unsigned long;

/// An Xvfb server on a display number it picks itself; stopped when the object goes.
class VirtualDisplay {
 public:
  /// Starts Xvfb and waits until it accepts clients; throws std::runtime_error when it does not
  /// come up in time.
  VirtualDisplay();
  /// Stops the server.
  ~VirtualDisplay();
  /// Not copyable: one owner per server.
  VirtualDisplay(const VirtualDisplay&) = delete;
  /// Not assignable: a server's owner is fixed.
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  /// The DISPLAY value that names it, ":<number>".
  const std::string& name() const { return name_; }

 private:
  /// The Xvfb process.
  std::unique_ptr<testing_support::ChildProcess> server_;
  /// ":<number>", as Xvfb reported it.
  std::string name_;
};

/// A window's minimum and maximum size as its WM_NORMAL_HINTS give them; 0 where not given.
struct SizeHints {
  int min_width = 0;   ///< "program specified minimum size", width
  int min_height = 0;  ///< "program specified minimum size", height
  int max_width = 0;   ///< "program specified maximum size", width
  int max_height = 0;  ///< "program specified maximum size", height
  /// Equal when all four sizes are.
  bool operator==(const SizeHints&) const = default;
};

/// Where a window lies on the screen, and its size.
struct Geometry {
  int x = 0;       ///< left edge, from the screen's
  int y = 0;       ///< top edge, from the screen's
  int width = 0;   ///< in pixels
  int height = 0;  ///< in pixels
};

/// The visible top-level windows of the program `pid`, from xdotool on DISPLAY; empty when it has
/// none. Throws std::runtime_error when xdotool cannot be run.
std::vector<WindowId> visible_windows(int pid);

/// The name (title) of `window`; throws std::runtime_error when it cannot be read.
std::string window_name(WindowId window);

/// Where `window` lies on the screen; throws std::runtime_error when xdotool cannot tell.
Geometry geometry(WindowId window);

/// Waits up to `timeout` for a visible window of `program` whose name is exactly `title`, giving
/// up early when the program ends; none when no such window appeared.
std::optional<WindowId> wait_for_window(testing_support::ChildProcess& program,
                                        const std::string& title,
                                        std::chrono::milliseconds timeout);

/// Waits up to `timeout` until `window` is no longer visible; false when it still is.
bool wait_until_hidden(int pid, WindowId window, std::chrono::milliseconds timeout);

/// The size hints of `window`, read with xprop; throws std::runtime_error when xprop fails.
SizeHints size_hints(WindowId window);

/// The protocols that `window` takes part in (WM_PROTOCOLS), by name; throws std::runtime_error
/// when xprop fails.
std::vector<std::string> window_protocols(WindowId window);

/// Gives `window` the keyboard focus and types `key` (an X key name such as "space") with
/// xdotool, as a user would; throws std::runtime_error when xdotool fails.
void press_key(WindowId window, const std::string& key);

/// Asks `window` to close as a window manager does when its close button is clicked: a
/// WM_DELETE_WINDOW message in WM_PROTOCOLS; throws std::runtime_error when DISPLAY cannot be
/// reached.
void request_close(WindowId window);

/// Saves what the screen shows over the area of `window` (none: the whole screen), windows lying
/// over it included, as a PNG at `path`; throws std::runtime_error when import fails.
void screenshot(std::optional<WindowId> window, const std::filesystem::path& path);

/// The width and height of the PNG image at `path`; throws std::runtime_error when it is not one.
std::pair<int, int> png_size(const std::filesystem::path& path);

}  // namespace whole_program

// A headless Wayland desktop and the outside view of the windows on it: sway on wlroots' headless
// backend, read through its IPC (swaymsg), photographed with grim and typed at with wtype, the
// way a user of a Wayland desktop sees and drives a program.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch.h"
#include "whole/desktop.h"

namespace whole_program {

/// A window of the compositor, as its tree gives it.
struct View {
  long id = 0;        ///< the compositor's id of its container
  int pid = 0;        ///< the program that made it
  std::string title;  ///< its title
  Geometry area;      ///< what it draws in, in logical pixels, frame excluded
};

/// sway on a headless output, with a runtime folder of its own and a keyboard on its seat;
/// stopped when the object goes.
/// As root it runs in a user namespace of its own, being a program that refuses to keep root.
class HeadlessCompositor {
 public:
  /// Starts sway with one output at `scale` and waits until it takes clients and commands;
  /// throws std::runtime_error, with its log, when it does not come up in time.
  explicit HeadlessCompositor(int scale = 1);
  /// Stops sway.
  ~HeadlessCompositor();
  /// Not copyable: one owner per compositor.
  HeadlessCompositor(const HeadlessCompositor&) = delete;
  /// Not assignable: a compositor's owner is fixed.
  HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

  /// The runtime folder that holds its sockets (XDG_RUNTIME_DIR of its clients).
  const std::filesystem::path& runtime() const { return runtime_; }
  /// The WAYLAND_DISPLAY value that names it: its socket's name in runtime().
  const std::string& name() const { return name_; }
  /// Its Wayland socket.
  std::filesystem::path socket() const { return runtime_ / name_; }

  /// Sets the scale of its output; throws std::runtime_error when sway refuses.
  void set_scale(int scale) const;
  /// Its windows; throws std::runtime_error when its tree cannot be read.
  std::vector<View> views() const;
  /// Waits up to `timeout` for a window of the program `pid` titled exactly `title`, looking at
  /// least once and giving up early when `running` says the program has ended; none when none
  /// appeared.
  std::optional<View> wait_for_view(int pid, const std::string& title,
                                    std::chrono::milliseconds timeout,
                                    const std::function<bool()>& running) const;
  /// Waits up to `timeout` until the window `view` is gone; false when it is still there.
  bool wait_until_gone(const View& view, std::chrono::milliseconds timeout) const;
  /// Gives `view` the keyboard focus and types `key` (an XKB key name such as "space") through
  /// a virtual keyboard; throws std::runtime_error when sway or wtype fails.
  void press_key(const View& view, const std::string& key) const;
  /// Asks `view` to close as a click on its close button does; throws std::runtime_error when
  /// sway refuses.
  void request_close(const View& view) const;
  /// Asks sway to make `view` `width` by `height` logical pixels, as a user dragging its edge
  /// would; throws std::runtime_error when sway refuses.
  void request_size(const View& view, int width, int height) const;
  /// Saves what the output shows over `view`'s area (none: the whole output) at the output's
  /// own resolution as a PNG at `path`; throws std::runtime_error when grim fails.
  void screenshot(const std::optional<View>& view, const std::filesystem::path& path) const;
  /// "NAME=value" entries that make a program a client of this compositor alone: its
  /// runtime folder and socket, and no X11 display.
  std::vector<std::string> client_environment() const;

 private:
  /// Runs `argv` as a client of this compositor; what it printed, or std::runtime_error unless
  /// it ends with status 0.
  std::string run_client(const std::vector<std::string>& argv) const;
  /// Starts the seat's keyboard; throws std::runtime_error when wtype cannot be started.
  std::unique_ptr<testing_support::ChildProcess> start_keyboard() const;
  /// Whether the seat has a keyboard; throws std::runtime_error when sway cannot tell.
  bool seat_has_keyboard() const;

  /// Its configuration and log, and the runtime folder below it.
  testing_support::ScratchFolder work_;
  /// XDG_RUNTIME_DIR of the compositor and its clients.
  std::filesystem::path runtime_;
  /// The socket's name.
  std::string name_;
  /// The sway process.
  std::unique_ptr<testing_support::ChildProcess> process_;
  /// A virtual keyboard attached to the seat for the compositor's whole life, as a desktop has
  /// one: a client learns of the seat's keyboard only while one is attached, so keys typed
  /// through a keyboard made for them alone would reach no one.
  std::unique_ptr<testing_support::ChildProcess> keyboard_;
};

/// weston on its headless backend, a compositor that draws no windows' frames (it offers no
/// xdg-decoration), its one output at `scale`; stopped when the object goes. Seen from outside
/// only through what its clients say (WAYLAND_DEBUG).
class FramelessCompositor {
 public:
  /// Starts weston and waits until its socket is there; throws std::runtime_error, with its log,
  /// when it does not come up in time.
  explicit FramelessCompositor(int scale);
  /// Stops weston.
  ~FramelessCompositor();
  /// Not copyable: one owner per compositor.
  FramelessCompositor(const FramelessCompositor&) = delete;
  /// Not assignable: a compositor's owner is fixed.
  FramelessCompositor& operator=(const FramelessCompositor&) = delete;
  /// "NAME=value" entries that make a program one of its clients: its runtime folder and socket.
  std::vector<std::string> client_environment() const;

 private:
  /// Its log, and the runtime folder below it.
  testing_support::ScratchFolder work_;
  /// XDG_RUNTIME_DIR of the compositor and its clients.
  std::filesystem::path runtime_;
  /// The weston process.
  std::unique_ptr<testing_support::ChildProcess> process_;
};

}  // namespace whole_program

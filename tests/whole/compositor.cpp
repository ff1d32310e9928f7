/*
 * Starts sway or weston without a screen in a scratch runtime folder, and drives sway through
 * command-line tools. The sway constructor returns only once its sockets exist, swaymsg gets an
 * answer and the seat has the keyboard that a waiting wtype process holds; the operations on
 * windows build on that state. They run their tools through run_client(), with an environment made
 * from the runtime folder, the Wayland socket's name and the IPC socket found there. Weston is
 * only started, awaited through its socket file and stopped.
 */
#include "whole/compositor.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace whole_program {
namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::Launch;
using testing_support::run_tool_or_throw;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds START_TIMEOUT = 20s;
constexpr std::chrono::milliseconds STOP_TIMEOUT = 5s;
constexpr std::chrono::milliseconds TOOL_TIMEOUT = 10s;
constexpr std::chrono::milliseconds POLL_INTERVAL = 100ms;
constexpr const char* OUTPUT_NAME = "HEADLESS-1";
constexpr const char* OUTPUT_RESOLUTION = "1280x800";
constexpr fs::perms PRIVATE_FOLDER = fs::perms::owner_all;
constexpr const char* SOCKET_PREFIX = "wayland-";
constexpr const char* LOCK_SUFFIX = ".lock";
constexpr const char* IPC_PREFIX = "sway-ipc.";
constexpr const char* FRAMELESS_SOCKET = "wayland-frameless";
// The unprivileged user that sway runs as when the tests run as root.
constexpr const char* MAPPED_USER = "--map-user=1000";
constexpr const char* MAPPED_GROUP = "--map-group=1000";
// wtype waits this long, in milliseconds, before it would type anything: a day, longer than any
// test, so that it holds its keyboard on the seat until it is stopped.
constexpr const char* KEYBOARD_HELD_MS = "86400000";
// The seat's capabilities as sway lists them, and the bit of a keyboard among them.
constexpr const char* CAPABILITIES_FIELD = R"("capabilities": (\d+))";
constexpr int KEYBOARD_CAPABILITY = 2;

// An unset variable counts as empty, because a std::string must not be built from a null pointer.
std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The configuration: the one headless output, no Xwayland, and nothing a desktop adds (bars,
// wallpaper) that would come into the pictures.
std::string configuration(int scale) {
  return "xwayland disable\n"
         "output " +
         std::string(OUTPUT_NAME) + " resolution " + OUTPUT_RESOLUTION + " scale " +
         std::to_string(scale) +
         "\n"
         "focus_on_window_activation focus\n";
}

// The names in `folder` of its Wayland socket and its IPC socket; empty until each is there.
std::pair<std::string, std::string> sockets_in(const fs::path& folder) {
  std::pair<std::string, std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    // A socket such as wayland-1 has a lock file wayland-1.lock beside it, which shares the prefix
    // and must not be taken for the socket.
    if (name.starts_with(SOCKET_PREFIX) && !name.ends_with(LOCK_SUFFIX)) found.first = name;
    if (name.starts_with(IPC_PREFIX)) found.second = name;
  }
  return found;
}

}  // namespace

HeadlessCompositor::HeadlessCompositor(int scale) : runtime_(work_.path() / "runtime") {
  fs::create_directory(runtime_);
  // The runtime folder is meant to be open to its owner alone; replace also drops whatever the
  // umask left to others.
  fs::permissions(runtime_, PRIVATE_FOLDER, fs::perm_options::replace);
  const fs::path config = work_.path() / "config";
  testing_support::write_file(config, configuration(scale));
  std::vector<std::string> argv = {"sway", "--config", config.string()};
  // The prefix makes unshare start sway in a user namespace of its own, where root outside appears
  // as user 1000 inside.
  if (geteuid() == 0) argv.insert(argv.begin(), {"unshare", "--user", MAPPED_USER, MAPPED_GROUP});
  const fs::path log = work_.path() / "sway.log";
  // Pixman renders in software, so no GPU is needed, and WLR_LIBINPUT_NO_DEVICES lets sway start
  // on a machine without input devices.
  process_ = std::make_unique<ChildProcess>(Launch{
      .argv = argv,
      .environment = {"PATH=" + environment_value("PATH"), "XDG_RUNTIME_DIR=" + runtime_.string(),
                      "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                      "HOME=" + work_.path().string()},
      .output = log});
  const auto deadline = Clock::now() + START_TIMEOUT;
  // Each round goes as far as it can: sockets, an answer from swaymsg, the keyboard's start, the
  // keyboard on the seat. Once keyboard_ is set, the earlier steps are not repeated and only the
  // seat is asked again, so a second wtype is not started.
  for (;;) {
    const auto [socket, ipc] = sockets_in(runtime_);
    if (!socket.empty() && !ipc.empty()) {
      // Has to be set before the first client runs, since client_environment() passes it on as
      // WAYLAND_DISPLAY.
      name_ = socket;
      try {
        if (!keyboard_) run_client({"swaymsg", "-t", "get_outputs"});
        if (!keyboard_) keyboard_ = start_keyboard();
        if (seat_has_keyboard()) return;
      } catch (const std::runtime_error&) {
        // the IPC socket is there before sway listens on it
      }
    }
    // Looked at after the attempt, so that a sway that is ready in the last round still counts. A
    // sway that has exited ends the wait at once, and its log goes into the message.
    if (!process_->running() || Clock::now() >= deadline) {
      throw std::runtime_error("sway did not come up: " + testing_support::read_file(log));
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

HeadlessCompositor::~HeadlessCompositor() {
  // The keyboard's process goes first, while the compositor it is connected to still runs.
  if (keyboard_) keyboard_->stop(SIGTERM, STOP_TIMEOUT);
  process_->stop(SIGTERM, STOP_TIMEOUT);
}

// run_client() waits for a tool's output and so does not suit a process that is meant to stay.
// client_environment() holds only what a connection needs, so PATH is added for finding wtype.
std::unique_ptr<ChildProcess> HeadlessCompositor::start_keyboard() const {
  std::vector<std::string> environment = client_environment();
  environment.push_back("PATH=" + environment_value("PATH"));
  return std::make_unique<ChildProcess>(
      Launch{.argv = {"wtype", "-s", KEYBOARD_HELD_MS}, .environment = environment});
}

bool HeadlessCompositor::seat_has_keyboard() const {
  const std::string seats = run_client({"swaymsg", "-t", "get_seats"});
  static const std::regex capabilities(CAPABILITIES_FIELD);
  std::smatch found;
  // The capabilities are a sum of bits, with pointer 1, keyboard 2 and touch 4: a 3 has a
  // keyboard, a 5 has none. No match at all counts as no keyboard.
  return std::regex_search(seats, found, capabilities) &&
         (std::stoi(found[1]) & KEYBOARD_CAPABILITY) != 0;
}

// The IPC socket is looked up in the folder on each call, whereas name_ is what the constructor
// found.
std::vector<std::string> HeadlessCompositor::client_environment() const {
  return {"XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=" + name_,
          "SWAYSOCK=" + (runtime_ / sockets_in(runtime_).second).string()};
}

// For grim with a path this runs "env -u DISPLAY XDG_RUNTIME_DIR=... WAYLAND_DISPLAY=...
// SWAYSOCK=... grim path". env needs that order: options, assignments, command. Without DISPLAY a
// client cannot fall back to an X server of the surrounding desktop.
std::string HeadlessCompositor::run_client(const std::vector<std::string>& argv) const {
  std::vector<std::string> command = {"env", "-u", "DISPLAY"};
  const std::vector<std::string> environment = client_environment();
  command.insert(command.end(), environment.begin(), environment.end());
  command.insert(command.end(), argv.begin(), argv.end());
  return run_tool_or_throw(command, TOOL_TIMEOUT);
}

void HeadlessCompositor::set_scale(int scale) const {
  run_client({"swaymsg", "output", OUTPUT_NAME, "scale", std::to_string(scale)});
}

std::vector<View> HeadlessCompositor::views() const {
  std::istringstream lines(run_client({"python3", SOURCE_DIR "/tests/whole/sway_views.py"}));
  std::vector<View> found;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    View view;
    // A line like "7 4312 0 0 640 400", a tab and "My file" gives id 7, pid 4312 and a 640x400
    // area at the origin. The title is read as the rest of the line, so its spaces survive.
    fields >> view.id >> view.pid >> view.area.x >> view.area.y >> view.area.width >>
        view.area.height;
    fields.ignore();  // the tab before the title
    std::getline(fields, view.title);
    found.push_back(view);
  }
  return found;
}

std::optional<View> HeadlessCompositor::wait_for_view(int pid, const std::string& title,
                                                      std::chrono::milliseconds timeout,
                                                      const std::function<bool()>& running) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    for (const View& view : views()) {
      if (view.pid == pid && view.title == title) return view;
    }
    // Checked after the search, so even a timeout of zero gets one look, and a program that has
    // ended does not use up the whole timeout.
    if (Clock::now() >= deadline || !running()) return std::nullopt;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

bool HeadlessCompositor::wait_until_gone(const View& gone,
                                         std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    bool there = false;
    // Compared by id, since a title can change while the window stays.
    for (const View& view : views()) there = there || view.id == gone.id;
    if (!there) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

void HeadlessCompositor::press_key(const View& view, const std::string& key) const {
  // wtype types into whichever window has the focus, so the view must get it first.
  run_client({"swaymsg", "[con_id=" + std::to_string(view.id) + "]", "focus"});
  run_client({"wtype", "-k", key});
}

void HeadlessCompositor::request_close(const View& view) const {
  // sway's kill asks the window to close, and its program may take its time or decline;
  // wait_until_gone() tells whether it went.
  run_client({"swaymsg", "[con_id=" + std::to_string(view.id) + "]", "kill"});
}

void HeadlessCompositor::request_size(const View& view, int width, int height) const {
  run_client({"swaymsg", "[con_id=" + std::to_string(view.id) + "]", "resize", "set", "width",
              std::to_string(width), "px", "height", std::to_string(height), "px"});
}

void HeadlessCompositor::screenshot(const std::optional<View>& view, const fs::path& path) const {
  fs::create_directories(path.parent_path());
  std::vector<std::string> command = {"grim"};
  if (view) {
    const Geometry& area = view->area;
    // grim takes the region as one argument, "x,y WxH": an area of 640x400 at 10,20 becomes "10,20
    // 640x400". Without a view the option is left out and the whole output is taken.
    command.insert(command.end(),
                   {"-g", std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                              std::to_string(area.width) + "x" + std::to_string(area.height)});
  }
  command.push_back(path.string());
  run_client(command);
}

FramelessCompositor::FramelessCompositor(int scale) : runtime_(work_.path() / "runtime") {
  fs::create_directory(runtime_);
  fs::permissions(runtime_, PRIVATE_FOLDER, fs::perm_options::replace);
  const fs::path log = work_.path() / "weston.log";
  process_ = std::make_unique<ChildProcess>(Launch{
      .argv = {"weston", "--backend=headless-backend.so", "--use-pixman", "--no-config",
               "--socket=" + std::string(FRAMELESS_SOCKET), "--idle-time=0",
               "--scale=" + std::to_string(scale)},
      .environment = {"PATH=" + environment_value("PATH"), "XDG_RUNTIME_DIR=" + runtime_.string(),
                      "HOME=" + work_.path().string()},
      .output = log});
  const auto deadline = Clock::now() + START_TIMEOUT;
  // The socket's name is fixed on the command line, so it is enough to wait for that one file; no
  // search of the folder is needed as for sway.
  while (!fs::exists(runtime_ / FRAMELESS_SOCKET)) {
    if (!process_->running() || Clock::now() >= deadline) {
      throw std::runtime_error("weston did not come up: " + testing_support::read_file(log));
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

FramelessCompositor::~FramelessCompositor() { process_->stop(SIGTERM, STOP_TIMEOUT); }

std::vector<std::string> FramelessCompositor::client_environment() const {
  return {"XDG_RUNTIME_DIR=" + runtime_.string(),
          "WAYLAND_DISPLAY=" + std::string(FRAMELESS_SOCKET)};
}

}  // namespace whole_program

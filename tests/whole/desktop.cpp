/*
 * Starts an Xvfb server and looks at or drives the windows on it from outside, mostly by running
 * command-line tools and parsing what they print. VirtualDisplay only learns the server's name;
 * the tools and request_close find the server through DISPLAY in the environment, so that has to
 * be set to name() before the window functions are called. wait_for_window and wait_until_hidden
 * poll visible_windows, and the window ids these functions hand out are what the remaining
 * functions take. request_close alone speaks Xlib directly, under a guard that records protocol
 * errors in a variable shared by the whole process.
 */
#include "whole/desktop.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace whole_program {
namespace {

using testing_support::ChildProcess;
using testing_support::Launch;
using testing_support::run_tool;
using testing_support::run_tool_or_throw;
using testing_support::ToolResult;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds XVFB_START_TIMEOUT = 20s;
constexpr std::chrono::milliseconds XVFB_STOP_TIMEOUT = 5s;
constexpr std::chrono::milliseconds TOOL_TIMEOUT = 10s;
// Also the longest single poll() on Xvfb's pipe, so the start deadline is noticed at most about
// 100 ms late.
constexpr std::chrono::milliseconds WINDOW_POLL_INTERVAL = 100ms;
constexpr const char* SCREEN_GEOMETRY = "1024x768x24";
// Xvfb writes its display number to this descriptor once it accepts clients.
constexpr int DISPLAY_NUMBER_FD = 3;
// The status of a search that matched no window; visible_windows turns it into an empty list,
// while other non-zero statuses throw.
constexpr int XDOTOOL_NOTHING_FOUND = 1;
constexpr size_t DISPLAY_NUMBER_MAX_BYTES = 32;
constexpr size_t PNG_HEADER_BYTES = 24;
constexpr size_t PNG_WIDTH_OFFSET = 16;
constexpr size_t PNG_HEIGHT_OFFSET = 20;
constexpr size_t PNG_NUMBER_BYTES = 4;
constexpr int BITS_PER_BYTE = 8;
constexpr std::string_view PROTOCOLS_LABEL = "protocols";
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

// Reads the display number that Xvfb writes once it is ready, waiting up to the start timeout.
std::string read_display_number(int fd, ChildProcess& server) {
  // The number may arrive in pieces, so chunks are gathered until the newline that ends it: "1"
  // and then "2\n" give "12". Without the newline a partial number could be taken for the whole.
  const auto deadline = Clock::now() + XVFB_START_TIMEOUT;
  std::string number;
  while (number.find('\n') == std::string::npos) {
    if (Clock::now() >= deadline) throw std::runtime_error("Xvfb did not come up in time");
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(WINDOW_POLL_INTERVAL.count())) <= 0) continue;
    std::array<char, DISPLAY_NUMBER_MAX_BYTES> chunk{};
    const ssize_t got = read(fd, chunk.data(), chunk.size());
    // An empty read means the write end is closed, which together with an ended server tells a
    // crash at start from mere slowness.
    if (got <= 0 && !server.running()) throw std::runtime_error("Xvfb ended before it was ready");
    if (got > 0) number.append(chunk.data(), static_cast<size_t>(got));
  }
  return number.substr(0, number.find('\n'));
}

// The four-byte unsigned number that PNG stores, most significant byte first, at `offset`.
int read_big_endian(const std::string& bytes, size_t offset) {
  int value = 0;
  for (size_t i = 0; i < PNG_NUMBER_BYTES; ++i) {
    // The cast keeps bytes of 0x80 and above from being sign-extended and filling the higher bits
    // with ones. The bytes 00 00 04 00 give 0, 0, 4 and then 4 * 256 + 0 = 1024.
    value = (value << BITS_PER_BYTE) | static_cast<unsigned char>(bytes[offset + i]);
  }
  return value;
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Xlib's own error handler ends the whole process on any protocol error. A window that went away
// because its program ended is an ordinary outcome here, so errors are noted instead and turned
// into exceptions by the caller.
int noted_x_error = Success;
int note_x_error(Display*, XErrorEvent* error) {
  noted_x_error = error->error_code;
  return 0;
}

// Installs note_x_error for its lifetime and puts the previous handler back afterwards. The noted
// error is one global that the constructor resets, so two guards must not overlap: the inner one
// would wipe what the outer one had noted. Errors arrive asynchronously, so any() is only
// meaningful after an XSync.
class NotedXErrors {
 public:
  NotedXErrors() : previous_(XSetErrorHandler(note_x_error)) { noted_x_error = Success; }
  ~NotedXErrors() { XSetErrorHandler(previous_); }
  NotedXErrors(const NotedXErrors&) = delete;
  NotedXErrors& operator=(const NotedXErrors&) = delete;
  bool any() const { return noted_x_error != Success; }

 private:
  XErrorHandler previous_;
};

}  // namespace

VirtualDisplay::VirtualDisplay() {
  std::array<int, 2> ends{};
  // Both ends are close-on-exec, so no child inherits them by accident; Xvfb gets the write end
  // only through the explicit mapping to DISPLAY_NUMBER_FD below.
  if (pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("can't make a pipe");
  const UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // -noreset keeps the server as it is when its last client leaves, so that one test's installer
  // ending never races the next one's connecting.
  server_ = std::make_unique<ChildProcess>(
      Launch{.argv = {"Xvfb", "-displayfd", std::to_string(DISPLAY_NUMBER_FD), "-screen", "0",
                      SCREEN_GEOMETRY, "-nolisten", "tcp", "-noreset"},
             .descriptors = {{write_end.get(), DISPLAY_NUMBER_FD}}});
  // Were this copy kept open, the pipe would never report its end when Xvfb dies, and
  // read_display_number would sit out the full timeout instead of failing at once.
  write_end = UniqueFd();  // Xvfb holds the only write end now
  name_ = ":" + read_display_number(read_end.get(), *server_);
}

VirtualDisplay::~VirtualDisplay() { server_->stop(SIGTERM, XVFB_STOP_TIMEOUT); }

std::vector<WindowId> visible_windows(int pid) {
  const ToolResult found =
      run_tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, TOOL_TIMEOUT);
  if (found.status == XDOTOOL_NOTHING_FOUND) return {};
  if (found.status != 0) throw std::runtime_error("xdotool search failed: " + found.errors);
  std::vector<WindowId> windows;
  std::istringstream lines(found.output);
  // Ids come one per line in decimal; extraction stops at the end of the text or at the first
  // thing that is not a number.
  for (WindowId id = 0; lines >> id;) windows.push_back(id);
  return windows;
}

std::string window_name(WindowId window) {
  std::string name =
      run_tool_or_throw({"xdotool", "getwindowname", std::to_string(window)}, TOOL_TIMEOUT);
  // Takes off just the newline that xdotool adds, so that titles can be compared exactly.
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

Geometry geometry(WindowId window) {
  // "WINDOW=...\nX=0\nY=0\nWIDTH=500\nHEIGHT=350\nSCREEN=0"
  const std::string text = run_tool_or_throw(
      {"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}, TOOL_TIMEOUT);
  // Keys are looked up by name, so the order of the lines does not matter; a key that xdotool did
  // not print reads as 0.
  std::map<std::string, int> values;
  static const std::regex assignment(R"(([A-Z]+)=(-?\d+))");
  for (std::sregex_iterator match(text.begin(), text.end(), assignment), end; match != end;
       ++match) {
    values[(*match)[1]] = std::stoi((*match)[2]);
  }
  return {values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

std::optional<WindowId> wait_for_window(ChildProcess& program, const std::string& title,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The time is checked before the first look, so a timeout of zero finds nothing even if the
  // window is already there. A program that has ended stops the wait early.
  while (Clock::now() < deadline && program.running()) {
    for (const WindowId window : visible_windows(program.pid())) {
      try {
        if (window_name(window) == title) return window;
      } catch (const std::runtime_error&) {
        // gone between the search and the look at its name
      }
    }
    std::this_thread::sleep_for(WINDOW_POLL_INTERVAL);
  }
  return std::nullopt;
}

bool wait_until_hidden(int pid, WindowId window, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Looks first and checks the time afterwards, so even a zero timeout gets one look. A program
  // that has ended has no visible windows, which counts as hidden.
  for (;;) {
    const std::vector<WindowId> shown = visible_windows(pid);
    if (std::find(shown.begin(), shown.end(), window) == shown.end()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(WINDOW_POLL_INTERVAL);
  }
}

SizeHints size_hints(WindowId window) {
  const std::string text =
      run_tool_or_throw({"xprop", "-id", std::to_string(window), "WM_NORMAL_HINTS"}, TOOL_TIMEOUT);
  // A line such as "program specified minimum size: 500 by 350" sets min_width to 500 and
  // min_height to 350. Hints without a matching line keep their 0.
  static const std::regex size_line(R"(specified (minimum|maximum) size: (\d+) by (\d+))");
  SizeHints hints;
  for (std::sregex_iterator match(text.begin(), text.end(), size_line), end; match != end;
       ++match) {
    const bool minimum = (*match)[1] == "minimum";
    (minimum ? hints.min_width : hints.max_width) = std::stoi((*match)[2]);
    (minimum ? hints.min_height : hints.max_height) = std::stoi((*match)[3]);
  }
  return hints;
}

std::vector<std::string> window_protocols(WindowId window) {
  const std::string text =
      run_tool_or_throw({"xprop", "-id", std::to_string(window), "WM_PROTOCOLS"}, TOOL_TIMEOUT);
  // "WM_PROTOCOLS(ATOM): protocols  WM_DELETE_WINDOW, WM_TAKE_FOCUS, ..."
  static const std::regex name(R"([A-Z_][A-Z0-9_]*)");
  // The names are sought only after the label, because the pattern would also match WM_PROTOCOLS
  // and ATOM in front of it. The label is absent when the window lacks the property, and the
  // result is then empty.
  const size_t label = text.find(PROTOCOLS_LABEL);
  if (label == std::string::npos) return {};
  const std::string list = text.substr(label + PROTOCOLS_LABEL.size());
  std::vector<std::string> names;
  for (std::sregex_iterator match(list.begin(), list.end(), name), end; match != end; ++match) {
    names.push_back(match->str());
  }
  return names;
}

void press_key(WindowId window, const std::string& key) {
  // With no window manager the keyboard goes to whichever window holds the X input focus.
  run_tool_or_throw({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", key},
                    TOOL_TIMEOUT);
}

void request_close(WindowId window) {
  // Declared before the display so that it is destroyed after it: errors that surface while
  // XCloseDisplay runs are still noted rather than ending the process.
  const NotedXErrors errors;
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) throw std::runtime_error("can't reach the X display");
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask and no propagation, the server delivers the event to the client that
  // created the window. A result of 0 means that the event could not be encoded.
  const Status sent = XSendEvent(display.get(), window, False, NoEventMask, &event);
  // XSendEvent only queues the request. The round trip makes the server handle it, so that a
  // BadWindow for a vanished window has been noted before errors.any() is asked.
  XSync(display.get(), False);
  if (sent == 0 || errors.any()) {
    throw std::runtime_error("can't send WM_DELETE_WINDOW to window " + std::to_string(window));
  }
}

void screenshot(std::optional<WindowId> window, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::vector<std::string> command = {"import", "-silent", "-window", "root"};
  if (window) {
    // The screen's pixels over the window's area, so that a box lying over it shows too.
    const Geometry area = geometry(*window);
    // A window of 500 by 350 at the origin gives "500x350+0+0". +repage drops the offset that
    // cropping leaves behind, so the picture is just the cropped area.
    command.insert(command.end(), {"-crop",
                                   std::to_string(area.width) + "x" + std::to_string(area.height) +
                                       "+" + std::to_string(area.x) + "+" + std::to_string(area.y),
                                   "+repage"});
  }
  command.push_back(path.string());
  run_tool_or_throw(command, TOOL_TIMEOUT);
}

std::pair<int, int> png_size(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string header(PNG_HEADER_BYTES, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  // A file shorter than the header makes the read fail, so the offsets below always lie within
  // bytes that were really read.
  if (!in || !header.starts_with(PNG_SIGNATURE)) {
    throw std::runtime_error(path.string() + " is not a PNG image");
  }
  return {read_big_endian(header, PNG_WIDTH_OFFSET), read_big_endian(header, PNG_HEIGHT_OFFSET)};
}

}  // namespace whole_program

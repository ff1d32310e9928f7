// Measures how long a program takes from its start to mapping its first top-level window:
//
//   window_mapped COMMAND [ARGUMENT...]
//
// Watches the root window of $DISPLAY for windows being mapped, starts COMMAND, and prints the
// milliseconds until the first ordinary (not override-redirect) child of the root is mapped,
// followed by that window's title. The program is then ended. Fails with status 1 when the display
// cannot be opened, the program cannot start, ends, or maps nothing within the time allowed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

extern char** environ;

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr auto MAP_TIMEOUT = std::chrono::seconds(30);
constexpr int POLL_SLICE_MS = 50;  // how often a program that ended early is noticed

using Clock = std::chrono::steady_clock;

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayClose>;

// The child program; ended and reaped when this goes out of scope.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool ended() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
    return pid_ == 0;
  }

 private:
  pid_t pid_;
};

std::string window_title(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return "";
  std::string title(name);
  XFree(name);
  return title;
}

// Waits for the first ordinary window mapped on the root; 0 when none comes in time.
Window wait_for_map(Display* display, Child& child, Clock::time_point deadline) {
  pollfd connection{ConnectionNumber(display), POLLIN, 0};
  while (Clock::now() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect) return event.xmap.window;
    }
    if (child.ended()) return 0;
    poll(&connection, 1, POLL_SLICE_MS);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGUMENT...]\n", argv[0]);
    return EXIT_USAGE;
  }
  DisplayHandle display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("window_mapped: can't open the display\n", stderr);
    return EXIT_FAILED;
  }
  XSelectInput(display.get(), DefaultRootWindow(display.get()), SubstructureNotifyMask);
  XSync(display.get(), False);

  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
    std::fprintf(stderr, "window_mapped: can't start %s\n", argv[1]);
    return EXIT_FAILED;
  }
  Child child(pid);
  const Window window = wait_for_map(display.get(), child, start + MAP_TIMEOUT);
  const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
  if (window == 0) {
    std::fprintf(stderr, "window_mapped: %s mapped no window\n", argv[1]);
    return EXIT_FAILED;
  }
  std::printf("%.1f %s\n", elapsed.count(), window_title(display.get(), window).c_str());
  return EXIT_SUCCESS;
}

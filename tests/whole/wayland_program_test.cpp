// The whole installer on a Wayland desktop: built for the test server, started as a separate
// process with a headless sway as its only display, driven from outside with the keyboard and
// judged by its window as the compositor sees it, what it prints and how it ends. One sway serves
// every case, its output's scale set by each; an Xvfb beside it serves the cases where the session
// has both displays.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/platform.h"
#include "support/layout_paths.h"
#include "support/package_server.h"
#include "support/pki.h"
#include "support/scratch.h"
#include "whole/compositor.h"
#include "whole/desktop.h"
#include "whole/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;
using namespace whole_program;

constexpr std::chrono::milliseconds PROBE_TIMEOUT = 5s;
// The buses and the accessibility registry start, then the window is found and used through them.
constexpr std::chrono::milliseconds ACCESSIBLE_RUN_TIMEOUT = 90s;
constexpr mode_t USUAL_MASK = 022;
constexpr int UNSCALED = 1;
constexpr int WINDOW_WIDTH = 500;
constexpr int WINDOW_HEIGHT = 350;
// A size a user might drag the window to.
constexpr int DRAGGED_WIDTH = 640;
constexpr int DRAGGED_HEIGHT = 480;

// What libwayland's WAYLAND_DEBUG account says of a window made with the installer's title, and
// of a surface drawn at a scale (the scale and ")" follow).
constexpr const char* WAYLAND_WINDOW_TITLED = ".set_title(\"Updater for Tavena\")";
constexpr const char* DRAWN_AT_SCALE = ".set_buffer_scale(";
constexpr std::chrono::milliseconds LOOK_INTERVAL = 100ms;

HeadlessCompositor* compositor = nullptr;

// Whether `condition` comes to hold within `timeout`, looked at every LOOK_INTERVAL.
bool comes_to_hold(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(LOOK_INTERVAL);
  }
  return true;
}

// Starts the compositor and the X display every case shares, names the X display in DISPLAY for
// the X tools, and makes the roots and server certificate that the test builds trust.
class Desktops : public testing::Environment {
 public:
  void SetUp() override {
    try {
      clear_artefacts();
      compositor_ = std::make_unique<HeadlessCompositor>();
      compositor = compositor_.get();
      x11_ = std::make_unique<VirtualDisplay>();
      setenv("DISPLAY", x11_->name().c_str(), 1);
      make_test_pki(TAVENA_TEST_PKI);
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
  }
  void TearDown() override {
    compositor = nullptr;
    compositor_.reset();
    x11_.reset();
  }

 private:
  std::unique_ptr<HeadlessCompositor> compositor_;
  std::unique_ptr<VirtualDisplay> x11_;
};

// The environment of an installer whose session has the compositor alone.
std::vector<std::string> wayland_alone() { return compositor->client_environment(); }

// The environment of an installer whose session has the compositor and the X display, and, when
// given, the platform the user chose.
std::vector<std::string> both_displays(const std::string& user_platform = "") {
  std::vector<std::string> environment = compositor->client_environment();
  environment.push_back("DISPLAY=" + std::string(std::getenv("DISPLAY")));
  if (!user_platform.empty()) environment.push_back("QT_QPA_PLATFORM=" + user_platform);
  return environment;
}

class WaylandProgram : public testing::Test {
 protected:
  void TearDown() override { compositor->set_scale(UNSCALED); }

  fs::path folder() const { return installation_folder(home_.path()); }

  // The installer's window titled `title` on the compositor; none when it did not appear.
  std::optional<View> view(Installer& installer, const std::string& title,
                           std::chrono::milliseconds timeout) {
    return compositor->wait_for_view(installer.process().pid(), title, timeout,
                                     [&] { return installer.process().running(); });
  }

  // Dismisses the completion box with Return, then presses Space on "Exit" until the program
  // ends; its exit status.
  std::optional<int> finish(Installer& installer, const View& window, const View& box) {
    compositor->press_key(box, "Return");
    EXPECT_TRUE(compositor->wait_until_gone(box, BOX_GONE_TIMEOUT));
    return installer.act_until_exit([&] { compositor->press_key(window, "space"); }, EXIT_TRIES,
                                    EXIT_INTERVAL);
  }

  Home home_;
};

// The window is 500 x 350 logical pixels, drawn at the screen's own resolution (1000 x 700 pixels
// at scale 2, where an X11 window would be stretched), and a request to resize it changes nothing.
TEST_F(WaylandProgram, KeepsItsFixedSizeInLogicalPixelsAtEachScale) {
  for (const int scale : {1, 2}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    compositor->set_scale(scale);
    Installer installer(home_, USUAL_MASK, {}, wayland_alone());
    const auto window = view(installer, WINDOW_TITLE, WINDOW_TIMEOUT);
    ASSERT_TRUE(window) << installer.report();
    EXPECT_EQ(window->area.width, WINDOW_WIDTH);
    EXPECT_EQ(window->area.height, WINDOW_HEIGHT);
    std::this_thread::sleep_for(PAINT_SETTLE);
    const fs::path picture = artefact("ready-at-scale-" + std::to_string(scale));
    compositor->screenshot(*window, picture);
    EXPECT_EQ(png_size(picture), std::make_pair(WINDOW_WIDTH * scale, WINDOW_HEIGHT * scale));

    compositor->request_size(*window, DRAGGED_WIDTH, DRAGGED_HEIGHT);
    EXPECT_TRUE(holds_for(REFUSAL_WATCH, [&] {
      const auto now = view(installer, WINDOW_TITLE, WINDOW_TIMEOUT);
      return now && now->area.width == WINDOW_WIDTH && now->area.height == WINDOW_HEIGHT;
    })) << "the window was resized";
    EXPECT_EQ(installer.process().stop(SIGTERM, BOX_GONE_TIMEOUT), 128 + SIGTERM);
  }
}

// One installation start to end from the keyboard, with pictures of the window at each stage.
TEST_F(WaylandProgram, InstallsFromTheKeyboardAndExitsWithStatusZero) {
  PackageServer server(test_pki(), package_answer(STATUS_OK, make_zip(package_members())),
                       PackageServer::Hold::UntilReleased);
  Installer installer(home_, NARROW_MASK, {}, wayland_alone());

  const auto window = view(installer, WINDOW_TITLE, WINDOW_TIMEOUT);
  ASSERT_TRUE(window) << installer.report();
  std::this_thread::sleep_for(PAINT_SETTLE);
  compositor->screenshot(*window, artefact("1-ready"));
  compositor->press_key(*window, "space");  // the button has the focus from the start
  ASSERT_TRUE(server.wait_for_requests(1, REQUEST_TIMEOUT)) << installer.report();
  std::this_thread::sleep_for(TICKS_SHOWN);
  compositor->screenshot(*window, artefact("2-running"));
  server.release();

  const auto box = view(installer, BOX_TITLE, RUN_TIMEOUT);
  ASSERT_TRUE(box) << installer.report();
  std::this_thread::sleep_for(PAINT_SETTLE);
  compositor->screenshot(std::nullopt, artefact("3-completed"));
  const auto status = finish(installer, *window, *box);

  EXPECT_EQ(status, EXIT_COMPLETED) << installer.report();
  EXPECT_EQ(installer.output(), MEMBER_LINE + completion_lines(folder()));
  EXPECT_EQ(server.targets(), std::vector<std::string>{PACKAGE_TARGET});
  EXPECT_EQ(read_file(folder() / "tavena-linux_x64"), package_members()[0].contents);
}

TEST_F(WaylandProgram, RefusedDownloadWritesTwoLinesAndExitsWithStatusOne) {
  PackageServer server(test_pki(), package_answer(STATUS_NOT_FOUND, ""), PackageServer::Hold::No);
  Installer installer(home_, USUAL_MASK, {}, wayland_alone());

  const auto window = view(installer, WINDOW_TITLE, WINDOW_TIMEOUT);
  ASSERT_TRUE(window) << installer.report();
  compositor->press_key(*window, "space");

  EXPECT_EQ(installer.process().wait_for_exit(RUN_TIMEOUT), EXIT_DOWNLOAD_FAILED)
      << installer.report();
  EXPECT_EQ(installer.output(),
            "Failed to download the zip file. Status code: 404\n"
            "Failed to download the Tavena version. Error: 404\n");
}

// While the server holds the package, a second Space and the compositor's close request are
// both refused; the run then completes, and closing the window afterwards ends the program.
TEST_F(WaylandProgram, IgnoresASecondPressAndRefusesToCloseDuringARun) {
  PackageServer server(test_pki(), package_answer(STATUS_OK, make_zip(package_members())),
                       PackageServer::Hold::UntilReleased);
  Installer installer(home_, USUAL_MASK, {}, wayland_alone());

  const auto window = view(installer, WINDOW_TITLE, WINDOW_TIMEOUT);
  ASSERT_TRUE(window) << installer.report();
  compositor->press_key(*window, "space");
  ASSERT_TRUE(server.wait_for_requests(1, REQUEST_TIMEOUT)) << installer.report();
  compositor->press_key(*window, "space");
  compositor->request_close(*window);
  EXPECT_TRUE(holds_for(REFUSAL_WATCH, [&] {
    return installer.process().running() && view(installer, WINDOW_TITLE, 0ms) &&
           server.targets().size() == 1;
  })) << installer.report();

  server.release();
  const auto box = view(installer, BOX_TITLE, RUN_TIMEOUT);
  ASSERT_TRUE(box) << installer.report();
  compositor->press_key(*box, "Return");
  ASSERT_TRUE(compositor->wait_until_gone(*box, BOX_GONE_TIMEOUT));
  const auto status = installer.act_until_exit([&] { compositor->request_close(*window); },
                                               EXIT_TRIES, EXIT_INTERVAL);

  EXPECT_EQ(status, EXIT_COMPLETED) << installer.report();
  EXPECT_EQ(installer.output(), MEMBER_LINE + completion_lines(folder()));
}

// As a screen reader user meets it on Wayland, through the accessibility bus of a session bus of
// its own: the label, the bar and the button have their names, and pressing Install, then OK and
// Exit, through the bus installs and ends with status 0.
TEST_F(WaylandProgram, InstallsThroughTheAccessibilityBus) {
  PackageServer server(test_pki(), package_answer(STATUS_OK, make_zip(package_members())),
                       PackageServer::Hold::No);
  const ScratchFolder scratch;
  const fs::path report = scratch.path() / "widgets";
  // The daemons print on standard output too: the installer's goes through descriptor 3.
  Installer installer(home_, USUAL_MASK,
                      {"/bin/sh", "-c", R"(exec dbus-run-session -- "$0" "$@" 3>&1 >&2)",
                       SOURCE_DIR "/tests/whole/install_through_atspi.py", report.string()},
                      wayland_alone());
  EXPECT_EQ(installer.process().wait_for_exit(ACCESSIBLE_RUN_TIMEOUT), EXIT_COMPLETED)
      << installer.report();
  EXPECT_EQ(read_file(report),
            "label: Welcome to installer for Tavena\n"
            "progress bar: Installation progress\n"
            "push button: Install\n");
  EXPECT_EQ(installer.output(), MEMBER_LINE + completion_lines(folder()));
}

// With both displays in the session, a compositor that draws windows' frames gets the window; a
// user's QT_QPA_PLATFORM still decides.
TEST_F(WaylandProgram, DrawsOnTheCompositorThatDecoratesUnlessTheUserChoseX11) {
  struct Case {
    std::string user_platform;
    bool on_wayland;
  };
  for (const Case& session : {Case{"", true}, Case{"xcb", false}}) {
    SCOPED_TRACE("QT_QPA_PLATFORM=" + session.user_platform);
    Installer installer(home_, USUAL_MASK, {}, both_displays(session.user_platform));
    const int pid = installer.process().pid();
    if (session.on_wayland) {
      EXPECT_TRUE(view(installer, WINDOW_TITLE, WINDOW_TIMEOUT)) << installer.report();
      EXPECT_EQ(visible_windows(pid), std::vector<WindowId>{});
    } else {
      EXPECT_TRUE(installer.window(WINDOW_TITLE, WINDOW_TIMEOUT)) << installer.report();
      EXPECT_FALSE(view(installer, WINDOW_TITLE, 0ms));
    }
    EXPECT_EQ(installer.process().stop(SIGTERM, BOX_GONE_TIMEOUT), 128 + SIGTERM);
  }
}

// Beside X11, a compositor that draws no frames gets the window only where its screen is scaled:
// unscaled, the X11 window gets the desktop's frame; scaled, Wayland draws it at the screen's
// resolution, in Qt's own frame, where X11 would have it stretched.
TEST_F(WaylandProgram, BesideX11ItTakesAFramelessCompositorOnlyOnAScaledScreen) {
  struct Case {
    int scale;
    bool on_wayland;
  };
  for (const Case& screen : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE("scale " + std::to_string(screen.scale));
    const FramelessCompositor frameless(screen.scale);
    std::vector<std::string> environment = frameless.client_environment();
    environment.push_back("DISPLAY=" + std::string(std::getenv("DISPLAY")));
    // The client library's account of each request, on standard error: the only outside view of
    // this compositor's windows.
    environment.push_back("WAYLAND_DEBUG=client");
    Installer installer(home_, USUAL_MASK, {}, environment);
    if (screen.on_wayland) {
      EXPECT_TRUE(comes_to_hold(WINDOW_TIMEOUT, [&] {
        const std::string said = installer.report();
        return said.find(WAYLAND_WINDOW_TITLED) != std::string::npos &&
               said.find(DRAWN_AT_SCALE + std::to_string(screen.scale) + ")") != std::string::npos;
      })) << installer.report();
      EXPECT_EQ(visible_windows(installer.process().pid()), std::vector<WindowId>{});
    } else {
      EXPECT_TRUE(installer.window(WINDOW_TITLE, WINDOW_TIMEOUT)) << installer.report();
    }
    EXPECT_EQ(installer.process().stop(SIGTERM, BOX_GONE_TIMEOUT), 128 + SIGTERM);
  }
}

// The front end's question to real compositors: sway draws windows' frames (xdg-decoration) and
// weston does not, and each output's scale is what it was set to.
TEST(CompositorProbe, ReadsTheDecorationsAndScaleOfRealCompositors) {
  const ScopedEnv no_socket("WAYLAND_SOCKET", std::nullopt);
  for (const int scale : {1, 2}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    compositor->set_scale(scale);
    {
      const ScopedEnv runtime("XDG_RUNTIME_DIR", compositor->runtime().string());
      const ScopedEnv display("WAYLAND_DISPLAY", compositor->name());
      EXPECT_EQ(probe_compositor(PROBE_TIMEOUT),
                (CompositorOffer{.decorates = true, .scale = scale}));
    }
    const FramelessCompositor frameless(scale);
    std::vector<std::unique_ptr<ScopedEnv>> client;
    for (const std::string& entry : frameless.client_environment()) {
      const size_t equals = entry.find('=');
      client.push_back(
          std::make_unique<ScopedEnv>(entry.substr(0, equals), entry.substr(equals + 1)));
    }
    EXPECT_EQ(probe_compositor(PROBE_TIMEOUT),
              (CompositorOffer{.decorates = false, .scale = scale}));
  }
  compositor->set_scale(UNSCALED);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new Desktops);  // gtest owns it
  return RUN_ALL_TESTS();
}

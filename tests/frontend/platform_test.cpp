// The choice of the window's platform from what a session offers, and the compositor's probe
// where no compositor answers. The probe of a real compositor is among the Wayland
// whole-program tests.
#include "frontend/platform.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "steps/base/files.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::ScratchFolder;

// Long enough for any compositor on the same machine; the cases below answer never or at once.
constexpr std::chrono::milliseconds PROBE_TIMEOUT = 300ms;
constexpr int SCALED = 2;
constexpr int UNSCALED = 1;
constexpr int LISTEN_BACKLOG = 1;

const CompositorOffer DECORATES{.decorates = true, .scale = UNSCALED};
const CompositorOffer DECORATES_SCALED{.decorates = true, .scale = SCALED};
const CompositorOffer PLAIN{.decorates = false, .scale = UNSCALED};
const CompositorOffer PLAIN_SCALED{.decorates = false, .scale = SCALED};

struct Choice {
  const char* session;
  SessionOffer offer;
  Platform platform;
  std::string qt_name;
};

TEST(Platform, ChoosesWhereTheWindowIsDrawnBestForEachSession) {
  const std::vector<Choice> choices = {
      {"the user's choice stands", {"xcb", DECORATES, true}, Platform::User, ""},
      {"the user's choice, without any display",
       {"offscreen", std::nullopt, false},
       Platform::User,
       ""},
      {"a compositor that decorates, with Xwayland",
       {"", DECORATES, true},
       Platform::Wayland,
       "wayland;xcb"},
      {"a compositor that decorates, without X11",
       {"", DECORATES, false},
       Platform::Wayland,
       "wayland"},
      {"a scaled compositor that decorates",
       {"", DECORATES_SCALED, true},
       Platform::Wayland,
       "wayland;xcb"},
      {"a compositor that draws no frames, with Xwayland",
       {"", PLAIN, true},
       Platform::X11,
       "xcb;wayland"},
      {"a scaled compositor that draws no frames, with Xwayland",
       {"", PLAIN_SCALED, true},
       Platform::WaylandOwnDecorations,
       "wayland;xcb"},
      {"a compositor that draws no frames, without X11",
       {"", PLAIN, false},
       Platform::WaylandOwnDecorations,
       "wayland"},
      {"X11 alone", {"", std::nullopt, true}, Platform::X11, "xcb"},
      {"no display at all", {"", std::nullopt, false}, Platform::None, ""},
  };
  for (const Choice& choice : choices) {
    SCOPED_TRACE(choice.session);
    const Platform platform = choose_platform(choice.offer);
    EXPECT_EQ(platform, choice.platform);
    EXPECT_EQ(qt_platform_name(platform, choice.offer), choice.qt_name);
  }
}

// A socket at `path` that takes connections and never answers, as a compositor that has hung;
// invalid when it cannot be made.
UniqueFd listening_socket(const std::string& path) {
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (!listener ||
      bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener.get(), LISTEN_BACKLOG) != 0) {
    return UniqueFd();
  }
  return listener;
}

// Where no compositor answers, the probe says so within its time, and the session falls back to
// X11 or to no display.
TEST(Platform, FindsNoCompositorWhereNoneAnswers) {
  const ScratchFolder runtime;
  const std::string silent = (runtime.path() / "silent-0").string();
  const UniqueFd listener = listening_socket(silent);
  ASSERT_TRUE(listener);
  struct Case {
    const char* what;
    std::optional<std::string> wayland_display;
    std::optional<std::string> runtime_folder;
  };
  const std::vector<Case> cases = {
      {"no WAYLAND_DISPLAY", std::nullopt, runtime.path().string()},
      {"an empty WAYLAND_DISPLAY", "", runtime.path().string()},
      {"no socket by that name", "wayland-77", runtime.path().string()},
      {"a relative name and no runtime folder", "wayland-0", std::nullopt},
      {"a compositor that never answers, by name", "silent-0", runtime.path().string()},
      {"a compositor that never answers, by path", silent, std::nullopt},
  };
  const ScopedEnv no_socket("WAYLAND_SOCKET", std::nullopt);
  const ScopedEnv no_platform("QT_QPA_PLATFORM", std::nullopt);
  for (const Case& missing : cases) {
    SCOPED_TRACE(missing.what);
    const ScopedEnv display("WAYLAND_DISPLAY", missing.wayland_display);
    const ScopedEnv folder("XDG_RUNTIME_DIR", missing.runtime_folder);
    EXPECT_EQ(probe_compositor(PROBE_TIMEOUT), std::nullopt);
    for (const bool x11 : {true, false}) {
      const ScopedEnv x_display("DISPLAY", x11 ? std::optional<std::string>(":0") : std::nullopt);
      EXPECT_EQ(choose_platform(read_session(PROBE_TIMEOUT)), x11 ? Platform::X11 : Platform::None);
    }
  }
}

// A socket the compositor handed over is Qt's to take, so it is not probed: the compositor that
// started the installer draws it.
TEST(Platform, LeavesAHandedOverSocketToQt) {
  const ScopedEnv socket_fd("WAYLAND_SOCKET", "7");
  const ScopedEnv display("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(probe_compositor(PROBE_TIMEOUT), DECORATES);
  EXPECT_STREQ(std::getenv("WAYLAND_SOCKET"), "7");
}

}  // namespace

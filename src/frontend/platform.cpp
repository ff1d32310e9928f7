#include "frontend/platform.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "steps/base/files.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* QT_XCB = "xcb";
constexpr const char* QT_WAYLAND = "wayland";
// Qt tries the platforms of a list in turn until one starts.
constexpr const char* QT_LIST_SEPARATOR = ";";
constexpr const char* DECORATION_MANAGER = "zxdg_decoration_manager_v1";
constexpr const char* OUTPUT = "wl_output";
// wl_output tells its scale from version 2 on.
constexpr uint32_t OUTPUT_SCALE_VERSION = 2;
constexpr int UNSCALED = 1;

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct DisplayCloser {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
struct RegistryDestroyer {
  void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};
struct CallbackDestroyer {
  void operator()(wl_callback* callback) const { wl_callback_destroy(callback); }
};
struct OutputDestroyer {
  void operator()(wl_output* output) const { wl_output_destroy(output); }
};
using UniqueOutput = std::unique_ptr<wl_output, OutputDestroyer>;

// What the registry and the outputs have told so far.
struct Listening {
  wl_registry* registry = nullptr;
  CompositorOffer offer;
  std::vector<UniqueOutput> outputs;
};

void on_output_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                        const char*, int32_t) {}
void on_output_mode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void on_output_done(void*, wl_output*) {}
void on_output_scale(void* data, wl_output*, int32_t factor) {
  CompositorOffer& offer = static_cast<Listening*>(data)->offer;
  offer.scale = std::max(offer.scale, static_cast<int>(factor));
}
void on_output_name(void*, wl_output*, const char*) {}
void on_output_description(void*, wl_output*, const char*) {}

const wl_output_listener OUTPUT_LISTENER = {
    .geometry = on_output_geometry,
    .mode = on_output_mode,
    .done = on_output_done,
    .scale = on_output_scale,
    .name = on_output_name,
    .description = on_output_description,
};

void on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  Listening& listening = *static_cast<Listening*>(data);
  if (std::strcmp(interface, DECORATION_MANAGER) == 0) listening.offer.decorates = true;
  if (std::strcmp(interface, OUTPUT) != 0 || version < OUTPUT_SCALE_VERSION) return;
  UniqueOutput output(static_cast<wl_output*>(
      wl_registry_bind(listening.registry, name, &wl_output_interface, OUTPUT_SCALE_VERSION)));
  if (!output) return;
  wl_output_add_listener(output.get(), &OUTPUT_LISTENER, &listening);
  listening.outputs.push_back(std::move(output));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER = {
    .global = on_global,
    .global_remove = on_global_remove,
};

void on_sync_done(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener SYNC_LISTENER = {.done = on_sync_done};

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 once past.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Sends what is queued, waits for the compositor's next events until `deadline` and dispatches
// them; false when none came in time or the connection failed.
bool dispatch_arriving(wl_display* display, Clock::time_point deadline) {
  while (wl_display_prepare_read(display) != 0) {
    if (wl_display_dispatch_pending(display) < 0) return false;
  }
  if (wl_display_flush(display) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display);
    return false;
  }
  pollfd ready{wl_display_get_fd(display), POLLIN, 0};
  int got = 0;
  do {
    got = poll(&ready, 1, milliseconds_left(deadline));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    wl_display_cancel_read(display);
    return false;
  }
  return wl_display_read_events(display) == 0 && wl_display_dispatch_pending(display) >= 0;
}

// Waits until the compositor has answered every request sent so far, its events dispatched;
// false when it did not by `deadline` or the connection failed.
bool round_trip(wl_display* display, Clock::time_point deadline) {
  bool answered = false;
  const std::unique_ptr<wl_callback, CallbackDestroyer> sync(wl_display_sync(display));
  if (!sync) return false;
  wl_callback_add_listener(sync.get(), &SYNC_LISTENER, &answered);
  while (!answered) {
    if (!dispatch_arriving(display, deadline)) return false;
  }
  return true;
}

// The compositor's socket as libwayland finds it: WAYLAND_DISPLAY itself when absolute, else in
// XDG_RUNTIME_DIR; empty when neither tells.
std::string socket_path(const std::string& name) {
  if (name.starts_with('/')) return name;
  const std::string runtime = environment("XDG_RUNTIME_DIR");
  if (runtime.empty()) return "";
  return runtime + "/" + name;
}

// A connection to the compositor's socket, made without waiting: a compositor that has stopped
// taking clients is refused at once instead of holding the installer up. Invalid when it cannot
// be made.
UniqueFd connect_without_waiting(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return UniqueFd();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_fd) return UniqueFd();
  if (connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return UniqueFd();
  }
  return socket_fd;
}

}  // namespace

Platform choose_platform(const SessionOffer& session) {
  if (!session.user_platform.empty()) return Platform::User;
  if (session.wayland) {
    if (session.wayland->decorates) return Platform::Wayland;
    if (!session.x11 || session.wayland->scale > UNSCALED) return Platform::WaylandOwnDecorations;
    return Platform::X11;
  }
  return session.x11 ? Platform::X11 : Platform::None;
}

std::string qt_platform_name(Platform platform, const SessionOffer& session) {
  switch (platform) {
    case Platform::Wayland:
    case Platform::WaylandOwnDecorations:
      return session.x11 ? std::string(QT_WAYLAND) + QT_LIST_SEPARATOR + QT_XCB : QT_WAYLAND;
    case Platform::X11:
      return session.wayland ? std::string(QT_XCB) + QT_LIST_SEPARATOR + QT_WAYLAND : QT_XCB;
    case Platform::User:
    case Platform::None:
      return "";
  }
  return "";
}

std::optional<CompositorOffer> probe_compositor(std::chrono::milliseconds timeout) {
  if (environment("WAYLAND_SOCKET")[0] != '\0') return CompositorOffer{.decorates = true};
  const std::string name = environment("WAYLAND_DISPLAY");
  if (name.empty()) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  UniqueFd connection = connect_without_waiting(socket_path(name));
  if (!connection) return std::nullopt;
  // libwayland takes the descriptor over and closes it with the display.
  const std::unique_ptr<wl_display, DisplayCloser> display(
      wl_display_connect_to_fd(connection.release()));
  if (!display) return std::nullopt;
  Listening listening;  // its outputs go before the display they belong to
  const std::unique_ptr<wl_registry, RegistryDestroyer> registry(
      wl_display_get_registry(display.get()));
  if (!registry) return std::nullopt;
  listening.registry = registry.get();
  wl_registry_add_listener(registry.get(), &REGISTRY_LISTENER, &listening);
  // The first round trip lists the globals and binds the outputs; the second brings their scales.
  if (!round_trip(display.get(), deadline) || !round_trip(display.get(), deadline)) {
    return std::nullopt;
  }
  return listening.offer;
}

SessionOffer read_session(std::chrono::milliseconds timeout) {
  SessionOffer session{.user_platform = environment("QT_QPA_PLATFORM"),
                       .wayland = std::nullopt,
                       .x11 = environment("DISPLAY")[0] != '\0'};
  // The user's choice needs nothing of the compositor.
  if (session.user_platform.empty()) session.wayland = probe_compositor(timeout);
  return session;
}

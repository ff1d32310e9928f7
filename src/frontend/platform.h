// The windowing platform Qt is started on. A desktop session may offer a Wayland compositor, an
// X11 display (Xwayland, in a Wayland session), or both; which one draws the window best depends
// on what the compositor itself advertises, so it is asked, before Qt starts, in one bounded
// registry round trip of its own.
#pragma once

#include <chrono>
#include <optional>
#include <string>

/// What a reachable Wayland compositor advertises.
struct CompositorOffer {
  /// It draws windows' frames itself: it offers the xdg-decoration protocol.
  bool decorates = false;
  /// The largest scale of its outputs; 1 on unscaled screens.
  int scale = 1;
  /// Equal when both fields are.
  bool operator==(const CompositorOffer&) const = default;
};

/// What the installer's session offers, from its environment and its compositor.
struct SessionOffer {
  /// QT_QPA_PLATFORM as the user set it; empty when unset.
  std::string user_platform;
  /// The compositor WAYLAND_DISPLAY names; none when there is none or it cannot be reached.
  std::optional<CompositorOffer> wayland;
  /// DISPLAY names an X11 display.
  bool x11 = false;
};

/// Where the window is drawn, and who draws its frame.
enum class Platform {
  User,                   ///< wherever QT_QPA_PLATFORM says: the user's choice stands
  Wayland,                ///< Wayland, the compositor drawing the frame
  WaylandOwnDecorations,  ///< Wayland, Qt drawing the frame itself
  X11,                    ///< X11, the desktop drawing the frame
  None,                   ///< no display to draw on
};

/// The platform for `session`: the user's QT_QPA_PLATFORM; else Wayland where the compositor
/// decorates windows; else, where it does not, X11 when the session has it and the screen is
/// unscaled (a scaled one would stretch the X11 window), otherwise Wayland with Qt's own
/// decorations; else X11 when there is a display at all. Never fails.
Platform choose_platform(const SessionOffer& session);

/// The QT_QPA_PLATFORM value that starts Qt on `platform`, the session's other display named
/// after it for Qt to fall back on; empty for Platform::User and Platform::None.
std::string qt_platform_name(Platform platform, const SessionOffer& session);

/// What the compositor that WAYLAND_DISPLAY names advertises, asked for at most `timeout`; none
/// when WAYLAND_DISPLAY is unset, or its compositor cannot be reached or does not answer in time.
/// A socket handed over in WAYLAND_SOCKET is left for Qt: the compositor that started the
/// installer is taken to decorate it.
std::optional<CompositorOffer> probe_compositor(std::chrono::milliseconds timeout);

/// The session as the environment names it, its compositor asked for at most `timeout`.
SessionOffer read_session(std::chrono::milliseconds timeout);

// The window's start: the platform chosen before Qt starts (frontend/platform.h), Qt's own
// messages held back until it has reached the window system, and its built-in plugins alone.
#pragma once

/// The exit status when the session has no display that can be reached.
inline constexpr int EXIT_NO_DISPLAY = 2;
/// The exit status when Qt cannot open the window for another reason.
inline constexpr int EXIT_NO_WINDOW = 4;

/// Chooses the platform the window is drawn on and names it for Qt, unless the user named one.
/// False, with the no-display line said on standard error, when the session offers no display.
bool choose_window_platform();

/// Opens the window on the chosen platform and runs its event loop until the user leaves; the
/// loop's exit status. When Qt cannot reach the window system it ends the program itself: with
/// the no-display line and EXIT_NO_DISPLAY when no display could be reached, else with one line
/// saying what Qt could not do and EXIT_NO_WINDOW.
int run_window(char* program_name);

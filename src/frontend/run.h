// One installation: the steps in order, and the judgement of their outcome.
#pragma once

#include <functional>
#include <string>

/// Exit status of an installer whose download failed.
inline constexpr int EXIT_DOWNLOAD_FAILED = 1;

/// What a run does outside the steps: the ticker, the window and the end of the program. The
/// window's run hands these to the UI thread; a run without a window brings its own.
struct RunSurroundings {
  std::function<void()> start_ticker;
  /// Sets the bar full and stops the ticker.
  std::function<void()> stop_ticker;
  /// Shows the completion box and returns once it is dismissed.
  std::function<void()> show_completed;
  /// Turns the button into "Exit" and hides the bar.
  std::function<void()> complete_window;
  /// Ends the program with `status`; the run takes no further step after it.
  std::function<void(int status)> end_program;
};

/// Surroundings for a run without a window: no ticker, no box, no button; the end of the
/// program is left in `status` for the caller to end with once the run returns.
RunSurroundings windowless_surroundings(int& status);

/// Runs one installation on the calling thread: starts the ticker, downloads and unpacks the
/// package, writes the menu entry in mode "dk", stops the ticker, shows the completion box and
/// completes the window. A failed download writes its line and ends the program with
/// EXIT_DOWNLOAD_FAILED. Every effect outside the steps goes through `surroundings`.
void run_installation(const std::string& name, const std::string& mode, const std::string& system,
                      const RunSurroundings& surroundings);

/// run_installation on the worker thread, with the window's ticker, completion box and button,
/// and the event loop's end.
void run_script(const std::string& name, const std::string& mode, const std::string& system);

// The installation run as the window drives it: its ticker, completion box and button.
#include "frontend/run.h"
#include "frontend/ticker.h"
#include "frontend/window.h"

namespace {

constexpr const char* EXIT_TEXT = "Exit";
constexpr const char* INFORMATION_TITLE = "Information";
constexpr const char* COMPLETED_TEXT = "Installation completed.";

}  // namespace

// Must run off the UI thread, because show_completed blocks in show_information until the user
// dismisses the box.
void run_script(const std::string& name, const std::string& mode, const std::string& system) {
  const RunSurroundings window{
      .start_ticker = start_progress_bar,
      .stop_ticker = stop_progress_bar,
      .show_completed = [] { show_information(INFORMATION_TITLE, COMPLETED_TEXT); },
      .complete_window =
          [] {
            // Posted changes run in the order they are handed over, so the button already reads
            // "Exit" and ends the event loop by the time the progress bar disappears.
            post_button(EXIT_TEXT, end_event_loop);
            post_progress_visible(false);
          },
      .end_program = post_end_event_loop,
  };
  run_installation(name, mode, system, window);
}

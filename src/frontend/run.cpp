/*
 * Takes one installation from download to completed window, acting on its surroundings through
 * callbacks alone, so that a run with a window and one without share the same sequence.
 */
#include "frontend/run.h"

#include "steps/base/console.h"
#include "steps/base/layout.h"
#include "steps/download.h"
#include "steps/menu_entry.h"

void run_installation(const std::string& name, const std::string& mode, const std::string& system,
                      const RunSurroundings& surroundings) {
  surroundings.start_ticker();
  auto folder = download_tavena_version(name, mode, system);
  if (!folder) {
    write_line("Failed to download the Tavena version. Error: " + folder.error().error);
    surroundings.end_program(EXIT_DOWNLOAD_FAILED);
    return;
  }
  if (mode == MODE_DESKTOP) shortcut_dk(name);
  surroundings.stop_ticker();
  surroundings.show_completed();
  surroundings.complete_window();
}

// `status` is captured by reference and written only by end_program: it must outlive the result,
// and it keeps the caller's initial value when the run succeeds.
RunSurroundings windowless_surroundings(int& status) {
  const auto nothing = [] {};
  return RunSurroundings{
      .start_ticker = nothing,
      .stop_ticker = nothing,
      .show_completed = nothing,
      .complete_window = nothing,
      .end_program = [&status](int ended_with) { status = ended_with; },
  };
}

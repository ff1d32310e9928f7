#include "frontend/run.h"

#include "frontend/ticker.h"
#include "frontend/window.h"
#include "steps/console.h"
#include "steps/download.h"
#include "steps/layout.h"
#include "steps/menu_entry.h"

namespace {

constexpr const char* EXIT_TEXT = "Exit";
constexpr const char* INFORMATION_TITLE = "Information";
constexpr const char* COMPLETED_TEXT = "Installation completed.";

}  // namespace

void run_script(const std::string& name, const std::string& mode, const std::string& system) {
  start_progress_bar();
  auto folder = download_tavena_version(name, mode, system);
  if (!folder) {
    write_line("Failed to download the Tavena version. Error: " + folder.error().error);
    post_end_event_loop(EXIT_DOWNLOAD_FAILED);
    return;
  }
  if (mode == MODE_DESKTOP) shortcut_dk(name);
  stop_progress_bar();
  show_information(INFORMATION_TITLE, COMPLETED_TEXT);
  post_button(EXIT_TEXT, end_event_loop);
  post_progress_visible(false);
}

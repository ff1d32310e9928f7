#include "frontend/ticker.h"

#include <thread>

#include "frontend/window.h"

std::atomic<bool> progress_running{true};

namespace {

std::thread ticker_thread;
// Set on the UI thread when the run stops the ticker: ticks that arrive afterwards are dropped,
// so a tick that was under way at the stop can never leave a lower value on the full bar.
bool progress_final = false;

}  // namespace

void update_progress_bar() {
  for (int counter = 0; progress_running && counter <= PROGRESS_FULL; ++counter) {
    post_to_ui([counter] {
      if (!progress_final) set_progress_value(counter);
    });
    std::this_thread::sleep_for(TICK_INTERVAL);
  }
}

void start_progress_bar() { ticker_thread = std::thread(update_progress_bar); }

void stop_progress_bar() {
  post_to_ui([] {
    progress_final = true;
    set_progress_value(PROGRESS_FULL);
  });
  progress_running = false;
}

void reset_progress_bar() { progress_final = false; }

void join_progress_bar() {
  progress_running = false;
  if (ticker_thread.joinable()) ticker_thread.join();
}

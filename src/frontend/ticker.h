// The progress animation: the bar fills on a fixed timetable while a run goes on, and shows full
// once the run stops it.
#pragma once

#include <atomic>
#include <chrono>

/// Whether the ticker may go on ticking; true at start, cleared by stop_progress_bar.
extern std::atomic<bool> progress_running;

/// The bar's full value; the ticker counts from 0 up to it.
inline constexpr int PROGRESS_FULL = 100;
/// Time between two ticks.
inline constexpr std::chrono::milliseconds TICK_INTERVAL{100};

/// The ticker thread's body: sets the bar to 0, 1, ... 100, one value per tick, while
/// progress_running holds; returns when the loop ends.
void update_progress_bar();

/// Starts update_progress_bar on a thread of its own and returns at once.
void start_progress_bar();

/// Sets the bar full and stops the ticker. From this moment the bar shows full: a tick already
/// under way is dropped by the UI thread rather than shown. Returns at once.
void stop_progress_bar();

/// Lets ticks through again for a new run. UI thread.
void reset_progress_bar();

/// Stops the ticker if it runs and waits for its thread to end. At program end.
void join_progress_bar();

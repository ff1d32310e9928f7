// The installer's only window: a welcome line, a progress bar hidden until work starts, and one
// button. Only the UI thread touches the widgets; other threads hand their changes over with the
// post_* operations, which the event loop carries out in the order they were handed over.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>

/// The widgets, built by build_window and kept for the program's whole life.
extern QMainWindow* root;
extern QWidget* frame;
extern QLabel* title_label;
extern QProgressBar* progress_bar;
extern QPushButton* submit_button;

/// What pressing the button does.
using ButtonAction = std::function<void()>;

/// Builds the window in its Ready state and shows it with the button focused. UI thread; needs a
/// QApplication. Fails only when the process has no file descriptor left for the event loop's
/// wake-up channel.
bool build_window();

/// Stops any run's threads and waits for them, then destroys the window. UI thread, after the
/// event loop has ended.
void destroy_window();

/// The Install action: puts the window into its running state, points URL_CURRENT at URL_PROD,
/// sets progress_running and starts the run on a worker thread. A press during a run does nothing.
void on_submit();

/// Whether a run has started and not yet completed. UI thread.
bool run_in_progress();

/// Hands `change` to the UI thread, which carries it out after every change handed over before.
void post_to_ui(std::function<void()> change);

/// Sets the button's text. Any thread.
void post_button_text(const std::string& text);

/// Sets the button's text and action together; the window counts as completed. Any thread.
void post_button(const std::string& text, ButtonAction action);

/// Shows or hides the progress bar. Any thread.
void post_progress_visible(bool visible);

/// Sets the progress bar to `value` and redraws it at once. UI thread.
void set_progress_value(int value);

/// Shows a modal information box and returns when the user has dismissed it. Any thread but the
/// UI thread.
void show_information(const std::string& title, const std::string& text);

/// Ends the event loop, which then yields `status` as the program's exit status. Any thread.
void post_end_event_loop(int status);

/// Ends the event loop with status 0. UI thread; the action of the "Exit" button.
void end_event_loop();

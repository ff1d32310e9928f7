/*
 * Builds the installer's window, starts a run from its button and carries changes from other
 * threads to the UI thread. A click reaches on_submit, which starts run_script on a worker thread.
 * Changes from other threads travel as closures: post_to_ui queues them and bumps an eventfd, and
 * the event loop then calls on_wake, which drains the queue. `state` turns Running at the click
 * and Completed through post_button, and decides whether the window may close. build_window must
 * come before the first post_to_ui, destroy_window after the event loop has ended.
 */
#include "frontend/window.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "frontend/run.h"
#include "frontend/ticker.h"
#include "steps/base/files.h"
#include "steps/base/layout.h"
#include "steps/base/settings.h"

QMainWindow* root = nullptr;
QWidget* frame = nullptr;
QLabel* title_label = nullptr;
QProgressBar* progress_bar = nullptr;
QPushButton* submit_button = nullptr;

namespace {

constexpr const char* WINDOW_TITLE = "Updater for Tavena";
constexpr const char* WELCOME_TEXT = "Welcome to installer for Tavena";
constexpr const char* INSTALL_TEXT = "Install";
constexpr const char* RUNNING_TEXT = "Installation in progress...";
// What a screen reader calls the bar: it shows no text of its own.
constexpr const char* PROGRESS_NAME = "Installation progress";
constexpr int WINDOW_WIDTH = 500;
constexpr int WINDOW_HEIGHT = 350;
constexpr int FRAME_MARGIN = 20;   // between the window's edge and the frame
constexpr int FRAME_PADDING = 20;  // inside the frame, around its widgets
constexpr int TITLE_SPACE_BELOW = 20;
constexpr int BAR_SPACE_ABOVE = 20;
constexpr int BAR_SPACE_BELOW = 10;
constexpr int BAR_LENGTH = 350;
constexpr int BUTTON_SPACE_ABOVE = 10;
constexpr int BUTTON_SPACE_BELOW = 5;
constexpr int TITLE_POINT_SIZE = 16;
constexpr int BUTTON_POINT_SIZE = 12;
constexpr const char* FONT_FAMILY = "Arial";
constexpr const char* WINDOW_STYLE =
    "QMainWindow, QWidget#frame, QWidget#holder { background-color: #e9ecef; }"
    "QLabel#title_label { background-color: #e9ecef; color: #212529; }"
    "QPushButton#submit_button { background-color: #007BFF; color: white; border: 2px solid "
    "#007BFF; border-radius: 3px; padding: 6px 16px; }"
    "QPushButton#submit_button:focus { border-color: #0056b3; }"
    "QPushButton#submit_button:pressed { background-color: #0062cc; }";

enum class WindowState { Ready, Running, Completed };

WindowState state = WindowState::Ready;
ButtonAction button_action;
QWidget* progress_holder = nullptr;  // carries the bar's spacing, shown and hidden with it
std::thread worker_thread;

// Changes handed over by other threads, carried out on the UI thread in the order handed over.
// The queue's own mutex hands each change, and the values it holds, to the UI thread; a counter
// file descriptor only wakes the event loop. No Qt object crosses threads, so every hand-over is
// one that ThreadSanitizer can follow.
std::mutex pending_mutex;
std::deque<std::function<void()>> pending_changes;
UniqueFd wake_fd;  // an eventfd that other threads bump after queuing a change
QSocketNotifier* wake_notifier = nullptr;

void carry_out_pending_changes() {
  for (;;) {
    std::function<void()> change;
    {
      std::lock_guard lock(pending_mutex);
      if (pending_changes.empty()) return;
      change = std::move(pending_changes.front());
      pending_changes.pop_front();
    }
    // Runs with the lock released, so that a change may itself post another. show_information's
    // change even opens a nested event loop, which comes back into this function through on_wake
    // while the box is open.
    change();
  }
}

// The main window refuses to close while a run goes on: the installation would be cut off
// half-written. Before a run and after it, closing ends the program as usual.
class InstallerWindow : public QMainWindow {
 protected:
  void closeEvent(QCloseEvent* event) override {
    if (state == WindowState::Running) {
      event->ignore();
    } else {
      event->accept();
    }
  }
};

QLabel* make_title(QWidget* parent) {
  auto* label = new QLabel(WELCOME_TEXT, parent);
  label->setObjectName("title_label");
  label->setFont(QFont(FONT_FAMILY, TITLE_POINT_SIZE, QFont::Bold));
  label->setContentsMargins(0, 0, 0, TITLE_SPACE_BELOW);
  return label;
}

// Sets the globals progress_holder and progress_bar, but returns the holder: hiding that takes the
// spacing above and below the bar out of the layout too.
QWidget* make_progress(QWidget* parent) {
  progress_holder = new QWidget(parent);
  progress_holder->setObjectName("holder");
  auto* layout = new QVBoxLayout(progress_holder);
  layout->setContentsMargins(0, BAR_SPACE_ABOVE, 0, BAR_SPACE_BELOW);
  progress_bar = new QProgressBar(progress_holder);
  progress_bar->setOrientation(Qt::Horizontal);
  progress_bar->setRange(0, PROGRESS_FULL);
  progress_bar->setValue(0);
  progress_bar->setFixedWidth(BAR_LENGTH);
  progress_bar->setAccessibleName(PROGRESS_NAME);
  layout->addWidget(progress_bar, 0, Qt::AlignHCenter);
  return progress_holder;
}

QPushButton* make_button(QWidget* parent) {
  auto* button = new QPushButton(INSTALL_TEXT, parent);
  button->setObjectName("submit_button");
  button->setFont(QFont(FONT_FAMILY, BUTTON_POINT_SIZE));
  button->setFocusPolicy(Qt::StrongFocus);
  // Looks button_action up at each click, so post_button can give the button a new action without
  // reconnecting the signal.
  QObject::connect(button, &QPushButton::clicked, [] {
    if (button_action) button_action();
  });
  return button;
}

// Clears the counter before draining the queue: a change queued after the drain's last look bumps
// it again and brings another wake, whereas clearing afterwards could swallow that wake. Three
// posts may leave the counter at 3; one read resets it to 0 and one drain carries out all three.
void on_wake() {
  eventfd_t ignored = 0;
  eventfd_read(wake_fd.get(), &ignored);
  carry_out_pending_changes();
}

void set_progress_visible(bool visible) {
  progress_holder->setVisible(visible);
  progress_bar->setVisible(visible);
}

}  // namespace

bool build_window() {
  // Made first, so that a failure leaves no widget to undo. Non-blocking, so that on_wake's read
  // returns at once when the counter is already 0.
  wake_fd = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd) return false;
  state = WindowState::Ready;
  button_action = on_submit;
  root = new InstallerWindow;
  root->setWindowTitle(WINDOW_TITLE);
  root->setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
  root->setStyleSheet(WINDOW_STYLE);

  auto* outer = new QWidget(root);
  auto* outer_layout = new QVBoxLayout(outer);
  outer_layout->setContentsMargins(FRAME_MARGIN, FRAME_MARGIN, FRAME_MARGIN, FRAME_MARGIN);
  frame = new QWidget(outer);
  frame->setObjectName("frame");
  frame->setAttribute(Qt::WA_StyledBackground);
  outer_layout->addWidget(frame);
  root->setCentralWidget(outer);

  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(FRAME_PADDING, FRAME_PADDING, FRAME_PADDING, FRAME_PADDING);
  // The gaps come from the named constants alone; the layout's own spacing would add to them.
  layout->setSpacing(0);
  title_label = make_title(frame);
  layout->addWidget(title_label, 0, Qt::AlignHCenter);
  layout->addWidget(make_progress(frame), 0, Qt::AlignHCenter);
  layout->addSpacing(BUTTON_SPACE_ABOVE);
  submit_button = make_button(frame);
  layout->addWidget(submit_button, 0, Qt::AlignHCenter);
  layout->addSpacing(BUTTON_SPACE_BELOW);
  layout->addStretch();
  set_progress_visible(false);

  wake_notifier = new QSocketNotifier(wake_fd.get(), QSocketNotifier::Read, root);
  QObject::connect(wake_notifier, &QSocketNotifier::activated, on_wake);

  root->show();
  submit_button->setFocus(Qt::OtherFocusReason);
  return true;
}

void destroy_window() {
  progress_running = false;
  // The threads end before the widgets go. The worker is joined first because it is the one that
  // starts the ticker; once both are joined, neither can post any more.
  if (worker_thread.joinable()) worker_thread.join();
  join_progress_bar();
  delete root;
  root = nullptr;
  wake_notifier = nullptr;
  // Closed only now that the notifier, a child of root, has been deleted with it and no longer
  // watches the descriptor.
  wake_fd = UniqueFd();
  frame = nullptr;
  title_label = nullptr;
  progress_bar = nullptr;
  submit_button = nullptr;
  progress_holder = nullptr;
  button_action = nullptr;
  std::lock_guard lock(pending_mutex);
  pending_changes.clear();  // changes for a window that is gone
}

// Stays true until post_button's change is carried out on the UI thread, not merely until the
// worker has posted it.
bool run_in_progress() { return state == WindowState::Running; }

void on_submit() {
  if (state == WindowState::Running) return;  // one run at a time
  const std::string name(INSTALLATION_NAME);
  submit_button->setText(RUNNING_TEXT);
  set_progress_visible(true);
  state = WindowState::Running;
  // The settings and progress_running are written before the thread is created, so the worker sees
  // them. An earlier run has left progress_running false, which would end the new ticker's loop at
  // its first check.
  URL_CURRENT = URL_PROD;
  CA_CURRENT = CA_ROOTS;
  KEY_CURRENT = PACKAGE_KEY;
  reset_progress_bar();
  progress_running = true;
  if (worker_thread.joinable()) worker_thread.join();  // an earlier run that has completed
  worker_thread =
      std::thread(run_script, name, std::string(MODE_DESKTOP), std::string(SYSTEM_LINUX));
}

// Returns without waiting for the change, so a closure should own the values it uses unless its
// caller waits, as show_information does. Queuing comes before the bump: a wake that came first
// could find the queue empty and leave the change lying there.
void post_to_ui(std::function<void()> change) {
  {
    std::lock_guard lock(pending_mutex);
    pending_changes.push_back(std::move(change));
  }
  eventfd_write(wake_fd.get(), 1);
}

void post_button_text(const std::string& text) {
  post_to_ui([text] { submit_button->setText(QString::fromStdString(text)); });
}

// Text, action and state change together, so no click can meet the new text with the old action.
// Completed also lets the window close and on_submit start another run.
void post_button(const std::string& text, ButtonAction action) {
  post_to_ui([text, action = std::move(action)] {
    submit_button->setText(QString::fromStdString(text));
    button_action = action;
    state = WindowState::Completed;
  });
}

void post_progress_visible(bool visible) {
  post_to_ui([visible] { set_progress_visible(visible); });
}

void set_progress_value(int value) {
  progress_bar->setValue(value);
  progress_bar->repaint();
}

// For threads other than the UI thread, which would wait here for a box that it alone can show.
// The closure may refer to this function's locals because the function does not return before
// `dismissed` is set.
void show_information(const std::string& title, const std::string& text) {
  std::mutex mutex;
  std::condition_variable dismissal;
  bool dismissed = false;
  post_to_ui([&] {
    QMessageBox box(QMessageBox::Information, QString::fromStdString(title),
                    QString::fromStdString(text), QMessageBox::Ok, root);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    std::lock_guard lock(mutex);
    dismissed = true;
    // Notified under the lock, so that the waiting thread cannot return and destroy `dismissal`
    // while it is still in use here.
    dismissal.notify_one();
  });
  std::unique_lock lock(mutex);
  dismissal.wait(lock, [&] { return dismissed; });
}

// Queued behind the changes already posted, which are therefore carried out first; `status`
// becomes what run_window returns.
void post_end_event_loop(int status) {
  post_to_ui([status] { QCoreApplication::exit(status); });
}

// Bypasses the queue: changes still waiting there may never run, and destroy_window then drops
// them.
void end_event_loop() { QCoreApplication::exit(0); }

/*
 * Drives the installer's window as a user would and checks what it shows, prints, installs and
 * returns. The fixture builds the window in a scratch home for each test, and the tests reach its
 * widgets through shared globals such as root, submit_button and progress_bar. Whole runs are
 * scripted: a polling timer inside the real event loop presses buttons once a condition holds,
 * while a local server plays the download and can hold its answer so that the middle of a run can
 * be inspected. The last tests run the progress ticker on its own thread, without a download.
 */
#include "frontend/window.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "frontend/ticker.h"
#include "support/console_capture.h"
#include "support/layout_paths.h"
#include "support/package_server.h"
#include "support/pki.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr int SCRIPT_POLL_MS = 5;
constexpr int STATUS_OK = 200;
constexpr int STATUS_NOT_FOUND = 404;
constexpr int SCRIPT_TIMEOUT_MS = 30000;
// Differs from the 0 and 1 that the tests expect of a run, so a script that hangs can't pass for
// either outcome.
constexpr int EXIT_SCRIPT_TIMED_OUT = 99;

// The distribution server that test builds name, with the roots that test builds trust made now.
// Each /installer request waits until released.
PackageServer held_server(PackageServer::Answer answer) {
  return PackageServer(make_test_pki(TAVENA_TEST_PKI), std::move(answer),
                       PackageServer::Hold::UntilReleased);
}

// Runs the event loop while `steps` happen in turn: each waits until its condition holds, then
// acts. Timers fire in nested loops too, so a step can act on a modal box. Yields the loop's
// exit status.
struct Step {
  // Asked again at each poll until it yields true, so it should only look and change nothing.
  std::function<bool()> ready;
  std::function<void()> act;
};
int run_event_loop(std::vector<Step> steps) {
  size_t next = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // At most one step is taken per tick, and the index moves on before the action runs, so no
    // action is started twice.
    if (next < steps.size() && steps[next].ready()) steps[next++].act();
  });
  poll.start(SCRIPT_POLL_MS);
  QTimer::singleShot(SCRIPT_TIMEOUT_MS, [] { QCoreApplication::exit(EXIT_SCRIPT_TIMED_OUT); });
  const int status = QApplication::exec();
  // Catches a loop that ended early, by the timeout or by an exit no step asked for, even where
  // the caller ignores the status.
  EXPECT_EQ(next, steps.size()) << "steps left undone";
  return status;
}

// The console text expected in InstallsThenExitsWithStatusZero lists these names in this order, so
// the two must change together.
std::string package() {
  return make_zip(
      {{"tavena-linux_x64", "#!/bin/sh\n"}, {"tavena.svg", "<svg/>"}, {"plugins/updater", "u"}});
}

// Every widget of the frame that a user sees.
std::vector<QWidget*> visible_widgets() {
  // Keeps the order in which findChildren yields the widgets; the comparison with title_label and
  // submit_button depends on it as well as on the set.
  std::vector<QWidget*> shown;
  for (QWidget* widget : frame->findChildren<QWidget*>()) {
    if (widget->isVisible() && widget->objectName() != "holder") shown.push_back(widget);
  }
  return shown;
}

// The member home_ is made before the constructor's body runs and destroyed after the destructor's
// body, so the window exists only while the scratch home does.
class Window : public testing::Test {
 protected:
  Window() { EXPECT_TRUE(build_window()); }
  ~Window() override { destroy_window(); }
  ScratchHome home_;
};

}  // namespace

TEST_F(Window, OpensReadyWithTitleAndInstallButton) {
  EXPECT_EQ(root->windowTitle().toStdString(), "Updater for Tavena");
  EXPECT_EQ(root->minimumSize(), QSize(500, 350));
  EXPECT_EQ(root->maximumSize(), QSize(500, 350));
  EXPECT_EQ(title_label->text().toStdString(), "Welcome to installer for Tavena");
  EXPECT_EQ(submit_button->text().toStdString(), "Install");
  EXPECT_FALSE(progress_bar->isVisible());
  EXPECT_EQ(visible_widgets(), (std::vector<QWidget*>{title_label, submit_button}));
  EXPECT_EQ(root->focusWidget(), submit_button);
  EXPECT_LT(title_label->geometry().bottom(), submit_button->geometry().top());
  // One pixel of slack for integer halving: a button 100 wide, centred in a frame 500 wide, covers
  // 200 to 299, whose centre comes out as 249, not 250.
  EXPECT_NEAR(submit_button->geometry().center().x(), frame->width() / 2, 1);
  EXPECT_NEAR(title_label->geometry().center().x(), frame->width() / 2, 1);
}

// What a screen reader says for each widget: the texts shown, and a name for the bar, which
// shows none.
TEST_F(Window, NamesEveryWidgetForScreenReaders) {
  const std::vector<std::pair<QWidget*, std::string>> named = {
      {title_label, "Welcome to installer for Tavena"},
      {progress_bar, "Installation progress"},
      {submit_button, "Install"},
  };
  for (const auto& [widget, name] : named) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(accessible, nullptr) << name;
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), name);
  }
}

TEST_F(Window, InstallsThenExitsWithStatusZero) {
  PackageServer server = held_server(package_answer(STATUS_OK, package()));
  const fs::path folder = installation_folder(home_.path());
  const fs::path entry = menu_entry_path(home_.path());
  const ConsoleCapture console;
  const int status = run_event_loop({
      {[] { return true; }, [] { submit_button->click(); }},
      {[&] { return server.targets().size() == 1; },
       [&] {
         EXPECT_EQ(submit_button->text().toStdString(), "Installation in progress...");
         EXPECT_TRUE(progress_bar->isVisible());
         EXPECT_TRUE(run_in_progress());
         EXPECT_FALSE(root->close());  // closing is refused while the run goes on
         EXPECT_TRUE(root->isVisible());
         submit_button->click();  // a second press starts nothing
         server.release();
       }},
      {[] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; },
       [&] {
         auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
         EXPECT_EQ(box->windowTitle().toStdString(), "Information");
         EXPECT_EQ(box->text().toStdString(), "Installation completed.");
         EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Ok));
         // The box is still open: the button turns to Exit only after it is dismissed, which is
         // what the next step waits for.
         EXPECT_EQ(submit_button->text().toStdString(), "Installation in progress...");
         EXPECT_EQ(progress_bar->value(), 100);
         EXPECT_TRUE(fs::exists(entry));
         box->defaultButton()->click();
       }},
      {[] { return submit_button->text() == "Exit"; },
       [] {
         EXPECT_FALSE(progress_bar->isVisible());
         submit_button->click();
       }},
  });
  const std::string lines = console.output();
  EXPECT_EQ(status, 0);
  // Still one request, so the second press started no second download.
  EXPECT_EQ(server.targets().size(), 1u);
  EXPECT_EQ(lines,
            "Files in the zip: ['tavena-linux_x64', 'tavena.svg', 'plugins/updater']\n"
            "Ruta al archivo empaquetado: " +
                fs::canonical("/proc/self/exe").parent_path().string() +
                "/uninstaller\n"
                "Tavena " +
                folder.string() +
                " (stable) downloaded successfully.\n"
                "Access shortcut created successfully.\n");
  EXPECT_EQ(permission_bits(folder / "tavena-linux_x64"), 0755);
}

TEST_F(Window, FailedMenuEntryStillCompletes) {
  PackageServer server = held_server(package_answer(STATUS_OK, package()));
  server.release();
  // With its folder gone the menu entry can't be written, while the download and unpacking are
  // unaffected.
  fs::remove_all(home_.applications());
  const ConsoleCapture console;
  const int status = run_event_loop({
      {[] { return true; }, [] { submit_button->click(); }},
      {[] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; },
       [] { qobject_cast<QMessageBox*>(QApplication::activeModalWidget())->accept(); }},
      {[] { return submit_button->text() == "Exit"; }, [] { submit_button->click(); }},
  });
  const std::string lines = console.output();
  EXPECT_EQ(status, 0);
  // The leading newline makes the message begin a line of its own, after earlier output.
  EXPECT_NE(lines.find("\nError al ejecutar el script: can't write " +
                       menu_entry_path(home_.path()).string() + ": No such file or directory\n"),
            std::string::npos)
      << lines;
}

TEST_F(Window, RefusedDownloadEndsWithStatusOne) {
  PackageServer server = held_server(package_answer(STATUS_NOT_FOUND, ""));
  server.release();
  const ConsoleCapture console;
  bool box_shown = false;
  const int status = run_event_loop({
      {[] { return true; },
       [&] {
         submit_button->click();
         // A box that must not appear can't be a step, since waiting for it would leave that step
         // undone. This timer looks for one until the loop ends by itself.
         QTimer* watch = new QTimer(root);
         QObject::connect(watch, &QTimer::timeout, [&] {
           if (QApplication::activeModalWidget() != nullptr) box_shown = true;
         });
         watch->start(SCRIPT_POLL_MS);
       }},
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(console.output(),
            "Failed to download the zip file. Status code: 404\n"
            "Failed to download the Tavena version. Error: 404\n");
  EXPECT_FALSE(box_shown);
  EXPECT_FALSE(fs::exists(home_.path() / "Marlun"));
  EXPECT_FALSE(fs::exists(menu_entry_path(home_.path())));
  EXPECT_EQ(submit_button->text().toStdString(), "Installation in progress...");
}

TEST_F(Window, ClosesBeforeARun) { EXPECT_TRUE(root->close()); }

// The ticker fills the bar one step per tick from 0; the stop shows the bar full at once.
TEST_F(Window, TickerCountsFromZeroAndStopShowsFull) {
  std::vector<int> shown;
  QObject::connect(progress_bar, &QProgressBar::valueChanged, [&](int v) { shown.push_back(v); });
  // valueChanged fires only on a change. The rewind puts the bar below its minimum, so that the
  // first 0 is signalled even if the bar already stood there.
  progress_bar->reset();
  shown.clear();
  reset_progress_bar();
  progress_running = true;
  start_progress_bar();
  run_event_loop({{[&] { return shown.size() >= 4; },
                   [] {
                     stop_progress_bar();
                     // Posted instead of called, so the exit takes its turn behind work already
                     // queued for the UI thread.
                     post_to_ui([] { QCoreApplication::exit(0); });
                   }}});
  join_progress_bar();
  QCoreApplication::processEvents();
  ASSERT_GE(shown.size(), 5u);
  // Leaves out the last value, which is the stop's: 0, 1, 2, 3, 100 is compared up to the 3.
  for (size_t i = 0; i + 1 < shown.size(); ++i) EXPECT_EQ(shown[i], static_cast<int>(i));
  EXPECT_EQ(shown.back(), 100);
  EXPECT_EQ(progress_bar->value(), 100);
}

// However a stop falls among the ticks, nothing lower than full is shown after it.
TEST_F(Window, TickerNeverShowsLessThanFullAfterAStop) {
  constexpr int ROUNDS = 40;
  for (int round = 0; round < ROUNDS; ++round) {
    reset_progress_bar();
    progress_running = true;
    std::thread ticker(update_progress_bar);
    // Sleeps 0, 3, 6 and so on to 18 ms, then starts over, so the stops fall at seven different
    // moments around the ticks.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7 * 3));
    stop_progress_bar();
    bool stopped = false;
    std::vector<int> after;
    auto watch = QObject::connect(progress_bar, &QProgressBar::valueChanged, [&](int v) {
      // Tested before the flag is set, so the first 100 isn't recorded itself: 3, 100, 4 leaves
      // only the 4.
      if (stopped) after.push_back(v);
      if (v == 100) stopped = true;
    });
    ticker.join();
    // No event loop runs during a round, so updates posted to the UI thread are handled here, once
    // the ticker has ended and can post no more.
    QCoreApplication::processEvents();
    // The watcher refers to this round's local variables, which are gone in the next round.
    QObject::disconnect(watch);
    EXPECT_EQ(progress_bar->value(), 100) << round;
    EXPECT_EQ(after, std::vector<int>{}) << round;
  }
}

// The ticker's thread ends within about a tick of the stop, not when its count runs out.
TEST_F(Window, TickerEndsWithinATickOfTheStop) {
  constexpr auto END_BOUND = TICK_INTERVAL * 5;  // one tick, and room for a loaded machine
  reset_progress_bar();
  progress_running = true;
  std::atomic<bool> ended{false};
  // A std::thread can't be joined with a time limit, so the wrapper raises a flag that the loop
  // below can poll.
  std::thread ticker([&] {
    update_progress_bar();
    ended = true;
  });
  std::this_thread::sleep_for(TICK_INTERVAL * 2);
  const auto stopped = std::chrono::steady_clock::now();
  stop_progress_bar();
  while (!ended && std::chrono::steady_clock::now() - stopped < END_BOUND) {
    std::this_thread::sleep_for(std::chrono::milliseconds(SCRIPT_POLL_MS));
  }
  // Not an ASSERT: returning here would destroy a thread still joinable, which terminates the
  // whole test program.
  EXPECT_TRUE(ended);
  progress_running = false;
  ticker.join();
  QCoreApplication::processEvents();
}

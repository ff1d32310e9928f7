// The installer's entry: opens the window and runs its event loop until the user leaves.
#include <curl/curl.h>

#include <QApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "frontend/window.h"

namespace {

constexpr int EXIT_NO_DISPLAY = 2;
constexpr int EXIT_NO_LIBCURL = 3;
constexpr int EXIT_NO_WINDOW = 4;

QtMessageHandler qt_default_handler = nullptr;
bool starting = true;
std::string held_messages;  // Qt's messages while the window system is being reached

void say_no_display() {
  const char* display = std::getenv("DISPLAY");
  std::fprintf(stderr, "installer: can't open the window: no display could be reached (DISPLAY=%s)\n",
               display != nullptr ? display : "");
  std::fflush(stderr);
}

// Until the application has reached the window system, Qt's messages are held back: if it cannot
// reach one, Qt gives up fatally, and the user gets one plain line instead of Qt's abort.
void handle_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (starting && type == QtFatalMsg) {
    say_no_display();
    _exit(EXIT_NO_DISPLAY);
  }
  if (starting) {
    held_messages += qFormatLogMessage(type, context, message).toStdString() + "\n";
    return;
  }
  qt_default_handler(type, context, message);
}

bool display_named() {
  if (std::getenv("QT_QPA_PLATFORM") != nullptr) return true;  // a platform chosen on purpose
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

int run_window(char* program_name) {
  int argc = 1;  // the installer reads no command line, Qt's options included
  char* argv[] = {program_name, nullptr};
  qt_default_handler = qInstallMessageHandler(handle_qt_message);
  QApplication application(argc, argv);
  starting = false;
  if (!held_messages.empty()) std::fputs(held_messages.c_str(), stderr);
  if (!build_window()) {
    std::fputs("installer: can't open the window: no file descriptor left\n", stderr);
    return EXIT_NO_WINDOW;
  }
  const int status = QApplication::exec();
  destroy_window();
  return status;
}

}  // namespace

int main(int, char** argv) {
  if (!display_named()) {
    say_no_display();
    return EXIT_NO_DISPLAY;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("installer: can't start libcurl\n", stderr);
    return EXIT_NO_LIBCURL;
  }
  const int status = run_window(argv[0]);
  curl_global_cleanup();
  return status;
}

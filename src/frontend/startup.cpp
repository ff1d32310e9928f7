#include "frontend/startup.h"

#include <unistd.h>

#include <QApplication>
#include <QLatin1String>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/platform.h"
#include "frontend/window.h"

namespace {

// A compositor answers a registry round trip in milliseconds; one that takes longer than this is
// not one to draw on.
constexpr std::chrono::milliseconds COMPOSITOR_TIMEOUT{2000};
// What Qt's X11 and Wayland platforms say when the display named cannot be reached.
constexpr const char* DISPLAY_UNREACHABLE[] = {"could not connect to display",
                                               "Failed to create wl_display"};
// Qt's library loader says why a plugin's library could not be loaded only in its debug messages,
// which are heard while starting for that alone.
constexpr const char* LIBRARY_CATEGORY = "qt.core.library";
constexpr const char* LIBRARY_RULES = "qt.core.library.debug=true";
constexpr const char* LIBRARY_FAILED = "cannot load";
// A Qt without OpenGL has no buffer integration for Wayland but shared memory, which needs none;
// its Wayland platform still looks for one and says so, to no purpose for the user.
constexpr const char* WAYLAND_CATEGORY = "qt.qpa.wayland";
constexpr const char* NO_BUFFER_INTEGRATION[] = {"Failed to load client buffer integration",
                                                 "Available client buffer integrations"};

QtMessageHandler qt_default_handler = nullptr;
bool starting = true;
std::string held_messages;     // Qt's messages while the window system is being reached
std::string library_failures;  // why Qt could not load a library meanwhile

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Names the displays the session named, so that the user sees which could not be reached.
void say_no_display() {
  const char* x11 = environment("DISPLAY");
  const char* wayland = environment("WAYLAND_DISPLAY");
  if (wayland[0] != '\0') {
    std::fprintf(stderr,
                 "installer: can't open the window: no display could be reached (DISPLAY=%s, "
                 "WAYLAND_DISPLAY=%s)\n",
                 x11, wayland);
  } else {
    std::fprintf(stderr,
                 "installer: can't open the window: no display could be reached (DISPLAY=%s)\n",
                 x11);
  }
  std::fflush(stderr);
}

// Whether Qt's held messages say that the display itself could not be reached, as opposed to the
// platform plugin failing to load or start.
bool display_unreachable() {
  for (const char* words : DISPLAY_UNREACHABLE) {
    if (held_messages.find(words) != std::string::npos) return true;
  }
  return false;
}

// Qt's reason for giving up, on one line: the libraries it could not load, its held messages
// and its final one, each line trimmed.
std::string qt_reason(const QString& message) {
  const QStringList lines = QString::fromStdString(library_failures + held_messages + "\n")
                                .append(message)
                                .split('\n', Qt::SkipEmptyParts);
  QStringList trimmed;
  for (const QString& line : lines) {
    if (!line.trimmed().isEmpty()) trimmed.append(line.simplified());
  }
  return trimmed.join(' ').toStdString();
}

bool from_library_loader(QtMsgType type, const QMessageLogContext& context) {
  return type == QtDebugMsg && context.category != nullptr &&
         std::strcmp(context.category, LIBRARY_CATEGORY) == 0;
}

// Whether `message` is one that a Qt without OpenGL gives to no purpose (see above).
bool says_nothing_to_the_user(const QMessageLogContext& context, const QString& message) {
#if QT_CONFIG(opengl)
  (void)context;
  (void)message;
  return false;
#else
  if (context.category == nullptr || std::strcmp(context.category, WAYLAND_CATEGORY) != 0) {
    return false;
  }
  for (const char* words : NO_BUFFER_INTEGRATION) {
    if (message.startsWith(QLatin1String(words))) return true;
  }
  return false;
#endif
}

// Until the application has reached the window system, Qt's messages are held back: if it cannot
// reach one, Qt gives up fatally, and the user gets one plain line instead of Qt's abort: that no
// display could be reached, or else what Qt could not do.
void handle_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (says_nothing_to_the_user(context, message)) return;
  if (starting && type == QtFatalMsg) {
    if (display_unreachable()) {
      say_no_display();
      _exit(EXIT_NO_DISPLAY);
    }
    const std::string line = "installer: can't open the window: " + qt_reason(message) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    _exit(EXIT_NO_WINDOW);
  }
  if (starting && from_library_loader(type, context)) {
    if (message.contains(LIBRARY_FAILED)) library_failures += message.toStdString() + "\n";
    return;
  }
  if (starting) {
    held_messages += qFormatLogMessage(type, context, message).toStdString() + "\n";
    return;
  }
  qt_default_handler(type, context, message);
}

// A static build carries its platform code: no plugin found through the environment
// (QT_PLUGIN_PATH, QT_QPA_PLATFORM_PLUGIN_PATH) may stand in for it, nor be loaded beside it.
void use_built_in_plugins_alone() {
#ifdef QT_STATIC
  QCoreApplication::setLibraryPaths({});
  unsetenv("QT_QPA_PLATFORM_PLUGIN_PATH");
#endif
}

}  // namespace

bool choose_window_platform() {
  const SessionOffer session = read_session(COMPOSITOR_TIMEOUT);
  const Platform platform = choose_platform(session);
  if (platform == Platform::None) {
    say_no_display();
    return false;
  }
  const std::string name = qt_platform_name(platform, session);
  if (!name.empty()) setenv("QT_QPA_PLATFORM", name.c_str(), 1);
  return true;
}

int run_window(char* program_name) {
  int argc = 1;  // the installer reads no command line, Qt's options included
  char* argv[] = {program_name, nullptr};
  qt_default_handler = qInstallMessageHandler(handle_qt_message);
  QLoggingCategory::setFilterRules(LIBRARY_RULES);
  use_built_in_plugins_alone();
  QApplication application(argc, argv);
  starting = false;
  QLoggingCategory::setFilterRules("");
  if (!held_messages.empty()) std::fputs(held_messages.c_str(), stderr);
  if (!build_window()) {
    std::fputs("installer: can't open the window: no file descriptor left\n", stderr);
    return EXIT_NO_WINDOW;
  }
  const int status = QApplication::exec();
  destroy_window();
  return status;
}

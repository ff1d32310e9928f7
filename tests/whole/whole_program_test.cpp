// The whole installer in a real window. The program is built for the test server, started as a
// separate process on a virtual display, and driven from outside with the keyboard as a user
// would; it is judged by its window, what it prints, what it leaves on disk, what the server saw
// and how it ends. One Xvfb serves every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/layout_paths.h"
#include "support/package_server.h"
#include "support/pki.h"
#include "support/scratch.h"
#include "whole/desktop.h"
#include "whole/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;
using namespace whole_program;

constexpr std::chrono::milliseconds TOOL_TIMEOUT = 60s;

constexpr SizeHints FIXED_SIZE{500, 350, 500, 350};
constexpr std::pair<int, int> WINDOW_PICTURE{500, 350};
constexpr int EXIT_KILLED = 128 + SIGKILL;
constexpr mode_t USUAL_MASK = 022;
// The buses and the accessibility registry start, then the window is found and used through them.
constexpr std::chrono::milliseconds ACCESSIBLE_RUN_TIMEOUT = 90s;

// Starts the virtual display that every case shares, names it in DISPLAY for the X tools, and
// makes the roots and server certificate that the test builds trust. Earlier runs' pictures go.
class Desktop : public testing::Environment {
 public:
  void SetUp() override {
    try {
      clear_artefacts();
      display_ = std::make_unique<VirtualDisplay>();
      setenv("DISPLAY", display_->name().c_str(), 1);
      make_test_pki(TAVENA_TEST_PKI);
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<VirtualDisplay> display_;
};

// The menu entry for an installation in `folder`, as the desktop reads it.
std::string menu_entry(const fs::path& folder) {
  const std::string program = (folder / "tavena-linux_x64").string();
  const std::string icon = (folder / "tavena.svg").string();
  return "\n[Desktop Entry]\nName=Tavena-stable\nComment=Tavena App\nExec=" + program +
         "\nIcon=" + icon + "\nTerminal=false\nType=Application\n    ";
}

std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

class WholeProgram : public testing::Test {
 protected:
  fs::path folder() const { return installation_folder(home_.path()); }
  fs::path entry() const { return menu_entry_path(home_.path()); }

  // Dismisses the completion box with Return, then presses Space on the "Exit" button until the
  // program ends; its exit status.
  std::optional<int> finish(Installer& installer, WindowId window, WindowId box) {
    press_key(box, "Return");
    EXPECT_TRUE(wait_until_hidden(installer.process().pid(), box, BOX_GONE_TIMEOUT));
    return installer.act_until_exit([&] { press_key(window, "space"); }, EXIT_TRIES, EXIT_INTERVAL);
  }

  Home home_;
};

// One installation start to end, with pictures of the window at each stage.
TEST_F(WholeProgram, InstallsFromTheKeyboardAndExitsWithStatusZero) {
  PackageServer server(test_pki(), package_answer(STATUS_OK, make_zip(package_members())),
                       PackageServer::Hold::UntilReleased);
  Installer installer(home_, NARROW_MASK);

  const auto window = installer.window(WINDOW_TITLE, WINDOW_TIMEOUT);
  ASSERT_TRUE(window) << installer.report();
  EXPECT_EQ(size_hints(*window), FIXED_SIZE);
  std::this_thread::sleep_for(PAINT_SETTLE);
  screenshot(*window, artefact("1-ready"));
  EXPECT_EQ(png_size(artefact("1-ready")), WINDOW_PICTURE);

  press_key(*window, "space");  // the button has the focus from the start
  ASSERT_TRUE(server.wait_for_requests(1, REQUEST_TIMEOUT)) << installer.report();
  std::this_thread::sleep_for(TICKS_SHOWN);  // the server holds the answer meanwhile
  screenshot(*window, artefact("2-running"));
  server.release();

  const auto box = installer.window(BOX_TITLE, RUN_TIMEOUT);
  ASSERT_TRUE(box) << installer.report();
  std::this_thread::sleep_for(PAINT_SETTLE);
  screenshot(*window, artefact("3-completed"));
  press_key(*box, "Return");
  ASSERT_TRUE(wait_until_hidden(installer.process().pid(), *box, BOX_GONE_TIMEOUT));
  std::this_thread::sleep_for(PAINT_SETTLE);
  screenshot(*window, artefact("4-exit"));
  const auto status =
      installer.act_until_exit([&] { press_key(*window, "space"); }, EXIT_TRIES, EXIT_INTERVAL);

  EXPECT_EQ(status, EXIT_COMPLETED) << installer.report();
  EXPECT_EQ(installer.output(), MEMBER_LINE + completion_lines(folder()));
  EXPECT_EQ(server.targets(), std::vector<std::string>{PACKAGE_TARGET});

  const fs::path uninstaller = fs::path(INSTALLER_UNDER_TEST).parent_path() / "uninstaller";
  EXPECT_EQ(tree(home_.path()),
            sorted({".local/", ".local/share/", ".local/share/applications/",
                    ".local/share/applications/Tavena-stable.desktop", "Marlun/",
                    "Marlun/tavena-stable/", "Marlun/tavena-stable/notes.txt",
                    "Marlun/tavena-stable/plugins/", "Marlun/tavena-stable/plugins/spelling/",
                    "Marlun/tavena-stable/plugins/spelling/words.txt",
                    "Marlun/tavena-stable/tavena-linux_x64", "Marlun/tavena-stable/tavena.svg",
                    "Marlun/tavena-stable/uninstaller", "Marlun/tavena-stable/updater"}));
  // Contents and permission bits: files and folders as the mask makes them, except the runnable
  // main program, the uninstaller with its own bits and the entry.
  const std::map<fs::path, std::pair<std::string, mode_t>> files = {
      {folder() / "tavena-linux_x64", {package_members()[0].contents, RUNNABLE}},
      {folder() / "tavena.svg", {package_members()[1].contents, MASKED_FILE}},
      {folder() / "updater", {package_members()[3].contents, MASKED_FILE}},
      {folder() / "plugins/spelling/words.txt", {package_members()[4].contents, MASKED_FILE}},
      {folder() / "notes.txt", {package_members()[5].contents, MASKED_FILE}},
      {folder() / "uninstaller", {read_file(uninstaller), permission_bits(uninstaller)}},
      {entry(), {menu_entry(folder()), ENTRY_BITS}},
  };
  for (const auto& [path, expected] : files) {
    EXPECT_EQ(read_file(path), expected.first) << path;
    EXPECT_EQ(permission_bits(path), expected.second) << path;
  }
  for (const fs::path& made :
       {home_.path() / "Marlun", folder(), folder() / "plugins", folder() / "plugins/spelling"}) {
    EXPECT_EQ(permission_bits(made), MASKED_FOLDER) << made;
  }
}

// As a screen reader user meets it, through the accessibility bus (AT-SPI) on a session bus of
// its own: the label, the bar and the button have names, and pressing Install, then OK and Exit,
// through the bus installs and ends with status 0.
TEST_F(WholeProgram, InstallsThroughTheAccessibilityBus) {
  PackageServer server(test_pki(), package_answer(STATUS_OK, make_zip(package_members())),
                       PackageServer::Hold::No);
  const ScratchFolder scratch;
  const fs::path report = scratch.path() / "widgets";
  // The daemons print on standard output too: the installer's goes through descriptor 3.
  Installer installer(home_, USUAL_MASK,
                      {"/bin/sh", "-c", R"(exec dbus-run-session -- "$0" "$@" 3>&1 >&2)",
                       SOURCE_DIR "/tests/whole/install_through_atspi.py", report.string()});
  EXPECT_EQ(installer.process().wait_for_exit(ACCESSIBLE_RUN_TIMEOUT), EXIT_COMPLETED)
      << installer.report();
  EXPECT_EQ(read_file(report),
            "label: Welcome to installer for Tavena\n"
            "progress bar: Installation progress\n"
            "push button: Install\n");
  EXPECT_EQ(installer.output(), MEMBER_LINE + completion_lines(folder()));
  EXPECT_EQ(read_file(entry()), menu_entry(folder()));
}

TEST_F(WholeProgram, RefusedDownloadWritesTwoLinesAndExitsWithStatusOne) {
  PackageServer server(test_pki(), package_answer(STATUS_NOT_FOUND, ""), PackageServer::Hold::No);
  Installer installer(home_, USUAL_MASK);

  const auto window = installer.window(WINDOW_TITLE, WINDOW_TIMEOUT);
  ASSERT_TRUE(window) << installer.report();
  press_key(*window, "space");
  const auto status = installer.process().wait_for_exit(RUN_TIMEOUT);

  EXPECT_EQ(status, EXIT_DOWNLOAD_FAILED) << installer.report();
  EXPECT_EQ(installer.output(),
            "Failed to download the zip file. Status code: 404\n"
            "Failed to download the Tavena version. Error: 404\n");
  EXPECT_EQ(server.targets(), std::vector<std::string>{PACKAGE_TARGET});
  EXPECT_EQ(tree(home_.path()),
            (std::vector<std::string>{".local/", ".local/share/", ".local/share/applications/"}));
}

// The run's lines reach standard output as they are written: killed while its completion box is
// up, the installer has already handed over every line of the run, though its output is a file.
TEST_F(WholeProgram, AKilledRunHasWrittenItsLinesBeforeTheKill) {
  PackageServer server(test_pki(), package_answer(STATUS_OK, make_zip(package_members())),
                       PackageServer::Hold::No);
  Installer installer(home_, USUAL_MASK);

  const auto window = installer.window(WINDOW_TITLE, WINDOW_TIMEOUT);
  ASSERT_TRUE(window) << installer.report();
  press_key(*window, "space");
  ASSERT_TRUE(installer.window(BOX_TITLE, RUN_TIMEOUT)) << installer.report();
  EXPECT_EQ(installer.process().stop(SIGKILL, BOX_GONE_TIMEOUT), EXIT_KILLED);

  EXPECT_EQ(installer.output(), MEMBER_LINE + completion_lines(folder()));
}

// While the server holds the package, a second Space and a window manager's close request are
// both refused; the run then completes, and closing the window afterwards ends the program.
TEST_F(WholeProgram, IgnoresASecondPressAndRefusesToCloseDuringARun) {
  PackageServer server(test_pki(), package_answer(STATUS_OK, make_zip(package_members())),
                       PackageServer::Hold::UntilReleased);
  Installer installer(home_, USUAL_MASK);

  const auto window = installer.window(WINDOW_TITLE, WINDOW_TIMEOUT);
  ASSERT_TRUE(window) << installer.report();
  const std::vector<std::string> protocols = window_protocols(*window);
  ASSERT_NE(std::find(protocols.begin(), protocols.end(), "WM_DELETE_WINDOW"), protocols.end())
      << "the window does not take close requests";
  press_key(*window, "space");
  ASSERT_TRUE(server.wait_for_requests(1, REQUEST_TIMEOUT)) << installer.report();

  press_key(*window, "space");
  request_close(*window);
  const int pid = installer.process().pid();
  EXPECT_TRUE(holds_for(REFUSAL_WATCH, [&] {
    const std::vector<WindowId> shown = visible_windows(pid);
    return installer.process().running() &&
           std::find(shown.begin(), shown.end(), *window) != shown.end() &&
           server.targets().size() == 1;
  })) << installer.report();

  server.release();
  const auto box = installer.window(BOX_TITLE, RUN_TIMEOUT);
  ASSERT_TRUE(box) << installer.report();
  press_key(*box, "Return");
  ASSERT_TRUE(wait_until_hidden(pid, *box, BOX_GONE_TIMEOUT));
  const auto status =
      installer.act_until_exit([&] { request_close(*window); }, EXIT_TRIES, EXIT_INTERVAL);

  EXPECT_EQ(status, EXIT_COMPLETED) << installer.report();
  EXPECT_EQ(server.targets(), std::vector<std::string>{PACKAGE_TARGET});
  EXPECT_EQ(installer.output(), MEMBER_LINE + completion_lines(folder()));
}

// The demo package from the reference nginx configuration, end to end: the installed program
// runs, and the server logged the one request it answered.
TEST_F(WholeProgram, InstallsTheDemoPackageFromTheReferenceServer) {
  const ScratchFolder site;
  const fs::path package = site.path() / "packages/dk-linux.zip";
  run_tool_or_throw({std::string(SOURCE_DIR) + "/scripts/make-demo-package", package.string()},
                    TOOL_TIMEOUT);
  const NginxServer nginx(package.parent_path(), site.path() / "nginx");
  Installer installer(home_, USUAL_MASK);

  const auto window = installer.window(WINDOW_TITLE, WINDOW_TIMEOUT);
  ASSERT_TRUE(window) << installer.report();
  press_key(*window, "space");
  const auto box = installer.window(BOX_TITLE, RUN_TIMEOUT);
  ASSERT_TRUE(box) << installer.report();
  const auto status = finish(installer, *window, *box);

  EXPECT_EQ(status, EXIT_COMPLETED) << installer.report();
  EXPECT_EQ(
      installer.output(),
      "Files in the zip: ['tavena-linux_x64', 'tavena.svg', 'plugins/', 'plugins/updater']\n" +
          completion_lines(folder()));
  EXPECT_EQ(tree(folder()), (std::vector<std::string>{"plugins/", "tavena-linux_x64", "tavena.svg",
                                                      "uninstaller", "updater"}));
  for (const Member& member : read_zip(package)) {
    if (member.name.ends_with('/')) continue;
    const fs::path installed =
        member.name == "plugins/updater" ? folder() / "updater" : folder() / member.name;
    EXPECT_EQ(read_file(installed), member.contents) << member.name;
  }
  EXPECT_EQ(read_file(entry()), menu_entry(folder()));

  const fs::path program = folder() / "tavena-linux_x64";
  EXPECT_EQ(run_tool_or_throw({program.string()}, TOOL_TIMEOUT),
            "Hello from Tavena (demo build), running as " + program.string() + "\n");
  const std::string log = nginx.access_log();
  const std::string answered = "\"GET " + std::string(PACKAGE_TARGET) + " HTTP/2.0\" 200 " +
                               std::to_string(fs::file_size(package)) + " ";
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(answered), std::string::npos) << log;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new Desktop);  // gtest owns it
  return RUN_ALL_TESTS();
}

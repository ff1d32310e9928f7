// What the whole-program tests put around the installer: the distribution server on the test
// builds' fixed port (in-process, or nginx with the reference configuration), a home of its own,
// and the installer itself as a separate program on the virtual display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/pki.h"
#include "support/scratch.h"
#include "whole/desktop.h"

namespace whole_program {

/// The titles of the installer's window and of its completion box.
inline constexpr const char* WINDOW_TITLE = "Updater for Tavena";
inline constexpr const char* BOX_TITLE = "Information";
/// The installer's exit statuses after "Exit" and after a failed download.
inline constexpr int EXIT_COMPLETED = 0;
inline constexpr int EXIT_DOWNLOAD_FAILED = 1;
/// A narrow file-creation mask, and the bits it leaves new files and folders.
inline constexpr mode_t NARROW_MASK = 027;
inline constexpr mode_t MASKED_FILE = 0640;    // 0666 under the narrow mask
inline constexpr mode_t MASKED_FOLDER = 0750;  // 0777 under the narrow mask
/// The bits of the runnable main program and of the menu entry, whatever the mask.
inline constexpr mode_t RUNNABLE = 0755;
inline constexpr mode_t ENTRY_BITS = 0755;
/// How long a run, and the completion box's going after Return, may take.
inline constexpr std::chrono::milliseconds RUN_TIMEOUT = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds BOX_GONE_TIMEOUT = std::chrono::seconds(10);
/// How long the window may take to show, and a request to reach the server.
inline constexpr std::chrono::milliseconds WINDOW_TIMEOUT = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT = std::chrono::seconds(15);
/// How long a refused close, an ignored second press or a refused resize is watched for its
/// (absent) effect.
inline constexpr std::chrono::milliseconds REFUSAL_WATCH{1500};
/// Lets the ticker fill part of the bar before the running window is photographed.
inline constexpr std::chrono::milliseconds TICKS_SHOWN{1500};
/// What the installer asks the server for, and the statuses the tests' servers answer with.
inline constexpr const char* PACKAGE_TARGET = "/installer?mode=dk&op_system=linux";
inline constexpr int STATUS_OK = 200;
inline constexpr int STATUS_NOT_FOUND = 404;
/// Lets a frame finish painting before it is photographed.
inline constexpr std::chrono::milliseconds PAINT_SETTLE{500};
/// The button turns into "Exit" just after the box goes; an action that lands before finds the
/// run still under way and is ignored, so it is repeated, this often and this far apart, until
/// the program ends.
inline constexpr int EXIT_TRIES = 20;
inline constexpr std::chrono::milliseconds EXIT_INTERVAL{300};

/// The roots and server certificate that test builds trust: TAVENA_TEST_PKI's files.
testing_support::TestPki test_pki();

/// The reference distribution server: deploy/nginx/serve on the fixed port with the test PKI,
/// serving the packages in `packages`, its prefix (configuration, logs) in `prefix`.
class NginxServer {
 public:
  /// Starts nginx and waits until it accepts connections; throws std::runtime_error, with its
  /// log, when it does not.
  NginxServer(const std::filesystem::path& packages, const std::filesystem::path& prefix);
  /// Stops nginx and its workers.
  ~NginxServer();
  /// Not copyable: one owner per server.
  NginxServer(const NginxServer&) = delete;
  /// Not assignable: a server's owner is fixed.
  NginxServer& operator=(const NginxServer&) = delete;
  /// nginx's access log: one line per answered request.
  std::string access_log() const;

 private:
  /// nginx's prefix folder: configuration, logs, pid file.
  std::filesystem::path prefix_;
  /// The nginx master process.
  std::unique_ptr<testing_support::ChildProcess> process_;
};

/// A home folder of its own with ~/.local/share/applications made, as a desktop session has it.
/// Unlike testing_support::ScratchHome it leaves HOME alone: the X tools must not write into it.
class Home {
 public:
  /// Makes the folder; throws std::runtime_error when it cannot.
  Home();
  /// The home folder.
  const std::filesystem::path& path() const { return folder_.path(); }
  /// ~/.local/share/applications.
  std::filesystem::path applications() const;

 private:
  /// The home folder itself, removed at the end.
  testing_support::ScratchFolder folder_;
};

/// The installer under test as a separate program on DISPLAY, with `home` as its home, `mask` as
/// its file-creation mask and its output kept in files. Killed, with a screenshot of the screen
/// kept, when it still runs as the test ends.
class Installer {
 public:
  /// Starts the installer, or, when `starter` names a program and its first arguments, that
  /// program with the installer's path as its last argument, in the installer's environment;
  /// throws std::runtime_error when it cannot be started. Its display is the tests' DISPLAY, or,
  /// when `display` is given, what those "NAME=value" entries name.
  Installer(const Home& home, mode_t mask, const std::vector<std::string>& starter = {},
            const std::optional<std::vector<std::string>>& display = std::nullopt);
  /// Keeps a screenshot when the test has failed, then kills the installer if it still runs.
  ~Installer();
  /// Not copyable: one owner per program.
  Installer(const Installer&) = delete;
  /// Not assignable: a program's owner is fixed.
  Installer& operator=(const Installer&) = delete;

  /// The running program.
  testing_support::ChildProcess& process() { return *process_; }
  /// Everything it has written to standard output so far.
  std::string output() const;
  /// Its standard output and error so far, as a note for a failed assertion.
  std::string report() const;
  /// Waits up to `timeout` for its visible window titled exactly `title`; none when it did not
  /// appear.
  std::optional<WindowId> window(const std::string& title, std::chrono::milliseconds timeout);
  /// Does `act` until the program ends: once, then again after each `interval` while it still
  /// runs, at most `tries` times; its exit status, or none when it still runs. For actions that a
  /// window still winding up its run may ignore.
  std::optional<int> act_until_exit(const std::function<void()>& act, int tries,
                                    std::chrono::milliseconds interval);

 private:
  /// Its output files, runtime folder and toolkit caches.
  testing_support::ScratchFolder work_;
  /// The installer process.
  std::unique_ptr<testing_support::ChildProcess> process_;
};

/// Whether `condition` holds at every look, about every 50 ms, for `duration`.
bool holds_for(std::chrono::milliseconds duration, const std::function<bool()>& condition);

/// The package the whole-program tests install: a runnable main program, an icon, the updater in
/// plugins/, a nested file and a member whose unsafe parts are dropped.
const std::vector<testing_support::Member>& package_members();

/// The line that lists package_members() as the installer prints it.
extern const char* const MEMBER_LINE;

/// The lines a whole installation into `folder` by the installer under test prints after the
/// member line.
std::string completion_lines(const std::filesystem::path& folder);

/// The members of the ZIP archive at `path`, in archive order, with their contents; throws
/// std::runtime_error when it cannot be read.
std::vector<testing_support::Member> read_zip(const std::filesystem::path& path);

/// Where the screenshots of the running test go:
/// <build>/test-artefacts/whole-program/<test>-<stage>.png.
std::filesystem::path artefact(const std::string& stage);

/// Removes the screenshots of earlier runs, so that the folder shows this run's alone; throws
/// std::filesystem::filesystem_error when they cannot be removed.
void clear_artefacts();

}  // namespace whole_program

/*
 * Sets up what a whole-program test of the installer needs: a package to serve, an nginx to serve
 * it over TLS, a home to install into and the installer process itself. NginxServer returns from
 * its constructor once the port takes connections, so an installer started after it finds the
 * server up. Installer builds its environment from the home, the test PKI and a display, and keeps
 * its output in a work folder. Tests then drive it through window() and act_until_exit(), compare
 * results with the expected texts and archives here, and get a report and a screenshot when they
 * fail.
 */
#include "whole/fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "support/layout_paths.h"
#include "support/loopback_peers.h"

namespace whole_program {
namespace {

using testing_support::ChildProcess;
using testing_support::Launch;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* ARTEFACT_FOLDER = "whole-program";
constexpr std::chrono::milliseconds NGINX_START_TIMEOUT = 20s;
constexpr std::chrono::milliseconds NGINX_STOP_TIMEOUT = 10s;
constexpr std::chrono::milliseconds POLL_INTERVAL = 50ms;
// A runtime folder (XDG_RUNTIME_DIR) has to be accessible to its owner alone.
constexpr fs::perms PRIVATE_FOLDER = fs::perms::owner_all;
constexpr const char* LOOPBACK_DIRECT = "no_proxy=localhost,127.0.0.1,::1";
// A UTF-8 locale that every Debian system has, so that Qt does not warn about the C locale.
constexpr const char* LOCALE = "LC_ALL=C.UTF-8";
// The sanitizers' settings, handed on to the installer so that a sanitized build of it reports
// as the test run is told to.
constexpr std::array SANITIZER_SETTINGS = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                           "LSAN_OPTIONS"};

// zip_discard closes without writing anything back, which suits an archive that is only read.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct MemberCloser {
  void operator()(zip_file_t* member) const { zip_fclose(member); }
};

// Gives "" both for an unset variable and for an empty one; a caller that must tell them apart
// asks getenv itself, as the sanitizer loop does.
std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// For reports on something that already went wrong: an unreadable log gives "" rather than an
// exception that would hide the first failure or escape from a destructor.
std::string contents_or_nothing(const fs::path& path) {
  try {
    return testing_support::read_file(path);
  } catch (const std::runtime_error&) {
    return "";
  }
}

}  // namespace

// The names and their order must agree with MEMBER_LINE. A name ending in "/" is a folder and has
// no contents; "plugins/spelling/" has no entry of its own, so whoever unpacks the archive has to
// make that folder for words.txt.
const std::vector<testing_support::Member>& package_members() {
  static const std::vector<testing_support::Member> members = {
      {"tavena-linux_x64", "#!/bin/sh\necho 'Tavena'\n"},
      {"tavena.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n"},
      {"plugins/", ""},
      {"plugins/updater", "#!/bin/sh\necho 'up to date'\n"},
      {"plugins/spelling/words.txt", "tavena\nmarlun\n"},
      {"../notes.txt", "a member whose unsafe parts are dropped\n"},
  };
  return members;
}

const char* const MEMBER_LINE =
    "Files in the zip: ['tavena-linux_x64', 'tavena.svg', 'plugins/', 'plugins/updater', "
    "'plugins/spelling/words.txt', '../notes.txt']\n";

// The uninstaller is expected beside the installer, with symbolic links resolved: for an installer
// at /b/installer and the folder /h/Tavena the lines name /b/uninstaller and /h/Tavena.
// fs::canonical throws when the installer does not exist.
std::string completion_lines(const fs::path& folder) {
  const fs::path build = fs::canonical(INSTALLER_UNDER_TEST).parent_path();
  return "Ruta al archivo empaquetado: " + (build / "uninstaller").string() + "\n" + "Tavena " +
         folder.string() + " (stable) downloaded successfully.\n" +
         "Access shortcut created successfully.\n";
}

// The CA certificate goes to the installer as its trusted roots, while the server's certificate
// and key go to nginx.
testing_support::TestPki test_pki() {
  const fs::path folder(TAVENA_TEST_PKI);
  return {folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
}

NginxServer::NginxServer(const fs::path& packages, const fs::path& prefix) : prefix_(prefix) {
  // The folder must exist before the launch, since the process's output goes to a log inside it.
  fs::create_directories(prefix);
  const fs::path log = prefix / "serve.log";
  const testing_support::TestPki pki = test_pki();
  process_ = std::make_unique<ChildProcess>(
      Launch{.argv = {std::string(SOURCE_DIR) + "/deploy/nginx/serve", "--port",
                      std::to_string(TAVENA_TEST_PORT), "--cert", pki.server_cert.string(), "--key",
                      pki.server_key.string(), "--packages", packages.string(), "--prefix",
                      prefix.string()},
             .output = log});
  const auto deadline = Clock::now() + NGINX_START_TIMEOUT;
  while (!testing_support::accepts_connections(TAVENA_TEST_PORT)) {
    // An ended process fails at once instead of after the whole timeout, and the log goes into the
    // message because it is the only account of the cause.
    if (!process_->running() || Clock::now() >= deadline) {
      throw std::runtime_error("nginx did not start: " + contents_or_nothing(log));
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

NginxServer::~NginxServer() { process_->stop(SIGTERM, NGINX_STOP_TIMEOUT); }

std::string NginxServer::access_log() const {
  return testing_support::read_file(prefix_ / "logs/access.log");
}

Home::Home() { fs::create_directories(applications()); }

fs::path Home::applications() const { return testing_support::applications_folder(path()); }

// The installer's path is added after the starter's words, so a starter must be a command that
// runs its remaining arguments; an empty one runs the installer directly. window() searches by the
// pid of the process started here, so a starter has to exec the installer, not fork it, for its
// window to be found.
Installer::Installer(const Home& home, mode_t mask, const std::vector<std::string>& starter,
                     const std::optional<std::vector<std::string>>& display) {
  const fs::path runtime = work_.path() / "runtime";
  fs::create_directory(runtime);
  // Sets the mode outright, because the one that create_directory leaves depends on the test
  // process's umask.
  fs::permissions(runtime, PRIVATE_FOLDER, fs::perm_options::replace);
  // The toolkit's caches and settings go to the work folder, so that the home holds only what
  // the installer itself writes there; the system's roots, for the installer, are the tests'.
  std::vector<std::string> environment = {"PATH=" + environment_value("PATH"),
                                          "SSL_CERT_FILE=" + test_pki().ca_cert.string(),
                                          "HOME=" + home.path().string(),
                                          "XDG_CACHE_HOME=" + (work_.path() / "cache").string(),
                                          "XDG_CONFIG_HOME=" + (work_.path() / "config").string(),
                                          LOCALE,
                                          LOOPBACK_DIRECT};
  // A compositor's clients share its runtime folder, where its socket lies.
  if (display) {
    // These entries stand in for both DISPLAY and XDG_RUNTIME_DIR, so they have to name a display
    // and a runtime folder themselves.
    environment.insert(environment.end(), display->begin(), display->end());
  } else {
    // Read when the installer starts, so the tests' DISPLAY must be set before this object is
    // made.
    environment.insert(environment.end(), {"DISPLAY=" + environment_value("DISPLAY"),
                                           "XDG_RUNTIME_DIR=" + runtime.string()});
  }
  for (const char* name : SANITIZER_SETTINGS) {
    // An unset variable is left out rather than passed on as empty.
    if (std::getenv(name) != nullptr) environment.push_back(name + ("=" + environment_value(name)));
  }
  std::vector<std::string> argv = starter;
  argv.emplace_back(INSTALLER_UNDER_TEST);
  process_ = std::make_unique<ChildProcess>(Launch{.argv = argv,
                                                   .environment = environment,
                                                   .umask = mask,
                                                   .output = work_.path() / "stdout",
                                                   .errors = work_.path() / "stderr"});
}

// Reports only when the current test has failed. It runs before the members are destroyed, so the
// output files in the work folder can still be read.
Installer::~Installer() {
  if (!testing::Test::HasFailure()) return;
  if (process_->running()) {
    // An exception leaving a destructor would end the whole test run, so a failed screenshot is
    // only mentioned.
    try {
      screenshot(std::nullopt, artefact("failure"));
    } catch (const std::runtime_error& error) {
      std::cerr << "no failure screenshot: " << error.what() << "\n";
    }
  }
  std::cerr << "The installer's " << report();
}

std::string Installer::output() const { return contents_or_nothing(work_.path() / "stdout"); }

std::string Installer::report() const {
  return "standard output:\n" + output() + "standard error:\n" +
         contents_or_nothing(work_.path() / "stderr");
}

// Searches the X display named by the tests' own DISPLAY, whatever display the installer was
// given.
std::optional<WindowId> Installer::window(const std::string& title,
                                          std::chrono::milliseconds timeout) {
  return wait_for_window(*process_, title, timeout);
}

// Repeats the act because a key or a click may come before the program is ready for it, so the act
// must bear repeating. With 3 tries and an interval of 500 ms the waits add up to at most 1.5 s.
std::optional<int> Installer::act_until_exit(const std::function<void()>& act, int tries,
                                             std::chrono::milliseconds interval) {
  for (int attempt = 0; attempt < tries && process_->running(); ++attempt) {
    try {
      act();
    } catch (const std::runtime_error&) {
      // the window went while the program was ending
    }
    if (const auto status = process_->wait_for_exit(interval)) return status;
  }
  // Fetches the status of a program that ended between the last wait and the loop's check, or
  // before the first try; it is empty while the program still runs.
  return process_->wait_for_exit(0ms);
}

// The condition is checked before the time, so it is tested at least once and once more at or
// after the deadline. For 120 ms the checks fall at about 0, 50, 100 and 150 ms, and the last one
// returns true.
bool holds_for(std::chrono::milliseconds duration, const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + duration;
  for (;;) {
    if (!condition()) return false;
    if (Clock::now() >= deadline) return true;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

// Gives the members in the archive's own order, folders included with empty contents, so the
// result can be compared with a list such as package_members().
std::vector<testing_support::Member> read_zip(const fs::path& path) {
  int error = 0;
  const std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
  if (!archive) throw std::runtime_error("can't open the archive " + path.string());
  std::vector<testing_support::Member> members;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t status;
    zip_stat_init(&status);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &status) != 0) {
      throw std::runtime_error("can't read member " + std::to_string(index) + " of " +
                               path.string());
    }
    // The buffer takes the uncompressed size up front, so one read fills it; a short read or the
    // -1 of a failed one differs from that size and throws below.
    testing_support::Member member{status.name, std::string(status.size, '\0')};
    const std::unique_ptr<zip_file_t, MemberCloser> file(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file || zip_fread(file.get(), member.contents.data(), status.size) !=
                     static_cast<zip_int64_t>(status.size)) {
      throw std::runtime_error("can't read " + member.name + " in " + path.string());
    }
    members.push_back(std::move(member));
  }
  return members;
}

// In a test named Installs the stage "failure" gives whole-program/Installs-failure.png below
// ARTEFACTS_DIR. Outside any test, as in a global set-up, the name starts with "environment".
fs::path artefact(const std::string& stage) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = test != nullptr ? test->name() : "environment";
  return fs::path(ARTEFACTS_DIR) / ARTEFACT_FOLDER / (name + "-" + stage + ".png");
}

// Does nothing when the folder is not there; screenshot() makes it again when a picture is saved.
void clear_artefacts() { fs::remove_all(fs::path(ARTEFACTS_DIR) / ARTEFACT_FOLDER); }

}  // namespace whole_program

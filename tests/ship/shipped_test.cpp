// The shipped file as a user gets it, in a clean desktop: a minimal Debian root (11, 12 or 13, as
// CLEAN_ROOT names it) with only the libraries every desktop has, no Qt, libcurl or libzip. The
// file is started there with bubblewrap, sharing the test's virtual display and loopback, against
// the reference nginx server, and driven from the keyboard as a user would; the roots it trusts are
// the root's own, wherever that root's distribution would keep them. It is built with the maker's
// key, and the package it installs is signed. Its temporary folder must be gone however the run
// ends.
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/layout_paths.h"
#include "support/minisign.h"
#include "support/pki.h"
#include "support/scratch.h"
#include "whole/compositor.h"
#include "whole/desktop.h"
#include "whole/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;
using namespace whole_program;

// The shipped file unpacks its payload before Qt starts: it may take longer to show its window.
constexpr std::chrono::milliseconds SHIPPED_WINDOW_TIMEOUT = 60s;
constexpr std::chrono::milliseconds TOOL_TIMEOUT = 60s;
constexpr std::chrono::milliseconds POLL = 100ms;

// A home with a space and letters beyond ASCII, for every path the installer handles.
constexpr const char* HOME_IN_ROOT = "/home/Zoë Núñez";
constexpr const char* SHIPPED_IN_ROOT = "/opt/tavena-installer-x86_64.run";
constexpr const char* BUNDLE_IN_ROOT = "/opt/tavena-bundle";
constexpr const char* INSTALLER_NAME = "installer";
constexpr const char* TEMPORARY_PREFIX = "tavena-installer-";
constexpr const char* DEBIAN_STORE = "/etc/ssl/certs/ca-certificates.crt";
// The roots the root came with, kept aside while the tests move the store about.
constexpr const char* DISTRIBUTED_ROOTS = "/etc/ssl/certs/ca-certificates.crt.distributed";
const std::vector<std::string> OTHER_STORES = {
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, Arch
};
constexpr const char* ELF_MAGIC =
    "\x7f"
    "ELF";
// The C library family, as a program's needed entries name it.
const std::set<std::string> C_LIBRARY = {"libc.so.6", "libpthread.so.0", "libm.so.6",
                                         "ld-linux-x86-64.so.2"};

// The oldest C library the shipped programs may ask for: Debian 11's.
constexpr const char* GLIBC_FLOOR = "2.31";
constexpr const char* FOREIGN_PLUGINS_IN_ROOT = "/opt/foreign-plugins";
constexpr int EXIT_NO_DISPLAY = 2;
// The clean root's runtime folder, a private tmpfs, and the X11 sockets' folder.
constexpr const char* RUNTIME_IN_ROOT = "/run/user";
constexpr const char* X11_SOCKETS = "/tmp/.X11-unix";
constexpr int UNSCALED = 1;
constexpr std::pair<int, int> WINDOW_SIZE{500, 350};

const fs::path ROOT = [] {
  const char* root = std::getenv("CLEAN_ROOT");
  return fs::path(root != nullptr ? root : "");
}();
const fs::path BUNDLE(SHIPPED_UNDER_TEST ".bundle");
HeadlessCompositor* compositor = nullptr;

fs::path in_root(const std::string& path) { return ROOT / fs::path(path).relative_path(); }

// The reference server the cases install from, while the environment holds it.
const NginxServer* reference_server = nullptr;

// The virtual X display, the headless compositor, the test roots and the reference server with
// the package, for every case.
class ShippedDesktop : public testing::Environment {
 public:
  void SetUp() override {
    try {
      display_ = std::make_unique<VirtualDisplay>();
      setenv("DISPLAY", display_->name().c_str(), 1);
      compositor_ = std::make_unique<HeadlessCompositor>();
      compositor = compositor_.get();
      make_test_pki(TAVENA_TEST_PKI);
      site_ = std::make_unique<ScratchFolder>();
      fs::create_directories(site_->path() / "packages");
      const fs::path package = site_->path() / "packages/dk-linux.zip";
      write_file(package, make_zip(package_members()));
      write_file(package.string() + ".minisig",
                 minisign_signature(read_minisign_keys(TAVENA_TEST_KEYS), package));
      nginx_ = std::make_unique<NginxServer>(site_->path() / "packages", site_->path() / "nginx");
      reference_server = nginx_.get();
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
  }
  void TearDown() override {
    reference_server = nullptr;
    nginx_.reset();
    site_.reset();
    compositor = nullptr;
    compositor_.reset();
    display_.reset();
  }

 private:
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<HeadlessCompositor> compositor_;
  std::unique_ptr<ScratchFolder> site_;
  std::unique_ptr<NginxServer> nginx_;
};

// Puts the root's roots, with the test CA added, at `store` alone; none anywhere when not given.
void use_trust_store(const std::optional<std::string>& store) {
  if (!fs::exists(in_root(DISTRIBUTED_ROOTS))) {
    fs::copy_file(in_root(DEBIAN_STORE), in_root(DISTRIBUTED_ROOTS));
  }
  fs::remove(in_root(DEBIAN_STORE));
  for (const std::string& other : OTHER_STORES) fs::remove(in_root(other));
  if (!store) return;
  fs::create_directories(in_root(*store).parent_path());
  write_file(in_root(*store),
             read_file(in_root(DISTRIBUTED_ROOTS)) + read_file(test_pki().ca_cert));
}

// The command that runs `program` in the clean root: the root as its whole file system, `home`
// bound at HOME_IN_ROOT, the shipped file at SHIPPED_IN_ROOT, the display's socket and the host's
// network shared, and an environment of a desktop session's usual variables alone.
std::vector<std::string> in_clean_root(const fs::path& home,
                                       const std::vector<std::string>& program,
                                       const std::vector<std::string>& more = {}) {
  std::vector<std::string> argv = {"bwrap",
                                   "--bind",
                                   ROOT.string(),
                                   "/",
                                   "--proc",
                                   "/proc",
                                   "--dev",
                                   "/dev",
                                   "--bind",
                                   "/tmp/.X11-unix",
                                   "/tmp/.X11-unix",
                                   "--bind",
                                   home.string(),
                                   HOME_IN_ROOT,
                                   "--ro-bind",
                                   SHIPPED_UNDER_TEST,
                                   SHIPPED_IN_ROOT,
                                   "--perms",
                                   "0700",
                                   "--tmpfs",
                                   "/run/user",
                                   "--clearenv",
                                   "--setenv",
                                   "PATH",
                                   "/usr/bin:/bin",
                                   "--setenv",
                                   "HOME",
                                   HOME_IN_ROOT,
                                   "--setenv",
                                   "DISPLAY",
                                   std::getenv("DISPLAY"),
                                   "--setenv",
                                   "LC_ALL",
                                   "C.UTF-8",
                                   "--setenv",
                                   "XDG_RUNTIME_DIR",
                                   "/run/user",
                                   "--setenv",
                                   "no_proxy",
                                   "localhost,127.0.0.1,::1",
                                   "--die-with-parent",
                                   "--chdir",
                                   "/"};
  argv.insert(argv.end(), more.begin(), more.end());
  argv.push_back("--");
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// What in_clean_root adds for a session whose only display is the compositor: its socket in the
// root's runtime folder, named in WAYLAND_DISPLAY, no DISPLAY, and the X11 sockets hidden.
std::vector<std::string> wayland_alone() {
  const std::string socket = std::string(RUNTIME_IN_ROOT) + "/" + compositor->name();
  return {"--tmpfs",
          X11_SOCKETS,
          "--bind",
          compositor->socket().string(),
          socket,
          "--unsetenv",
          "DISPLAY",
          "--setenv",
          "WAYLAND_DISPLAY",
          compositor->name()};
}

// The parent process of `pid`, from /proc; none when it has gone.
std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  std::istringstream after_name(line.substr(line.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0;
  after_name >> state >> parent;
  return parent;
}

// A process named `name` that descends from `ancestor`; none when there is none yet.
std::optional<pid_t> descendant_named(pid_t ancestor, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string number = entry.path().filename();
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string found;
    if (!std::getline(comm, found) || found != name) continue;
    for (std::optional<pid_t> up = std::stoi(number); up && *up > 1; up = parent_of(*up)) {
      if (*up == ancestor) return std::stoi(number);
    }
  }
  return std::nullopt;
}

// The shipped file started in the clean root with `home` and the mask `mask`, its output kept.
class ShippedRun {
 public:
  ShippedRun(const fs::path& home, mode_t mask, const std::vector<std::string>& more = {}) {
    process_ =
        std::make_unique<ChildProcess>(Launch{.argv = in_clean_root(home, {SHIPPED_IN_ROOT}, more),
                                              .umask = mask,
                                              .output = work_.path() / "stdout",
                                              .errors = work_.path() / "stderr"});
  }
  ChildProcess& process() { return *process_; }
  std::string output() const { return read_file(work_.path() / "stdout"); }
  std::string report() const {
    return "output:\n" + output() + "errors:\n" + read_file(work_.path() / "stderr");
  }
  // The installer's own process, once the stub has started it.
  std::optional<pid_t> installer() { return descendant_named(process_->pid(), INSTALLER_NAME); }

  // Waits for the installer's visible window titled `title`; none when it did not appear.
  std::optional<WindowId> window(const std::string& title, std::chrono::milliseconds timeout) {
    for (auto waited = 0ms; waited < timeout && process_->running(); waited += POLL) {
      if (const auto pid = installer()) {
        for (const WindowId window : visible_windows(*pid)) {
          if (window_name(window) == title) return window;
        }
      }
      std::this_thread::sleep_for(POLL);
    }
    return std::nullopt;
  }

  // Dismisses the completion box, then presses Space on "Exit" until the run ends; its status.
  std::optional<int> finish(WindowId window, WindowId box) {
    const auto pid = installer();
    press_key(box, "Return");
    EXPECT_TRUE(pid && wait_until_hidden(*pid, box, BOX_GONE_TIMEOUT));
    for (int tries = 0; tries < EXIT_TRIES && process_->running(); ++tries) {
      press_key(window, "space");
      if (auto status = process_->wait_for_exit(EXIT_INTERVAL)) return status;
    }
    return process_->wait_for_exit(EXIT_INTERVAL);
  }

 private:
  ScratchFolder work_;
  std::unique_ptr<ChildProcess> process_;
};

// The shipped file's temporary folders still in the root.
std::vector<std::string> leftovers() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(in_root("/tmp"))) {
    const std::string name = entry.path().filename();
    if (name.starts_with(TEMPORARY_PREFIX)) found.push_back(name);
  }
  return found;
}

// A copy of the unpacked bundle in the root at BUNDLE_IN_ROOT, as the shipped file unpacks it.
void copy_bundle_into_root() {
  fs::remove_all(in_root(BUNDLE_IN_ROOT));
  fs::copy(BUNDLE, in_root(BUNDLE_IN_ROOT), fs::copy_options::recursive);
}

// `text` with the random part of each temporary folder's name replaced by XXXXXX.
std::string without_random_names(const std::string& text) {
  static const std::regex random_name(std::string(TEMPORARY_PREFIX) + "[A-Za-z0-9]{6}");
  return std::regex_replace(text, random_name, std::string(TEMPORARY_PREFIX) + "XXXXXX");
}

class Shipped : public testing::Test {
 protected:
  fs::path home_in_root() const { return HOME_IN_ROOT; }
  fs::path folder_in_root() const { return installation_folder(home_in_root()); }
  fs::path folder() const { return installation_folder(home_.path()); }
  fs::path entry() const { return menu_entry_path(home_.path()); }

  // Starts the shipped file, presses Install and, when the box says it completed, Exit.
  // Pictures of the window, drawn with the bundle's libraries and the host's fonts, are kept.
  std::optional<int> install(ShippedRun& run) {
    const auto window = run.window(WINDOW_TITLE, SHIPPED_WINDOW_TIMEOUT);
    if (!window) return std::nullopt;
    std::this_thread::sleep_for(PAINT_SETTLE);
    screenshot(*window, artefact("1-ready"));
    press_key(*window, "space");
    const auto box = run.window(BOX_TITLE, RUN_TIMEOUT);
    if (!box) return run.process().wait_for_exit(RUN_TIMEOUT);
    std::this_thread::sleep_for(PAINT_SETTLE);
    screenshot(*window, artefact("2-completed"));
    return run.finish(*window, *box);
  }

  Home home_;
};

// The whole life of an installation on a clean desktop: installed from the shipped file with the
// roots at Debian's place, every file and bit, the menu entry; then removed by the uninstaller
// it copied, run in the same root.
TEST_F(Shipped, InstallsAndUninstallsOnACleanDesktop) {
  use_trust_store(DEBIAN_STORE);
  ShippedRun run(home_.path(), NARROW_MASK);
  EXPECT_EQ(install(run), EXIT_COMPLETED) << run.report();

  EXPECT_EQ(
      without_random_names(run.output()),
      MEMBER_LINE +
          std::string("Ruta al archivo empaquetado: /tmp/tavena-installer-XXXXXX/uninstaller\n") +
          "Tavena " + folder_in_root().string() +
          " (stable) downloaded successfully.\n"
          "Access shortcut created successfully.\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(tree(home_.path()),
            (std::vector<std::string>{
                ".local/", ".local/share/", ".local/share/applications/",
                ".local/share/applications/Tavena-stable.desktop", "Marlun/",
                "Marlun/tavena-stable/", "Marlun/tavena-stable/notes.txt",
                "Marlun/tavena-stable/plugins/", "Marlun/tavena-stable/plugins/spelling/",
                "Marlun/tavena-stable/plugins/spelling/words.txt",
                "Marlun/tavena-stable/tavena-linux_x64", "Marlun/tavena-stable/tavena.svg",
                "Marlun/tavena-stable/uninstaller", "Marlun/tavena-stable/updater"}));
  const std::string program = (folder_in_root() / "tavena-linux_x64").string();
  const std::map<fs::path, std::pair<std::string, mode_t>> files = {
      {folder() / "tavena-linux_x64", {package_members()[0].contents, RUNNABLE}},
      {folder() / "tavena.svg", {package_members()[1].contents, MASKED_FILE}},
      {folder() / "updater", {package_members()[3].contents, MASKED_FILE}},
      {folder() / "plugins/spelling/words.txt", {package_members()[4].contents, MASKED_FILE}},
      {folder() / "notes.txt", {package_members()[5].contents, MASKED_FILE}},
      {folder() / "uninstaller",
       {read_file(BUNDLE / "uninstaller"), permission_bits(BUNDLE / "uninstaller")}},
      {entry(),
       {"\n[Desktop Entry]\nName=Tavena-stable\nComment=Tavena App\nExec=\"" + program +
            "\"\nIcon=" + (folder_in_root() / "tavena.svg").string() +
            "\nTerminal=false\nType=Application\n    ",
        ENTRY_BITS}},
  };
  for (const auto& [path, expected] : files) {
    EXPECT_EQ(read_file(path), expected.first) << path;
    EXPECT_EQ(permission_bits(path), expected.second) << path;
  }
  for (const fs::path& made :
       {home_.path() / "Marlun", folder(), folder() / "plugins", folder() / "plugins/spelling"}) {
    EXPECT_EQ(permission_bits(made), MASKED_FOLDER) << made;
  }

  const ToolResult removed = run_tool(
      in_clean_root(home_.path(), {(folder_in_root() / "uninstaller").string()}), TOOL_TIMEOUT);
  EXPECT_EQ(removed.status, 0) << removed.errors;
  EXPECT_EQ(
      removed.output,
      "Removed " + (home_in_root() / ".local/share/applications/Tavena-stable.desktop").string() +
          "\nRemoved " + folder_in_root().string() + "\nTavena (stable) has been uninstalled.\n");
  EXPECT_EQ(tree(home_.path()),
            (std::vector<std::string>{".local/", ".local/share/", ".local/share/applications/",
                                      "Marlun/"}));
}

// On a Wayland desktop without any X server, at scales 1 and 2: the window is 500 x 350 logical
// pixels drawn at the screen's own resolution, the installation completes from the keyboard and
// the uninstaller it copied removes it again.
TEST_F(Shipped, InstallsAndUninstallsWithOnlyAWaylandDisplay) {
  use_trust_store(DEBIAN_STORE);
  for (const int scale : {1, 2}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    compositor->set_scale(scale);
    const Home home;
    ShippedRun run(home.path(), NARROW_MASK, wayland_alone());
    const auto running = [&] { return run.process().running(); };
    std::optional<View> window;
    for (auto waited = 0ms; !window && waited < SHIPPED_WINDOW_TIMEOUT && running();
         waited += POLL) {
      if (const auto pid = run.installer()) {
        window = compositor->wait_for_view(*pid, WINDOW_TITLE, 0ms, running);
      }
      if (!window) std::this_thread::sleep_for(POLL);
    }
    ASSERT_TRUE(window) << run.report();
    EXPECT_EQ(std::make_pair(window->area.width, window->area.height), WINDOW_SIZE);
    std::this_thread::sleep_for(PAINT_SETTLE);
    const fs::path picture = artefact("wayland-at-scale-" + std::to_string(scale));
    compositor->screenshot(*window, picture);
    EXPECT_EQ(png_size(picture),
              std::make_pair(WINDOW_SIZE.first * scale, WINDOW_SIZE.second * scale));

    compositor->press_key(*window, "space");
    const auto box = compositor->wait_for_view(window->pid, BOX_TITLE, RUN_TIMEOUT, running);
    ASSERT_TRUE(box) << run.report();
    compositor->press_key(*box, "Return");
    EXPECT_TRUE(compositor->wait_until_gone(*box, BOX_GONE_TIMEOUT));
    std::optional<int> status;
    for (int tries = 0; !status && tries < EXIT_TRIES; ++tries) {
      compositor->press_key(*window, "space");
      status = run.process().wait_for_exit(EXIT_INTERVAL);
    }
    EXPECT_EQ(status, EXIT_COMPLETED) << run.report();
    EXPECT_EQ(
        without_random_names(run.output()),
        MEMBER_LINE +
            std::string("Ruta al archivo empaquetado: /tmp/tavena-installer-XXXXXX/uninstaller\n") +
            "Tavena " + folder_in_root().string() +
            " (stable) downloaded successfully.\n"
            "Access shortcut created successfully.\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    const ToolResult removed = run_tool(
        in_clean_root(home.path(), {(folder_in_root() / "uninstaller").string()}), TOOL_TIMEOUT);
    EXPECT_EQ(removed.status, 0) << removed.errors;
    EXPECT_EQ(tree(home.path()),
              (std::vector<std::string>{".local/", ".local/share/", ".local/share/applications/",
                                        "Marlun/"}));
  }
  compositor->set_scale(UNSCALED);
}

// As a screen reader user meets the shipped file, through the accessibility bus (AT-SPI) of a
// session of its own, whose sockets the clean root shares: the label, the bar and the button have
// names, and pressing Install, then OK and Exit, through the bus installs and ends with status 0.
TEST_F(Shipped, InstallsThroughTheAccessibilityBus) {
  use_trust_store(DEBIAN_STORE);
  const ScratchFolder work;
  const fs::path runtime = work.path() / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path report = work.path() / "widgets";
  // The buses' sockets are known only once the session has started: the session bus's and the
  // accessibility bus's (in XDG_RUNTIME_DIR) are bound into the root then.
  const std::string share_the_buses = R"(
    report=$1; shift
    bus=${DBUS_SESSION_BUS_ADDRESS#unix:path=}; bus=${bus%%,*}
    for argument; do
      shift
      if [ "$argument" = -- ]; then
        set -- "$@" --bind "$bus" "$bus" --bind "$XDG_RUNTIME_DIR" "$XDG_RUNTIME_DIR" \
          --setenv DBUS_SESSION_BUS_ADDRESS "$DBUS_SESSION_BUS_ADDRESS" \
          --setenv QT_LINUX_ACCESSIBILITY_ALWAYS_ON 1
      fi
      set -- "$@" "$argument"
    done
    exec /usr/bin/python3 "$0" "$report" "$@" 3>&1 >&2)";
  std::vector<std::string> argv = {"env",
                                   "XDG_RUNTIME_DIR=" + runtime.string(),
                                   "dbus-run-session",
                                   "--",
                                   "sh",
                                   "-c",
                                   share_the_buses,
                                   SOURCE_DIR "/tests/whole/install_through_atspi.py",
                                   report.string()};
  const std::vector<std::string> shipped = in_clean_root(home_.path(), {SHIPPED_IN_ROOT});
  argv.insert(argv.end(), shipped.begin(), shipped.end());
  const ToolResult run = run_tool(argv, RUN_TIMEOUT);
  EXPECT_EQ(run.status, EXIT_COMPLETED) << run.errors;
  EXPECT_EQ(read_file(report),
            "label: Welcome to installer for Tavena\n"
            "progress bar: Installation progress\n"
            "push button: Install\n");
  EXPECT_NE(run.output.find(" (stable) downloaded successfully.\n"), std::string::npos)
      << run.output;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The roots where other distributions keep them, with Debian's place empty, serve as well.
TEST_F(Shipped, TrustsTheRootsWhereOtherDistributionsKeepThem) {
  for (const std::string& store : OTHER_STORES) {
    SCOPED_TRACE(store);
    use_trust_store(store);
    const Home home;
    ShippedRun run(home.path(), NARROW_MASK);
    EXPECT_EQ(install(run), EXIT_COMPLETED) << run.report();
    EXPECT_NE(run.output().find(" (stable) downloaded successfully.\n"), std::string::npos)
        << run.report();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// The shipped libcurl speaks HTTP/2: the reference server, which offers it, answers the package
// and its signature over it.
TEST_F(Shipped, FetchesOverHttp2WhereTheServerOffersIt) {
  use_trust_store(DEBIAN_STORE);
  ShippedRun run(home_.path(), NARROW_MASK);
  ASSERT_EQ(install(run), EXIT_COMPLETED) << run.report();
  std::istringstream log(reference_server->access_log());
  std::string last;
  for (std::string line; std::getline(log, line);) last = line;
  EXPECT_NE(last.find(" HTTP/2.0\" 200 "), std::string::npos) << last;
}

// With no roots anywhere the download fails plainly, at its first request, the signature's: never
// a transfer left unverified.
TEST_F(Shipped, FailsWithStatusOneWithoutAnyTrustedRoots) {
  use_trust_store(std::nullopt);
  ShippedRun run(home_.path(), NARROW_MASK);
  EXPECT_EQ(install(run), EXIT_DOWNLOAD_FAILED) << run.report();
  EXPECT_EQ(
      run.output(),
      "Failed to download the Tavena version. Error: can't download https://localhost:" +
          std::to_string(TAVENA_TEST_PORT) +
          "/installer.minisig?mode=dk&op_system=linux: can't find the system's trusted roots: no "
          "CA "
          "bundle under /etc/ssl or /etc/pki, and SSL_CERT_FILE and SSL_CERT_DIR are unset\n");
  EXPECT_EQ(tree(home_.path()),
            (std::vector<std::string>{".local/", ".local/share/", ".local/share/applications/"}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  use_trust_store(DEBIAN_STORE);
}

// Killed, the installer leaves no temporary folder; and a termination sent to the shipped file
// reaches the installer, which ends with it.
TEST_F(Shipped, LeavesNoTemporaryFolderWhenKilled) {
  use_trust_store(DEBIAN_STORE);
  struct Case {
    bool installer;  // else the shipped file's own process
    int signal;
  };
  for (const Case& killed : {Case{true, SIGKILL}, Case{false, SIGTERM}}) {
    SCOPED_TRACE(killed.installer ? "installer" : "shipped file");
    ShippedRun run(home_.path(), NARROW_MASK);
    ASSERT_TRUE(run.window(WINDOW_TITLE, SHIPPED_WINDOW_TIMEOUT)) << run.report();
    const auto installer = run.installer();
    ASSERT_TRUE(installer);
    const auto stub = parent_of(*installer);
    ASSERT_TRUE(stub);
    kill(killed.installer ? *installer : *stub, killed.signal);
    EXPECT_EQ(run.process().wait_for_exit(RUN_TIMEOUT), 128 + killed.signal) << run.report();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// The versions of `prefix` (GLIBC_, GLIBCXX_) among the symbols `elf` takes from shared libraries.
std::set<std::string> versions_asked(const fs::path& elf, const std::string& prefix) {
  const std::string symbols = run_tool_or_throw({"objdump", "-T", elf.string()}, TOOL_TIMEOUT);
  const std::regex versioned("\\(" + prefix + "([0-9.]+)\\)");
  std::set<std::string> versions;
  for (auto found = std::sregex_iterator(symbols.begin(), symbols.end(), versioned);
       found != std::sregex_iterator(); ++found) {
    versions.insert((*found)[1]);
  }
  return versions;
}

// The minor number of a "2.N" or "2.N.M" glibc version.
int glibc_minor(const std::string& version) { return std::stoi(version.substr(2)); }

// The shipped programs find all they need in the clean root; they carry their C++ runtime and
// every library but those a desktop has; the uninstaller needs the C library alone; and neither
// they nor the stub that starts them ask for a C library newer than Debian 11's.
TEST_F(Shipped, EveryShippedProgramFindsItsLibrariesOnACleanDesktop) {
  copy_bundle_into_root();
  std::ifstream host_list(HOST_LIBRARIES);
  std::vector<std::string> patterns;
  for (std::string line; std::getline(host_list, line);) {
    if (!line.empty() && line[0] != '#') patterns.push_back(line.substr(0, line.find(' ')));
  }
  ASSERT_FALSE(patterns.empty());
  for (const char* program : {"installer", "uninstaller"}) {
    SCOPED_TRACE(program);
    const std::string inside = std::string(BUNDLE_IN_ROOT) + "/" + program;
    const ToolResult listed = run_tool(in_clean_root(home_.path(), {"ldd", inside}), TOOL_TIMEOUT);
    EXPECT_EQ(listed.status, 0) << listed.errors;
    EXPECT_EQ(listed.output.find("not found"), std::string::npos) << listed.output;
    const std::string dynamic =
        run_tool_or_throw({"readelf", "-d", (BUNDLE / program).string()}, TOOL_TIMEOUT);
    const std::regex needed_entry(R"(\(NEEDED\)[^\[]*\[([^\]]+)\])");
    for (auto found = std::sregex_iterator(dynamic.begin(), dynamic.end(), needed_entry);
         found != std::sregex_iterator(); ++found) {
      const std::string name = (*found)[1];
      EXPECT_TRUE(std::any_of(patterns.begin(), patterns.end(),
                              [&](const std::string& pattern) {
                                return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
                              }))
          << name << " is not one a desktop has";
      if (std::string(program) == "uninstaller") {
        EXPECT_TRUE(C_LIBRARY.contains(name)) << name;
      }
    }
  }
  for (const fs::path& elf :
       {BUNDLE / "installer", BUNDLE / "uninstaller", fs::path(SHIPPED_UNDER_TEST)}) {
    SCOPED_TRACE(elf);
    const std::set<std::string> glibc = versions_asked(elf, "GLIBC_");
    EXPECT_FALSE(glibc.empty());
    for (const std::string& version : glibc) {
      EXPECT_LE(glibc_minor(version), glibc_minor(GLIBC_FLOOR)) << version;
    }
    EXPECT_EQ(versions_asked(elf, "GLIBCXX_"), std::set<std::string>{});
    EXPECT_EQ(versions_asked(elf, "CXXABI_"), std::set<std::string>{});
  }
  fs::remove_all(in_root(BUNDLE_IN_ROOT));
}

// What readelf says of an ELF file: its header, program headers, dynamic section and dynamic
// symbols, one after another.
std::string elf_report(const fs::path& elf) {
  return run_tool_or_throw({"readelf", "-W", "--file-header", "--program-headers", "--dynamic",
                            "--dyn-syms", elf.string()},
                           TOOL_TIMEOUT);
}

// A property of Debian's hardening set (dpkg-buildflags, hardening=+all) as the linked program
// shows it, and the shipped programs that must show it.
struct HardeningMark {
  std::string property;
  std::regex shown_by;
  std::vector<std::string> programs;
};

const std::vector<std::string> BOTH_PROGRAMS = {"installer", "uninstaller"};

// The marks of the hardening set in the shipped programs. Fortified calls show only where the
// compiler knows a buffer's size: the uninstaller's own code has no such call, and its C++ runtime
// is the host compiler's, built unfortified. Control-flow protection is compiled in
// (-fcf-protection) but has no mark to look for: the linker notes it only when every object linked
// carries it, and the build root's C library start files and unwinder (glibc 2.31, GCC 10) and its
// static X libraries, like Debian 12's own start files, carry none.
const std::vector<HardeningMark>& hardening_marks() {
  static const std::vector<HardeningMark> marks = {
      {"position-independent executable (ELF type DYN)", std::regex(R"(Type:\s+DYN\b)"),
       BOTH_PROGRAMS},
      {"immediate binding (BIND_NOW)", std::regex(R"(\(FLAGS\).*\bBIND_NOW\b)"), BOTH_PROGRAMS},
      {"read-only relocations (GNU_RELRO)", std::regex(R"(\bGNU_RELRO\s)"), BOTH_PROGRAMS},
      {"non-executable stack (GNU_STACK RW)", std::regex(R"(\bGNU_STACK(\s+\S+){5}\s+RW\s)"),
       BOTH_PROGRAMS},
      {"stack protector (__stack_chk_fail)", std::regex(R"(\b__stack_chk_fail\b)"), BOTH_PROGRAMS},
      // glibc names a checked call __<name>_chk, and a checked open __open_2 or __openat_2.
      {"fortified functions (__*_chk, __open*_2)",
       std::regex(R"(\b__\w+_chk\b|\b__open(at)?(64)?_2\b)"),
       {"installer"}},
  };
  return marks;
}

// Each shipped program carries Debian's hardening set; a program lacking part of it names each
// part it lacks.
TEST_F(Shipped, EveryShippedProgramCarriesDebiansHardening) {
  for (const std::string& program : BOTH_PROGRAMS) {
    SCOPED_TRACE(program);
    const std::string report = elf_report(BUNDLE / program);
    std::vector<std::string> missing;
    for (const HardeningMark& mark : hardening_marks()) {
      if (std::find(mark.programs.begin(), mark.programs.end(), program) == mark.programs.end()) {
        continue;
      }
      if (!std::regex_search(report, mark.shown_by)) missing.push_back(mark.property);
    }
    EXPECT_EQ(missing, std::vector<std::string>{});
  }
}

// When Qt cannot open its window, the one line says what is missing; and a platform plugin named
// through the environment is never loaded in place of the one built in.
TEST_F(Shipped, SaysWhatFailedWhenTheWindowCannotOpen) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> environment;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{{"DISPLAY", ":4077"}},
       "installer: can't open the window: no display could be reached (DISPLAY=:4077)\n"},
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}},
       "installer: can't open the window: no display could be reached (DISPLAY=, "
       "WAYLAND_DISPLAY=wayland-0)\n"},
  };
  copy_bundle_into_root();
  for (const Case& broken : cases) {
    SCOPED_TRACE(broken.line);
    std::vector<std::string> environment;
    for (const auto& [name, value] : broken.environment) {
      environment.insert(environment.end(), {"--setenv", name, value});
    }
    const ToolResult run = run_tool(
        in_clean_root(home_.path(), {std::string(BUNDLE_IN_ROOT) + "/installer"}, environment),
        TOOL_TIMEOUT);
    EXPECT_EQ(run.status, EXIT_NO_DISPLAY);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, broken.line);
  }
  fs::remove_all(in_root(BUNDLE_IN_ROOT));
}

TEST_F(Shipped, LoadsNoPlatformPluginFromTheEnvironment) {
  use_trust_store(DEBIAN_STORE);
  const ScratchFolder marks;
  const std::string plugins = FOREIGN_PLUGINS_IN_ROOT;
  ShippedRun run(
      home_.path(), NARROW_MASK,
      {"--ro-bind", FOREIGN_PLUGINS, plugins, "--bind", marks.path().string(), "/opt/marks",
       "--setenv", "QT_PLUGIN_PATH", plugins, "--setenv", "QT_QPA_PLATFORM_PLUGIN_PATH",
       plugins + "/platforms", "--setenv", "FOREIGN_PLUGIN_MARK", "/opt/marks/loaded"});
  EXPECT_TRUE(run.window(WINDOW_TITLE, SHIPPED_WINDOW_TIMEOUT)) << run.report();
  EXPECT_FALSE(fs::exists(marks.path() / "loaded"));
  const auto installer = run.installer();
  ASSERT_TRUE(installer);
  kill(*installer, SIGTERM);
  EXPECT_TRUE(run.process().wait_for_exit(RUN_TIMEOUT)) << run.report();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new ShippedDesktop);  // gtest owns it
  return RUN_ALL_TESTS();
}

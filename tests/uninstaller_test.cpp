// The companion uninstaller, run as the user would run it: from an installation folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "steps/base/settings.h"
#include "steps/download.h"
#include "support/console_capture.h"
#include "support/https_server.h"
#include "support/layout_paths.h"
#include "support/raw_zip.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

struct Ran {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs `program` with no arguments, HOME set as the scratch home has it, and collects its output.
Ran run(const fs::path& program) {
  Ran ran;
  std::FILE* pipe = popen(("'" + program.string() + "' 2>&1").c_str(), "r");
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    ran.output.append(chunk, got);
  const int status = pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

fs::path companion() { return fs::canonical("/proc/self/exe").parent_path() / "uninstaller"; }

void place_companion(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(companion(), folder / "uninstaller", fs::copy_options::overwrite_existing);
}

// Moves this test's process into a mount namespace of its own whose mounts stay private: what the
// test mounts is never seen outside the process and vanishes with it. Needs the right to mount.
void enter_private_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::runtime_error(std::string("can't make a private mount namespace: ") +
                             std::strerror(errno));
  }
}

// A mount made for a test, detached when the object goes, before the scratch home is removed.
class ScopedMount {
 public:
  ScopedMount(const char* source, const fs::path& target, const char* type, unsigned long flags)
      : target_(target) {
    if (mount(source, target.c_str(), type, flags, nullptr) != 0) {
      throw std::runtime_error("can't mount on " + target.string() + ": " + std::strerror(errno));
    }
  }
  ~ScopedMount() { umount2(target_.c_str(), MNT_DETACH); }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

 private:
  fs::path target_;
};

}  // namespace

TEST(Uninstaller, RemovesAnInstallationMadeByTheDownloadStep) {
  ScratchHome home;
  ScratchFolder scratch;
  const TestPki pki = make_test_pki(scratch.path());
  HttpsServer server(pki);
  // With links, as an application's folder holds them: they go, and so does what they point at.
  const std::string zip = make_raw_zip({
      RawMember("tavena-linux_x64", "x"),
      RawMember("tavena.svg", "<svg/>"),
      RawMember("plugins/updater", "u"),
      RawMember("lib/libfoo.so.1", "the library"),
      RawMember("lib/libfoo.so", "libfoo.so.1").with_mode(SYMLINK_MODE),
      RawMember("current", "lib").with_mode(SYMLINK_MODE),
  });
  server.server().Get("/installer", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(zip, "application/zip");
  });
  server.start();
  URL_CURRENT = server.base_url();
  CA_CURRENT = read_file(pki.ca_cert);
  const ConsoleCapture console;  // the step's lines are not what is tested here
  auto folder = download_tavena_version("stable", "dk", "linux");
  ASSERT_TRUE(folder) << folder.error().error;
  ASSERT_TRUE(fs::is_symlink(fs::path(*folder) / "current"));
  const fs::path entry = menu_entry_path(home.path());
  write_file(entry, "entry");
  write_file(home.path() / "Marlun/tavena-other/keep", "another installation");

  const Ran ran = run(fs::path(*folder) / "uninstaller");
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.output, "Removed " + entry.string() + "\nRemoved " + *folder +
                            "\nTavena (stable) has been uninstalled.\n");
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(tree(home.path() / "Marlun"),
            (std::vector<std::string>{"tavena-other/", "tavena-other/keep"}));
}

TEST(Uninstaller, RefusesToRemoveAnythingOutsideAnInstallationFolder) {
  for (const char* where : {"elsewhere/tavena-stable", "Marlun/not-tavena", "Marlun/tavena-",
                            "Marlun/sub/tavena-stable", "Marlun/tavena-.hidden",
                            "Marlun/tavena-st@ble", "Marlun/tavena-stäble"}) {
    ScratchHome home;
    const fs::path folder = home.path() / where;
    place_companion(folder);
    write_file(folder / "data", "keep");
    write_file(menu_entry_path(home.path()), "entry");
    const std::vector<std::string> before = tree(home.path());

    const Ran ran = run(folder / "uninstaller");
    EXPECT_EQ(ran.status, 2) << where;
    EXPECT_EQ(ran.output, "uninstaller: refusing to remove anything: " + folder.string() +
                              " is not an installation folder " + home.path().string() +
                              "/Marlun/tavena-<name>\n")
        << where;
    EXPECT_EQ(tree(home.path()), before) << where;
  }
}

// What lies below the installation folder on another mount stays whole, and so do the folders that
// hold it; everything else goes. A bind mount of the folder's own file system has the folder's
// device number, so only the mount itself tells it apart. Links are removed, never followed.
TEST(Uninstaller, LeavesFileSystemsMountedBelowTheFolderWhole) {
  enter_private_mount_namespace();
  struct Mounted {
    const char* what;
    const char* type;  // nullptr: a bind mount from the scratch home's own file system
    const char* mount_point;
    const char* reason;
    std::vector<std::string> left;
  };
  const std::vector<Mounted> cases = {
      {"a folder of the same file system",
       nullptr,
       "data/shared",
       "another file system is mounted there",
       {"data/", "data/shared/", "data/shared/photos/", "data/shared/photos/1.jpg"}},
      {"a tmpfs",
       "tmpfs",
       "data/shared",
       "another file system is mounted there",
       {"data/", "data/shared/", "data/shared/photos/", "data/shared/photos/1.jpg"}},
      {"a file",
       nullptr,
       "data/shared.jpg",
       "Device or resource busy",
       {"data/", "data/shared.jpg"}},
  };
  for (const Mounted& mounted : cases) {
    ScratchHome home;
    const fs::path folder = installation_folder(home.path());
    const fs::path entry = menu_entry_path(home.path());
    place_companion(folder);
    write_file(entry, "entry");
    write_file(folder / "lib/libx.so", "x");
    write_file(folder / "data/cache/old", "old");
    write_file(home.path() / "own-plugins/updater", "the user's own");
    fs::create_directory_symlink(home.path() / "own-plugins", folder / "plugins");
    const fs::path mount_point = folder / mounted.mount_point;
    const bool file = std::string(mounted.mount_point).ends_with(".jpg");
    const fs::path source = home.path() / (file ? "photo.jpg" : "shared");
    const fs::path photo = file ? source : source / "photos/1.jpg";
    write_file(photo, "photo");
    if (file) {
      write_file(mount_point, "");
    } else {
      fs::create_directories(mount_point);
    }
    const ScopedMount mount(mounted.type != nullptr ? "tavena-test" : source.c_str(), mount_point,
                            mounted.type, mounted.type != nullptr ? 0 : MS_BIND);
    if (mounted.type != nullptr) write_file(mount_point / "photos/1.jpg", "photo");

    const Ran ran = run(folder / "uninstaller");
    EXPECT_EQ(ran.status, 1) << mounted.what;
    EXPECT_EQ(ran.output, "Removed " + entry.string() + "\nuninstaller: can't remove " +
                              mount_point.string() + ": " + mounted.reason + "\n")
        << mounted.what;
    EXPECT_EQ(tree(folder), mounted.left) << mounted.what;
    EXPECT_EQ(read_file(file ? mount_point : mount_point / "photos/1.jpg"), "photo")
        << mounted.what;
    EXPECT_EQ(read_file(photo), "photo") << mounted.what;
    EXPECT_EQ(read_file(home.path() / "own-plugins/updater"), "the user's own") << mounted.what;
  }
}

// Only a file or a symlink is taken for the menu entry; a folder in its place is the user's own.
// The installation folder goes either way.
TEST(Uninstaller, RemovesOnlyAFileOrASymlinkAsTheMenuEntry) {
  struct Entry {
    const char* what;
    std::function<void(const fs::path& entry, const fs::path& home)> make;
    bool removed;
  };
  const std::vector<Entry> cases = {
      {"a symlink",
       [](const fs::path& entry, const fs::path& home) {
         write_file(home / "own/keep", "the user's own");
         fs::create_directory_symlink(home / "own", entry);
       },
       true},
      {"a folder",
       [](const fs::path& entry, const fs::path&) { write_file(entry / "keep", "the user's own"); },
       false},
  };
  for (const Entry& kind : cases) {
    ScratchHome home;
    const fs::path folder = installation_folder(home.path());
    const fs::path entry = menu_entry_path(home.path());
    place_companion(folder);
    kind.make(entry, home.path());
    const fs::path kept = kind.removed ? home.path() / "own/keep" : entry / "keep";

    const Ran ran = run(folder / "uninstaller");
    EXPECT_EQ(ran.status, kind.removed ? 0 : 1) << kind.what;
    EXPECT_EQ(ran.output, kind.removed
                              ? "Removed " + entry.string() + "\nRemoved " + folder.string() +
                                    "\nTavena (stable) has been uninstalled.\n"
                              : "uninstaller: can't remove " + entry.string() +
                                    ": Is a directory\nRemoved " + folder.string() + "\n")
        << kind.what;
    EXPECT_EQ(fs::exists(fs::symlink_status(entry)), !kind.removed) << kind.what;
    EXPECT_EQ(read_file(kept), "the user's own") << kind.what;
    EXPECT_FALSE(fs::exists(folder)) << kind.what;
  }
}

// The download step and the menu entry on disks that fail them: full, read-only, or holding a
// running copy of the application; and a run killed midway, then run again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "package_site.h"
#include "steps/base/settings.h"
#include "steps/download.h"
#include "steps/menu_entry.h"
#include "steps/unpack/extract.h"
#include "steps/unpack/stream_unpack.h"
#include "steps/unpack/write_budget.h"
#include "support/child_process.h"
#include "support/console_capture.h"
#include "support/raw_zip.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr size_t SMALL_DISK_BYTES = 1 << 20;
constexpr size_t FEW_INODES = 8;
constexpr auto DRIVER_RUN_LIMIT = std::chrono::seconds(30);
constexpr int KILLED_STATUS = 128 + SIGKILL;            // as ChildProcess reports an end by SIGKILL
constexpr size_t LARGE_MEMBER_BYTES = 2 << 20;          // twice the small disk, incompressible
constexpr uint64_t INFLATING_MEMBER_BYTES = 256 << 20;  // zeros: deflated to about 250 KiB
constexpr uint32_t DECLARED_MEMBER_BYTES = 64 << 10;
constexpr uint64_t INTERRUPTED_MEMBER_BYTES = 128 << 20;
constexpr size_t FILE_SIZE_LIMIT_BYTES = 64 << 10;
constexpr size_t COMPARE_CHUNK_BYTES = 1 << 20;
constexpr std::chrono::milliseconds CREATION_WAIT{30000};
constexpr int INFLATING_MEMBERS = 40;
constexpr uint64_t ZEROS_BYTES = 10 << 20;  // each member's, deflated to about 10 KiB
// The free space the check asks for beyond the members' blocks.
constexpr uint64_t CHECK_MARGIN_BYTES = 64 << 10;
constexpr size_t HOME_BELOW_RESERVE_BYTES = 200 << 20;
constexpr size_t HOME_ABOVE_RESERVE_BYTES = 400 << 20;
constexpr size_t TAIL_PIECES = 8;  // the central directory's, each after a wait
constexpr auto TAIL_PIECE_INTERVAL = std::chrono::milliseconds(250);
constexpr auto FREE_SPACE_POLL = std::chrono::milliseconds(5);
constexpr size_t END_RECORD_BYTES = 22;
constexpr size_t END_DIRECTORY_OFFSET_AT = 16;
constexpr const char* OLD_CONTENTS = "from the earlier installation";
constexpr const char* EARLIER_ENTRY = "[Desktop Entry]\nName=Tavena-stable\nType=Application\n";
constexpr const char* SHORTCUT_LINE = "Access shortcut created successfully.\n";

// Where the central directory of the archive `zip` starts, as its end record says.
size_t central_directory_offset(const std::string& zip) {
  const size_t at = zip.size() - END_RECORD_BYTES + END_DIRECTORY_OFFSET_AT;
  uint32_t offset = 0;
  for (size_t byte = 0; byte < sizeof offset; ++byte) {
    offset |= static_cast<uint32_t>(static_cast<unsigned char>(zip[at + byte])) << (8 * byte);
  }
  return offset;
}

std::string incompressible(size_t bytes) {
  std::mt19937 generator(1);
  std::string data(bytes, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

// The standard package with `extra` after its members.
std::string package_with(const RawMember& extra) {
  std::vector<RawMember> members;
  for (const Member& member : package_members()) members.emplace_back(member.name, member.contents);
  members.push_back(extra);
  return make_raw_zip(members);
}

std::string files_line(const std::string& extra) {
  return "Files in the zip: " +
         format_member_list(
             {"tavena-linux_x64", "tavena.svg", "plugins/", "plugins/updater", extra}) +
         "\n";
}

// The lines of a successful download step of the standard package with `extra` after it.
std::string success_lines_with(const std::string& extra, const fs::path& folder) {
  const std::string standard = success_lines(folder);
  return files_line(extra) + standard.substr(standard.find('\n') + 1);
}

// Every path under `root` outside the installation folder, the folders leading to it excepted.
std::vector<std::string> outside_the_installation(const fs::path& root) {
  std::vector<std::string> outside;
  for (const std::string& path : tree(root)) {
    if (path != "Marlun/" && !path.starts_with("Marlun/tavena-stable/")) outside.push_back(path);
  }
  return outside;
}

// Whether the file at `path` holds exactly `count` zero bytes, read piece by piece.
bool holds_zeros(const fs::path& path, uint64_t count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chunk(COMPARE_CHUNK_BYTES);
  uint64_t seen = 0;
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    const auto got = static_cast<size_t>(in.gcount());
    if (std::any_of(chunk.begin(), chunk.begin() + static_cast<long>(got),
                    [](char c) { return c != 0; })) {
      return false;
    }
    seen += got;
  }
  return seen == count;
}

// Bounds the size of the files this process writes, for the object's lifetime: a write past the
// bound fails with EFBIG instead of raising a signal.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &earlier_);
    earlier_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit bound{bytes, earlier_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &bound);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &earlier_);
    std::signal(SIGXFSZ, earlier_handler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit earlier_{};
  void (*earlier_handler_)(int) = SIG_DFL;
};

std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& path : tree(folder)) {
    if (path.ends_with(".tavena-part")) found.push_back(path);
  }
  return found;
}

// A running program at `path`: a copy of sleep, killed when the object goes.
std::unique_ptr<ChildProcess> running_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  return std::make_unique<ChildProcess>(Launch{.argv = {path.string(), "60"}});
}

// The download driver run with `arguments`, its output and errors in the file `output`.
std::unique_ptr<ChildProcess> start_driver(const fs::path& output,
                                           const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {download_driver()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<ChildProcess>(Launch{.argv = argv, .output = output});
}

class DiskFaults : public testing::Test {
 protected:
  DiskFaults() { site_.start(); }

  PackageSite site_;
};

}  // namespace

// On a disk too small for the package, or closed for writing, or with a member that inflates past
// the size it declares, the step fails with the reason; the earlier installation's files stay
// whole and no temporary stays behind. A package that does not fit is refused before anything
// is written.
TEST_F(DiskFaults, FullOrReadOnlyDiskFailsCleanlyAndKeepsTheOldFiles) {
  struct Case {
    std::string what;
    RawMember extra;
    bool read_only;
    std::string failing;  // the file that fails and stays whole; empty: the disk stays untouched
    std::string error;  // <folder>: the installation folder, <free>: its free bytes, <inodes>: its
                        // free inodes
    size_t inodes = 0;  // the file system's, when it is to have few
  };
  const std::vector<Case> cases = {
      // The members in whole 4 KiB blocks, 1 KiB a file beyond them, the plugins folder's block
      // and a 64 KiB margin.
      {"package larger than the free space",
       RawMember("big.bin", incompressible(LARGE_MEMBER_BYTES)), false, "",
       "can't unpack the package into <folder>: it needs 2183168 bytes and <free> are free"},
      {"member that inflates far beyond its declared size",
       RawMember("big.bin")
           .with_trailing_zeros(INFLATING_MEMBER_BYTES)
           .with_declared_size(DECLARED_MEMBER_BYTES),
       false, "big.bin",
       "can't read member big.bin: it holds more than the 65536 bytes it declares"},
      {"read-only installation folder", RawMember("big.bin", "new"), true, "tavena-linux_x64",
       "can't write <folder>/tavena-linux_x64: Read-only file system"},
      // Four files and the plugins folder, on a disk with bytes to spare but three inodes left
      // once the home, its folders and the two earlier files have theirs.
      {"package of more files than the disk has inodes", RawMember("big.bin", "new"), false, "",
       "can't unpack the package into <folder>: it needs 5 inodes and <inodes> are free",
       FEW_INODES},
  };
  for (const Case& c : cases) {
    SmallDisk disk(SMALL_DISK_BYTES, c.inodes != 0 ? std::optional(c.inodes) : std::nullopt);
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    const ScopedEnv home("HOME", disk.path().string());
    const fs::path folder = installation_folder(disk.path());
    write_file(folder / "tavena-linux_x64", OLD_CONTENTS);
    write_file(folder / "big.bin", OLD_CONTENTS);
    if (c.read_only) disk.make_read_only();
    site_.answer_package(package_with(c.extra));
    const std::vector<std::string> before = tree(disk.path());
    const uint64_t free_at_start = free_bytes(disk.path());
    const uint64_t inodes_at_start = free_inodes(disk.path());

    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_FALSE(outcome) << c.what;
    // A reader working ahead may have made a file for a member and not counted it yet when the
    // room is checked: the check then counts its inode as taken, never as free.
    std::set<std::string> errors;
    for (size_t uncounted = 0; uncounted <= Speculation::SPECULATIVE_READERS; ++uncounted) {
      std::string error = c.error;
      for (const auto& [mark, value] :
           {std::pair<std::string, std::string>{"<folder>", folder.string()},
            {"<free>", std::to_string(free_at_start)},
            {"<inodes>",
             std::to_string(inodes_at_start - std::min<uint64_t>(uncounted, inodes_at_start))}}) {
        if (const size_t at = error.find(mark); at != std::string::npos) {
          error.replace(at, mark.size(), value);
        }
      }
      errors.insert(error);
    }
    EXPECT_TRUE(errors.contains(outcome.error().error)) << outcome.error().error << ": " << c.what;
    EXPECT_EQ(lines, files_line("big.bin")) << c.what;
    if (c.failing.empty()) {
      EXPECT_EQ(tree(disk.path()), before) << c.what;
      EXPECT_EQ(read_file(folder / "tavena-linux_x64"), OLD_CONTENTS) << c.what;
    } else {
      EXPECT_EQ(read_file(folder / c.failing), OLD_CONTENTS) << c.what;
    }
    EXPECT_EQ(read_file(folder / "big.bin"), OLD_CONTENTS) << c.what;
    EXPECT_EQ(temporaries(folder), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(outside_the_installation(disk.path()), std::vector<std::string>{}) << c.what;
  }
}

// A package of 40 members of 10 MiB of deflated zeros, 400 KiB in all, whose central directory
// arrives slowly: the members unpacked ahead of it could fill the home a thousandfold. On a home
// below the reserve of free space nothing is written ahead; on one above it no more than the
// inflation bound allows. The free-space check then refuses the package as before, leaving
// nothing.
TEST_F(DiskFaults, UnpacksAheadWithinTheWriteBudgetWhileThePackageArrives) {
  std::vector<RawMember> members;
  for (int number = 0; number < INFLATING_MEMBERS; ++number) {
    members.push_back(RawMember("m" + std::to_string(number)).with_trailing_zeros(ZEROS_BYTES));
  }
  const std::string package = make_raw_zip(members);
  const size_t tail_start = central_directory_offset(package);
  const size_t tail_piece = (package.size() - tail_start) / TAIL_PIECES + 1;
  site_.answer([&](httplib::Response& response) {
    response.set_content_provider(
        package.size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < tail_start) return sink.write(package.data(), tail_start);
          std::this_thread::sleep_for(TAIL_PIECE_INTERVAL);
          return sink.write(package.data() + offset, std::min(tail_piece, package.size() - offset));
        });
  });
  struct Case {
    std::string what;
    size_t disk_bytes;
    uint64_t written_ahead;  // at most
  };
  const std::vector<Case> cases = {
      {"home below the reserve", HOME_BELOW_RESERVE_BYTES, 0},
      {"home above the reserve", HOME_ABOVE_RESERVE_BYTES,
       std::max(WriteBudget::INFLATION_BOUND * package.size(), WriteBudget::SMALL_START_BYTES)},
  };
  for (const Case& c : cases) {
    SmallDisk disk(c.disk_bytes);
    if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
    const ScopedEnv home("HOME", disk.path().string());
    const uint64_t free_at_start = free_bytes(disk.path());
    std::atomic<bool> running = true;
    uint64_t lowest = free_at_start;
    std::jthread watcher([&] {
      while (running) {
        lowest = std::min(lowest, free_bytes(disk.path()));
        std::this_thread::sleep_for(FREE_SPACE_POLL);
      }
    });
    std::string lines;
    auto outcome = run_download(&lines);
    running = false;
    watcher.join();
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().error,
              "can't unpack the package into " + installation_folder(disk.path()).string() +
                  ": it needs " +
                  std::to_string(INFLATING_MEMBERS * (ZEROS_BYTES + WriteBudget::FILE_COST_BYTES) +
                                 CHECK_MARGIN_BYTES) +
                  " bytes and " + std::to_string(free_at_start) + " are free")
        << c.what;
    EXPECT_GE(lowest + c.written_ahead, free_at_start) << c.what;
    EXPECT_EQ(tree(disk.path()), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(free_bytes(disk.path()), free_at_start) << c.what;
  }
}

// The menu entry's folder missing or closed for writing, or a file-size limit that the entry
// outgrows: the installation stands, the menu entry's failure is one line, and an earlier entry
// stays whole.
TEST_F(DiskFaults, MenuEntryFailureIsReportedAndTheInstallationStands) {
  SmallDisk closed(SMALL_DISK_BYTES);
  if (!closed.mounted()) GTEST_SKIP() << closed.refusal();
  closed.make_read_only();
  struct Case {
    std::string what;
    std::function<void(const fs::path& applications)> arrange;
    bool bounded;  // whether files may not outgrow the failure line while the entry is written
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"applications folder missing", [](const fs::path&) {}, false, "No such file or directory"},
      {"applications folder not writable",
       [&](const fs::path& applications) {
         fs::create_directories(applications.parent_path());
         fs::create_directory_symlink(closed.path(), applications);
       },
       false, "Read-only file system"},
      {"entry outgrowing the file-size limit, over an earlier entry",
       [](const fs::path& applications) {
         write_file(applications / "Tavena-stable.desktop", EARLIER_ENTRY);
       },
       true, "File too large"},
  };
  for (const Case& c : cases) {
    ScratchFolder home;
    const ScopedEnv home_env("HOME", home.path().string());
    const fs::path applications = applications_folder(home.path());
    const fs::path entry = menu_entry_path(home.path());
    c.arrange(applications);
    const std::optional<std::string> earlier =
        fs::exists(entry) ? std::optional(read_file(entry)) : std::nullopt;
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().error;
    const std::string failure_line =
        "Error al ejecutar el script: can't write " + entry.string() + ": " + c.reason + "\n";
    const ConsoleCapture console;
    {
      // The bound lets the failure line through whole, but not the longer entry.
      std::optional<ScopedFileSizeLimit> limit;
      if (c.bounded) {
        ASSERT_GT(desktop_entry_text(PATH_CURRENT, "stable").size(), failure_line.size());
        limit.emplace(failure_line.size());
      }
      shortcut_dk("stable");
    }
    lines += console.output();
    EXPECT_EQ(lines, success_lines(installation_folder(home.path())) + failure_line) << c.what;
    EXPECT_EQ(read_file(installation_folder(home.path()) / "tavena.svg"),
              package_members()[1].contents)
        << c.what;
    if (earlier) {
      EXPECT_EQ(read_file(entry), *earlier) << c.what;
    }
    if (fs::is_directory(applications)) {
      EXPECT_EQ(temporaries(applications), std::vector<std::string>{}) << c.what;
    }
  }
}

// A re-install while the application and its updater run, over an installation that already has
// an updater folder: every file is replaced, the running programs are untouched.
TEST_F(DiskFaults, ReinstallsOverRunningProgramsAndAnUpdaterFolder) {
  ScratchHome home;
  const fs::path folder = installation_folder(home.path());
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string updater;  // where the package's updater ends up
  };
  const std::vector<Case> cases = {
      {"running application and updater", [] {}, "updater"},
      {"updater folder in place", [&] { write_file(folder / "updater/keep", "kept"); },
       "updater/updater"},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder);
    const auto application = running_program(folder / "tavena-linux_x64");
    const auto updater = running_program(folder / "plugins/updater");
    ASSERT_TRUE(application->running() && updater->running()) << c.what;
    c.arrange();
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().error;
    EXPECT_EQ(lines, success_lines(folder)) << c.what;
    EXPECT_EQ(read_file(folder / "tavena-linux_x64"), package_members()[0].contents) << c.what;
    EXPECT_EQ(read_file(folder / c.updater), package_members()[3].contents) << c.what;
    EXPECT_TRUE(application->running() && updater->running()) << c.what;
    EXPECT_EQ(temporaries(folder), std::vector<std::string>{}) << c.what;
  }
  EXPECT_EQ(read_file(folder / "updater/keep"), "kept");
}

// A file-size limit fails the write like a full disk does; the run ends with the failure line
// and status 1.
TEST_F(DiskFaults, FileSizeLimitEndsTheRunWithTheFailureLine) {
  ScratchHome home;
  const fs::path folder = installation_folder(home.path());
  write_file(folder / "big.bin", OLD_CONTENTS);
  site_.answer_package(package_with(RawMember("big.bin", incompressible(LARGE_MEMBER_BYTES))));
  ScratchFolder scratch;
  const auto driver = start_driver(
      scratch.path() / "lines",
      {site_.base_url(), site_.pki().ca_cert.string(), std::to_string(FILE_SIZE_LIMIT_BYTES)});
  EXPECT_EQ(driver->wait_for_exit(DRIVER_RUN_LIMIT), 1);
  EXPECT_EQ(read_file(scratch.path() / "lines"),
            files_line("big.bin") + "Failed to download the Tavena version. Error: can't write " +
                (folder / "big.bin").string() + ": File too large\n");
  EXPECT_EQ(read_file(folder / "big.bin"), OLD_CONTENTS);
  EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
}

// A run killed while it writes a member leaves nothing of that member, not even a temporary; the
// next run completes, and the earlier installation's file was whole at every moment.
TEST_F(DiskFaults, RunKilledMidExtractionThenRunAgainCompletes) {
  ScratchHome home;
  const fs::path folder = installation_folder(home.path());
  write_file(folder / "big.bin", OLD_CONTENTS);
  site_.answer_package(
      package_with(RawMember("big.bin").with_trailing_zeros(INTERRUPTED_MEMBER_BYTES)));
  ScratchFolder scratch;
  const std::vector<std::string> arguments = {site_.base_url(), site_.pki().ca_cert.string()};
  {
    const auto first = start_driver(scratch.path() / "first", arguments);
    // The extraction names each member only once it is whole: a nameless file is one being written.
    ASSERT_TRUE(wait_for_nameless_file(first->pid(), folder, CREATION_WAIT))
        << read_file(scratch.path() / "first");
    ASSERT_EQ(first->stop(SIGKILL, DRIVER_RUN_LIMIT), KILLED_STATUS);
  }
  // The member being written had no name yet: nothing of it stays.
  EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
  EXPECT_EQ(read_file(folder / "big.bin"), OLD_CONTENTS);

  const auto second = start_driver(scratch.path() / "second", arguments);
  EXPECT_EQ(second->wait_for_exit(DRIVER_RUN_LIMIT), 0);
  EXPECT_EQ(read_file(scratch.path() / "second"),
            success_lines_with("big.bin", folder) + SHORTCUT_LINE);
  EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
  EXPECT_TRUE(holds_zeros(folder / "big.bin", INTERRUPTED_MEMBER_BYTES));
  EXPECT_EQ(read_file(folder / "tavena-linux_x64"), package_members()[0].contents);
}

// A home whose path holds a line break would split the console lines and the menu entry that
// name the installation: such a folder is refused before anything is written.
TEST_F(DiskFaults, RefusesAnInstallationFolderWithControlCharacters) {
  ScratchFolder scratch;
  const fs::path home = scratch.path() / "home\nExec=evil\t";
  fs::create_directory(home);
  const ScopedEnv home_env("HOME", home.string());
  std::string lines;
  auto outcome = run_download(&lines);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error, "can't install into " + scratch.path().string() +
                                       "/home\\x0aExec=evil\\x09/Marlun/tavena-stable: its path "
                                       "holds control characters");
  const std::string standard = success_lines(installation_folder(home));
  EXPECT_EQ(lines, standard.substr(0, standard.find('\n') + 1));
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{"home\nExec=evil\t/"});
}

// The installation folder may be a link the user made, to another disk say: the package is
// unpacked and arranged in the folder it leads to.
TEST_F(DiskFaults, InstallsIntoTheFolderAnInstallationLinkLeadsTo) {
  ScratchHome home;
  ScratchFolder elsewhere;
  const fs::path folder = installation_folder(home.path());
  fs::create_directories(folder.parent_path());
  fs::create_directory_symlink(elsewhere.path(), folder);
  std::string lines;
  auto outcome = run_download(&lines);
  ASSERT_TRUE(outcome) << outcome.error().error;
  EXPECT_EQ(*outcome, folder.string());
  EXPECT_EQ(lines, success_lines(folder));
  EXPECT_EQ(tree(elsewhere.path()),
            (std::vector<std::string>{"plugins/", "tavena-linux_x64", "tavena.svg", "uninstaller",
                                      "updater"}));
  EXPECT_EQ(permission_bits(elsewhere.path() / "tavena-linux_x64"), 0755);
}

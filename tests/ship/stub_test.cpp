// The stub that starts the shipped file, around a bundle whose "installer" is a shell script that
// reports what it was given: the stub must hand over nothing of its own (no arguments, no output,
// no environment), keep the mask and the stored mode bits, unpack only where no other user can
// swap what it starts, pass on every signal but SIGKILL, end as the installer ended and leave no
// temporary folder behind, however the installer ends.
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "payload.h"
#include "support/child_process.h"
#include "support/scratch.h"
#include "support/small_disk.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::chrono::milliseconds TIMEOUT = 30s;
constexpr std::chrono::milliseconds POLL = 20ms;
constexpr int EXIT_CANNOT_START = 127;
constexpr int EXIT_AFTER_TERM = 3;
constexpr int EXIT_CHOSEN = 7;
constexpr const char* FAST_LEVEL = "1";
constexpr const char* HOST_FLOOR = "2.17";
constexpr const char* FOLDER_PREFIX = "tavena-installer-";
// Larger than the packer's pieces, so that it is unpacked on several threads.
constexpr size_t LARGE_FILE_BYTES = 9 * 1024 * 1024 + 123;
constexpr size_t SMALL_DISK_BYTES = 64 * 1024;
constexpr uid_t ANOTHER_USER = 65534;  // nobody
// Where an index entry's unpacked size lies: after its kind, mode bits, offset and packed size.
constexpr size_t ENTRY_SIZE_FIELD = 1 + 4 + 8 + 8;
constexpr size_t SIZE_BYTES = 8;
constexpr uint64_t HUGE_SIZE = uint64_t{3} << 30;
// Where its offset in its file lies: after the unpacked size.
constexpr size_t ENTRY_AT_FIELD = ENTRY_SIZE_FIELD + 8;
constexpr uint64_t FAR_OFFSET = uint64_t{1} << 40;
constexpr unsigned LARGE_FILE_SEED = 24;

// Reports what it was started with, then does what ACTION says.
constexpr const char* INSTALLER = R"sh(#!/bin/sh
echo "arguments: $#"
echo "umask: $(umask)"
echo "library path: ${LD_LIBRARY_PATH-unset}"
echo "custom: $CUSTOM"
cd "$(dirname "$0")"
stat -c '%a %n' . installer data data/notes.txt data/private
pwd >"$MARKS/folder"
case "$ACTION" in
  exit) exit 7 ;;
  kill) kill -KILL $$ ;;
  link) ln -s "$MARKS" marks ;;
  copy) cp data/large "$MARKS/large" ;;
  wait) trap 'echo "got TERM"; exit 3' TERM; : >"$MARKS/ready"; while :; do sleep 0.05; done ;;
  die) : >"$MARKS/ready"; while :; do sleep 0.05; done ;;
esac
)sh";

// A packed bundle, a private TMPDIR for the stub, and the runs' outputs.
class Stub : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path bundle = work_.path() / "bundle";
    fs::create_directories(bundle / "data");
    write_file(bundle / "installer", INSTALLER);
    write_file(bundle / "data/notes.txt", "notes\n");
    write_file(bundle / "data/private", "secret\n");
    // Bytes that never repeat: each piece differs from every other, wherever it is read from.
    std::string large(LARGE_FILE_BYTES, '\0');
    std::mt19937_64 bytes(LARGE_FILE_SEED);
    for (char& byte : large) byte = static_cast<char>(bytes());
    write_file(bundle / "data/large", large);
    fs::permissions(bundle / "installer", fs::perms(0755));
    fs::permissions(bundle / "data", fs::perms(0750));
    fs::permissions(bundle / "data/notes.txt", fs::perms(0640));
    fs::permissions(bundle / "data/private", fs::perms(0600));
    fs::create_directories(temporary());
    fs::permissions(temporary(), fs::perms(0700));
    fs::create_directories(marks());
    pack(HOST_FLOOR);
  }

  void pack(const std::string& floor) {
    run_tool_or_throw({SHIP_PACK, SHIP_STUB, (work_.path() / "bundle").string(), shipped().string(),
                       floor, FAST_LEVEL},
                      TIMEOUT);
  }

  fs::path shipped() const { return work_.path() / "tavena-installer-x86_64.run"; }
  fs::path temporary() const { return work_.path() / "tmp"; }
  fs::path marks() const { return work_.path() / "marks"; }
  std::string out() const { return read_file(work_.path() / "out"); }
  std::string err() const { return read_file(work_.path() / "err"); }
  // The folder the installer ran in, as it wrote it down.
  fs::path folder() const {
    const std::string where = read_file(marks() / "folder");
    return where.substr(0, where.find('\n'));
  }

  // Starts the shipped file with `arguments`, ACTION=`action`, the mask `mask` and TMPDIR `place`.
  std::unique_ptr<ChildProcess> start(const std::string& action, mode_t mask,
                                      std::vector<std::string> arguments = {},
                                      const fs::path& place = {},
                                      std::vector<int> ignored_signals = {}) {
    arguments.insert(arguments.begin(), shipped().string());
    return std::make_unique<ChildProcess>(
        Launch{.argv = arguments,
               .environment = {"PATH=/usr/bin:/bin",
                               "TMPDIR=" + (place.empty() ? temporary() : place).string(),
                               "MARKS=" + marks().string(), "ACTION=" + action, "CUSTOM=kept"},
               .umask = mask,
               .ignored_signals = std::move(ignored_signals),
               .output = work_.path() / "out",
               .errors = work_.path() / "err"});
  }

  // Waits until the installer says it is ready for a signal.
  void wait_until_ready() {
    for (auto waited = 0ms; !fs::exists(marks() / "ready") && waited < TIMEOUT; waited += POLL) {
      std::this_thread::sleep_for(POLL);
    }
    ASSERT_TRUE(fs::exists(marks() / "ready")) << err();
    fs::remove(marks() / "ready");
  }

  // The stub's temporary folders still present.
  std::vector<std::string> leftovers() const { return tree(temporary()); }

  ScratchFolder work_;
};

// Under a narrow mask and under none: the stored bits are kept exactly, and the mask reaches the
// installer as it was.
TEST_F(Stub, RunsTheInstallerWithNothingOfItsOwnAndRemovesItsFolder) {
  struct Case {
    mode_t mask;
    const char* shown;
  };
  for (const Case& masked : {Case{027, "0027"}, Case{0, "0000"}}) {
    SCOPED_TRACE(masked.shown);
    auto run = start("none", masked.mask, {"--help", "ignored"});
    EXPECT_EQ(run->wait_for_exit(TIMEOUT), 0) << err();

    EXPECT_EQ(out(),
              "arguments: 0\n"
              "umask: " +
                  std::string(masked.shown) +
                  "\n"
                  "library path: unset\n"
                  "custom: kept\n"
                  "700 .\n"
                  "755 installer\n"
                  "750 data\n"
                  "640 data/notes.txt\n"
                  "600 data/private\n");
    EXPECT_EQ(err(), "");
    EXPECT_EQ(folder().parent_path(), temporary());
    EXPECT_TRUE(folder().filename().string().starts_with(FOLDER_PREFIX)) << folder();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// The installer's exit status is the stub's; a signal that ended the installer ends the stub too,
// not an exit status that looks like it.
TEST_F(Stub, EndsAsTheInstallerEndedAndLeavesNoFolder) {
  auto exited = start("exit", 022);
  EXPECT_EQ(exited->wait_for_exit(TIMEOUT), EXIT_CHOSEN) << err();
  EXPECT_EQ(exited->ending_signal(), std::nullopt);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  auto killed = start("kill", 022);
  EXPECT_TRUE(killed->wait_for_exit(TIMEOUT)) << err();
  EXPECT_EQ(killed->ending_signal(), SIGKILL);
  EXPECT_EQ(err(), "");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A parent that ignores SIGCHLD hands that on: the stub still sees the installer end, ends with
// its status and removes its folder.
TEST_F(Stub, EndsAsTheInstallerEndedWhenStartedWithChildSignalsIgnored) {
  auto exited = start("exit", 022, {}, {}, {SIGCHLD});
  EXPECT_EQ(exited->wait_for_exit(TIMEOUT), EXIT_CHOSEN) << err();
  EXPECT_EQ(err(), "");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Stub, UnpacksAFileOfSeveralPiecesByteForByte) {
  auto run = start("copy", 022);
  EXPECT_EQ(run->wait_for_exit(TIMEOUT), 0) << err();
  // Compared whole: a difference in 9 MiB of bytes is not worth printing.
  EXPECT_TRUE(read_file(marks() / "large") == read_file(work_.path() / "bundle/data/large"));
}

// A link the installer left in its folder is removed, never followed: what it names stays.
TEST_F(Stub, RemovesALinkInItsFolderWithoutFollowingIt) {
  write_file(marks() / "keep", "kept\n");
  auto run = start("link", 022);
  EXPECT_EQ(run->wait_for_exit(TIMEOUT), 0) << err();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(read_file(marks() / "keep"), "kept\n");
}

// A signal the installer handles reaches it, and the stub then ends as the installer did.
TEST_F(Stub, ForwardsTerminationToTheInstaller) {
  auto run = start("wait", 022);
  wait_until_ready();
  EXPECT_EQ(run->stop(SIGTERM, TIMEOUT), EXIT_AFTER_TERM) << err();
  EXPECT_TRUE(out().ends_with("got TERM\n")) << out();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Every signal that would end a program, but SIGKILL, is the installer's to act on: the stub never
// dies of one first, which would leave the installer orphaned and the folder behind.
TEST_F(Stub, PassesOnEverySignalThatWouldEndIt) {
  const struct rlimit no_core { 0, 0 };
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);  // some of these dump a core by default
  for (const int signal :
       {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM,
        SIGPROF, SIGIO, SIGPWR, SIGSYS, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(signal));
    auto run = start("die", 022);
    wait_until_ready();
    kill(run->pid(), signal);
    EXPECT_TRUE(run->wait_for_exit(TIMEOUT)) << err();
    EXPECT_EQ(run->ending_signal(), signal) << err();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A TMPDIR where another user could swap the installer before it starts is passed over, as is a
// full one: the installer then runs from /tmp, and no folder is left in either.
TEST_F(Stub, UnpacksOnlyWhereNoOtherUserCanReachAndWhereThereIsRoom) {
  const fs::path shared = work_.path() / "shared";
  const fs::path others = work_.path() / "others";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0777));
  fs::create_directories(others);
  ASSERT_EQ(chown(others.c_str(), ANOTHER_USER, ANOTHER_USER), 0);
  SmallDisk full(SMALL_DISK_BYTES);
  if (!full.mounted()) GTEST_SKIP() << full.refusal();
  for (const fs::path& place : {shared, others, full.path()}) {
    SCOPED_TRACE(place);
    auto run = start("none", 022, {}, place);
    EXPECT_EQ(run->wait_for_exit(TIMEOUT), 0) << err();
    EXPECT_EQ(err(), "");
    EXPECT_EQ(folder().parent_path(), "/tmp");
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_EQ(tree(place), std::vector<std::string>{});
  }
  // A shared place that keeps others from renaming what is not theirs, as /tmp does, serves.
  fs::permissions(shared, fs::perms(01777));
  auto run = start("none", 022, {}, shared);
  EXPECT_EQ(run->wait_for_exit(TIMEOUT), 0) << err();
  EXPECT_EQ(folder().parent_path(), shared);
}

TEST_F(Stub, RefusesADamagedFile) {
  fs::resize_file(shipped(), fs::file_size(shipped()) - 1);
  auto run = start("none", 022);
  EXPECT_EQ(run->wait_for_exit(TIMEOUT), EXIT_CANNOT_START);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(),
            "tavena-installer: can't unpack the installer: its file is damaged or incomplete\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// An index entry that claims a huge file, a piece far beyond any file's end, or a path out of the
// private folder is refused before anything is written, in the folder or beside it.
TEST_F(Stub, RefusesADamagedIndexEntry) {
  const std::string packed = read_file(shipped());
  const auto* bytes = reinterpret_cast<const unsigned char*>(packed.data());
  const size_t index = payload::get(
      bytes + packed.size() - payload::TRAILER_SIZE + payload::MAGIC.size(), SIZE_BYTES);
  const size_t path = packed.find("installer", index);
  ASSERT_NE(path, std::string::npos);
  const size_t entry = path - payload::ENTRY_FIXED_SIZE;
  const auto with_number = [&](size_t field, uint64_t value) {
    std::string file = packed;
    for (size_t byte = 0; byte < SIZE_BYTES; ++byte) {
      file[entry + field + byte] = static_cast<char>((value >> (8 * byte)) & 0xff);
    }
    return file;
  };
  std::string outside = packed;
  outside.replace(path, std::string_view("installer").size(), "../taller");
  struct Case {
    std::string what;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"a huge file", with_number(ENTRY_SIZE_FIELD, HUGE_SIZE)},
      {"a piece at 2^40", with_number(ENTRY_AT_FIELD, FAR_OFFSET)},
      {"a path out of the folder", outside},
  };
  for (const Case& c : cases) {
    write_file(shipped(), c.file);
    auto run = start("none", 022);
    EXPECT_EQ(run->wait_for_exit(TIMEOUT), EXIT_CANNOT_START) << c.what;
    EXPECT_EQ(err(),
              "tavena-installer: can't unpack the installer: its file is damaged or incomplete\n")
        << c.what;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.what;
  }
}

// Where the C library is older than the programs need, one line says so instead of the loader's;
// one of exactly the version they need starts them.
TEST_F(Stub, SaysWhichCLibraryItNeedsOnAnOlderSystem) {
  pack(gnu_get_libc_version());
  auto same = start("none", 022);
  EXPECT_EQ(same->wait_for_exit(TIMEOUT), 0) << err();
  EXPECT_EQ(err(), "");

  pack("99.0");
  auto run = start("none", 022);
  EXPECT_EQ(run->wait_for_exit(TIMEOUT), EXIT_CANNOT_START);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(),
            "tavena-installer: this installer needs a C library (glibc) of version 99.0 or newer; "
            "this system has " +
                std::string(gnu_get_libc_version()) + "\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace

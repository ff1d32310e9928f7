// The stub that starts the shipped file, around a bundle whose "installer" is a shell script that
// reports what it was given: the stub must hand over nothing of its own (no arguments, no output,
// no environment), keep the mask and the stored mode bits, end as the installer ended and leave
// no temporary folder behind, however the installer ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::chrono::milliseconds TIMEOUT = 30s;
constexpr std::chrono::milliseconds POLL = 20ms;
constexpr int EXIT_CANNOT_START = 127;
constexpr int EXIT_BY_KILL = 128 + SIGKILL;
constexpr int EXIT_AFTER_TERM = 3;
constexpr int EXIT_CHOSEN = 7;
constexpr const char* FAST_LEVEL = "1";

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
  wait) trap 'echo "got TERM"; exit 3' TERM; : >"$MARKS/ready"; while :; do sleep 0.05; done ;;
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
    fs::permissions(bundle / "installer", fs::perms(0755));
    fs::permissions(bundle / "data", fs::perms(0750));
    fs::permissions(bundle / "data/notes.txt", fs::perms(0640));
    fs::permissions(bundle / "data/private", fs::perms(0600));
    fs::create_directories(temporary());
    fs::create_directories(marks());
    testing_support::run_tool_or_throw(
        {SHIP_PACK, SHIP_STUB, bundle.string(), shipped().string(), FAST_LEVEL}, TIMEOUT);
  }

  fs::path shipped() const { return work_.path() / "tavena-installer-x86_64.run"; }
  fs::path temporary() const { return work_.path() / "tmp"; }
  fs::path marks() const { return work_.path() / "marks"; }
  std::string out() const { return read_file(work_.path() / "out"); }
  std::string err() const { return read_file(work_.path() / "err"); }

  // Starts the shipped file with `arguments`, ACTION=`action` and the mask `mask`.
  std::unique_ptr<ChildProcess> start(const std::string& action, mode_t mask,
                                      std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), shipped().string());
    return std::make_unique<ChildProcess>(
        Launch{.argv = arguments,
               .environment = {"PATH=/usr/bin:/bin", "TMPDIR=" + temporary().string(),
                               "MARKS=" + marks().string(), "ACTION=" + action, "CUSTOM=kept"},
               .umask = mask,
               .output = work_.path() / "out",
               .errors = work_.path() / "err"});
  }

  // The stub's temporary folders still present.
  std::vector<std::string> leftovers() const { return tree(temporary()); }

 private:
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

    const std::string where = read_file(marks() / "folder");
    const fs::path folder = where.substr(0, where.find('\n'));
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
    EXPECT_EQ(folder.parent_path(), temporary());
    EXPECT_TRUE(folder.filename().string().starts_with("tavena-installer-")) << folder;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(Stub, EndsAsTheInstallerEndedAndLeavesNoFolder) {
  struct Case {
    const char* action;
    int status;
  };
  for (const Case& ending : {Case{"exit", EXIT_CHOSEN}, Case{"kill", EXIT_BY_KILL}}) {
    SCOPED_TRACE(ending.action);
    auto run = start(ending.action, 022);
    EXPECT_EQ(run->wait_for_exit(TIMEOUT), ending.status) << err();
    EXPECT_EQ(err(), "");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(Stub, ForwardsTerminationToTheInstaller) {
  auto run = start("wait", 022);
  for (auto waited = 0ms; !fs::exists(marks() / "ready") && waited < TIMEOUT; waited += POLL) {
    std::this_thread::sleep_for(POLL);
  }
  ASSERT_TRUE(fs::exists(marks() / "ready")) << err();

  EXPECT_EQ(run->stop(SIGTERM, TIMEOUT), EXIT_AFTER_TERM) << err();
  EXPECT_TRUE(out().ends_with("got TERM\n")) << out();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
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

}  // namespace

#include "steps/arrange.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using namespace testing_support;

namespace {

// The companion that the arrangement copies: the one beside the running test program.
fs::path companion() { return fs::canonical("/proc/self/exe").parent_path() / "uninstaller"; }

// An unpacked package as extraction leaves it: default modes, updater still in plugins/.
void unpack_package(const fs::path& folder) {
  write_file(folder / "tavena-linux_x64", "#!/bin/sh\n");
  write_file(folder / "tavena.svg", "<svg/>");
  write_file(folder / "plugins/updater", "updater v2");
  fs::permissions(folder / "tavena-linux_x64", fs::perms(0644));
  fs::permissions(folder / "plugins/updater", fs::perms(0640));
}

StepOutcome<void> arrange(const fs::path& folder, const std::string& system, std::string* lines) {
  CaptureStdout();
  auto outcome = move_bin_file(folder.string(), system);
  *lines = GetCapturedStdout();
  return outcome;
}

std::string resource_line() {
  return "Ruta al archivo empaquetado: " + companion().string() + "\n";
}

}  // namespace

TEST(ResourceFolder, IsTheFolderOfTheRunningProgram) {
  auto folder = resource_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, fs::canonical("/proc/self/exe").parent_path().string());
}

TEST(MoveBinFile, ArrangesAnUnpackedPackage) {
  ScratchFolder scratch;
  unpack_package(scratch.path());
  std::string lines;
  ASSERT_TRUE(arrange(scratch.path(), "linux", &lines));
  EXPECT_EQ(lines, resource_line());
  EXPECT_EQ(permission_bits(scratch.path() / "tavena-linux_x64"), 0755);
  EXPECT_EQ(read_file(scratch.path() / "uninstaller"), read_file(companion()));
  EXPECT_EQ(permission_bits(scratch.path() / "uninstaller"), permission_bits(companion()));
  EXPECT_EQ(read_file(scratch.path() / "updater"), "updater v2");
  EXPECT_EQ(permission_bits(scratch.path() / "updater"), 0640);  // the arrangement leaves its bits
  EXPECT_EQ(tree(scratch.path()), (std::vector<std::string>{"plugins/", "tavena-linux_x64",
                                                             "tavena.svg", "uninstaller",
                                                             "updater"}));
}

TEST(MoveBinFile, LeavesTheBitsAloneForAnotherSystem) {
  ScratchFolder scratch;
  unpack_package(scratch.path());
  std::string lines;
  ASSERT_TRUE(arrange(scratch.path(), "windows", &lines));
  EXPECT_EQ(permission_bits(scratch.path() / "tavena-linux_x64"), 0644);
}

TEST(MoveBinFile, ReplacesTheUninstallerAndUpdaterOfAnEarlierInstallation) {
  ScratchFolder scratch;
  unpack_package(scratch.path());
  write_file(scratch.path() / "uninstaller", "old uninstaller");
  fs::permissions(scratch.path() / "uninstaller", fs::perms(0600));
  write_file(scratch.path() / "updater", "updater v1");
  std::string lines;
  ASSERT_TRUE(arrange(scratch.path(), "linux", &lines));
  EXPECT_EQ(read_file(scratch.path() / "uninstaller"), read_file(companion()));
  EXPECT_EQ(permission_bits(scratch.path() / "uninstaller"), permission_bits(companion()));
  EXPECT_EQ(read_file(scratch.path() / "updater"), "updater v2");
}

TEST(MoveBinFile, MovesTheUpdaterIntoAnUpdaterFolder) {
  ScratchFolder scratch;
  unpack_package(scratch.path());
  write_file(scratch.path() / "updater/notes", "kept");
  std::string lines;
  ASSERT_TRUE(arrange(scratch.path(), "linux", &lines));
  EXPECT_EQ(read_file(scratch.path() / "updater/updater"), "updater v2");
  EXPECT_EQ(read_file(scratch.path() / "updater/notes"), "kept");
  EXPECT_FALSE(fs::exists(scratch.path() / "plugins/updater"));
}

// The first sub-step that fails ends the arrangement; what follows it stays undone.
TEST(MoveBinFile, StopsAtTheFirstFailingSubStep) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> break_it;
    std::string error;  // <folder> stands for the installation folder
    std::string lines;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"no main executable", [](const fs::path& f) { fs::remove(f / "tavena-linux_x64"); },
       "can't make <folder>/tavena-linux_x64 runnable: No such file or directory", "",
       {"plugins/", "plugins/updater", "tavena.svg"}},
      {"uninstaller not writable", [](const fs::path& f) { fs::create_directory(f / "uninstaller"); },
       "can't write <folder>/uninstaller: Is a directory", resource_line(),
       {"plugins/", "plugins/updater", "tavena-linux_x64", "tavena.svg", "uninstaller/"}},
      {"no updater", [](const fs::path& f) { fs::remove(f / "plugins/updater"); },
       "can't move <folder>/plugins/updater to <folder>/updater: No such file or directory",
       resource_line(), {"plugins/", "tavena-linux_x64", "tavena.svg", "uninstaller"}},
  };
  for (const Case& c : cases) {
    ScratchFolder scratch;
    unpack_package(scratch.path());
    c.break_it(scratch.path());
    std::string lines;
    auto outcome = arrange(scratch.path(), "linux", &lines);
    ASSERT_FALSE(outcome) << c.what;
    std::string error = c.error;
    for (size_t at; (at = error.find("<folder>")) != std::string::npos;) {
      error.replace(at, 8, scratch.path().string());
    }
    EXPECT_EQ(outcome.error().error, error) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(tree(scratch.path()), c.tree) << c.what;
  }
}

TEST(CopyWithPermissions, FailsForAMissingSource) {
  ScratchFolder scratch;
  auto copied = copy_with_permissions((scratch.path() / "absent").string(),
                                      (scratch.path() / "target").string());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().error,
            "can't read " + (scratch.path() / "absent").string() + ": No such file or directory");
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{});
}

TEST(CopyWithPermissions, CopiesContentsAndExactBitsWhateverTheUmask) {
  ScopedUmask umask(077);
  ScratchFolder scratch;
  std::string contents;
  for (int i = 0; i < 700000; ++i) contents += static_cast<char>(i % 251);
  write_file(scratch.path() / "source", contents);
  fs::permissions(scratch.path() / "source", fs::perms(0751));
  ASSERT_TRUE(copy_with_permissions((scratch.path() / "source").string(),
                                    (scratch.path() / "target").string()));
  EXPECT_EQ(read_file(scratch.path() / "target"), contents);
  EXPECT_EQ(permission_bits(scratch.path() / "target"), 0751);
}

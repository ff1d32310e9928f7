/*
 * Runs the arrangement of an unpacked package on real scratch folders and checks its outcome,
 * console line, file contents, mode bits and folder listing. The tests pin an order: on "linux"
 * the main executable is made runnable, then the companion's path is printed and the companion
 * copied in as uninstaller, and last plugins/updater is moved up. Tests of the whole sequence
 * build a package with unpack_package and go through arrange, while the CopyCompanion tests call
 * the copying step directly on an open folder descriptor. A file named uninstaller must lie beside
 * the test program, since the whole sequence copies it and its contents are compared.
 */
#include "steps/arrange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "steps/base/files.h"
#include "support/console_capture.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// The companion that the arrangement copies: the one beside the running test program.
fs::path companion() { return fs::canonical("/proc/self/exe").parent_path() / "uninstaller"; }

// An unpacked package as extraction leaves it: default modes, updater still in plugins/.
void unpack_package(const fs::path& folder) {
  // No folder is created here first: write_file has to make the missing parents, such as plugins/
  // and the package folder itself.
  write_file(folder / "tavena-linux_x64", "#!/bin/sh\n");
  write_file(folder / "tavena.svg", "<svg/>");
  write_file(folder / "plugins/updater", "updater v2");
  // Set explicitly so that the mask of the test run has no say. 0644 lacks the execute bits, so a
  // later 0755 proves a change, and 0640 differs from both, so the updater shows whether its own
  // bits survived the move.
  fs::permissions(folder / "tavena-linux_x64", fs::perms(0644));
  fs::permissions(folder / "plugins/updater", fs::perms(0640));
}

// Runs move_bin_file with the console captured. The text is stored whether the step succeeds or
// fails, so failing cases can check what was printed before the failure; it is read while the
// capture is still alive.
StepOutcome<void> arrange(const fs::path& folder, const std::string& system, std::string* lines) {
  const ConsoleCapture console;
  auto outcome = move_bin_file(folder.string(), system);
  *lines = console.output();
  return outcome;
}

// The line expected once the executable's bits are dealt with and before the uninstaller is
// written: a failure at the first sub-step prints nothing, one at the second already has this
// line.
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
  EXPECT_EQ(permission_bits(scratch.path() / "uninstaller"), 0755);
  EXPECT_EQ(read_file(scratch.path() / "updater"), "updater v2");
  EXPECT_EQ(permission_bits(scratch.path() / "updater"), 0640);  // the arrangement leaves its bits
  // The listing marks folders with a trailing slash. plugins/ stays behind empty, which shows that
  // the updater was moved and not copied.
  EXPECT_EQ(tree(scratch.path()),
            (std::vector<std::string>{"plugins/", "tavena-linux_x64", "tavena.svg", "uninstaller",
                                      "updater"}));
}

// The call must still succeed: for a system other than "linux" just the change of bits is left
// out, so 0644 stays.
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
  // An old file with narrow bits: reusing it and relying on a mode given at creation would leave
  // 0600, so the 0755 below shows that the bits are set on a replaced file too.
  fs::permissions(scratch.path() / "uninstaller", fs::perms(0600));
  write_file(scratch.path() / "updater", "updater v1");
  std::string lines;
  ASSERT_TRUE(arrange(scratch.path(), "linux", &lines));
  EXPECT_EQ(read_file(scratch.path() / "uninstaller"), read_file(companion()));
  EXPECT_EQ(permission_bits(scratch.path() / "uninstaller"), 0755);
  EXPECT_EQ(read_file(scratch.path() / "updater"), "updater v2");
}

TEST(MoveBinFile, MovesTheUpdaterIntoAnUpdaterFolder) {
  ScratchFolder scratch;
  unpack_package(scratch.path());
  // Creating notes makes updater a folder, so the name the file would be moved to is taken. The
  // file then goes inside it, as updater/updater, and what the folder held stays.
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
    // Applied to a freshly unpacked package, just before the arrangement runs.
    std::function<void(const fs::path&)> break_it;
    std::string error;  // <folder> stands for the installation folder
    std::string lines;
    // What remains after the failure. Nothing is rolled back: with no updater, the uninstaller
    // copied a moment earlier is still listed.
    std::vector<std::string> tree;
  };
  // In the order of the sub-steps, so each case also shows that the earlier ones ran and the later
  // ones did not.
  const std::vector<Case> cases = {
      {"no main executable",
       [](const fs::path& f) { fs::remove(f / "tavena-linux_x64"); },
       "can't make <folder>/tavena-linux_x64 runnable: No such file or directory",
       "",
       {"plugins/", "plugins/updater", "tavena.svg"}},
      {"uninstaller not writable",
       [](const fs::path& f) { fs::create_directory(f / "uninstaller"); },
       "can't write <folder>/uninstaller: Is a directory",
       resource_line(),
       {"plugins/", "plugins/updater", "tavena-linux_x64", "tavena.svg", "uninstaller/"}},
      {"no updater",
       [](const fs::path& f) { fs::remove(f / "plugins/updater"); },
       "can't move <folder>/plugins/updater to <folder>/updater: No such file or directory",
       resource_line(),
       {"plugins/", "tavena-linux_x64", "tavena.svg", "uninstaller"}},
  };
  for (const Case& c : cases) {
    ScratchFolder scratch;
    unpack_package(scratch.path());
    c.break_it(scratch.path());
    std::string lines;
    auto outcome = arrange(scratch.path(), "linux", &lines);
    ASSERT_FALSE(outcome) << c.what;
    std::string error = c.error;
    // A loop because the message about moving names the folder twice; 8 is the length of
    // "<folder>". It ends because the scratch path put in does not itself contain the placeholder.
    for (size_t at; (at = error.find("<folder>")) != std::string::npos;) {
      error.replace(at, 8, scratch.path().string());
    }
    EXPECT_EQ(outcome.error().error, error) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(tree(scratch.path()), c.tree) << c.what;
  }
}

// Symbolic links standing in the installation folder where the arrangement changes, writes or
// moves something are refused; what they point at outside the folder is never touched.
TEST(MoveBinFile, RefusesSymbolicLinksAndLeavesTheirTargetsAlone) {
  struct Case {
    std::string what;
    std::string link;    // in the folder, replacing what unpack_package put there
    std::string victim;  // outside the folder: a file, or a folder when it ends in "/"
    std::string error;   // <folder> stands for the installation folder
  };
  // Following the link would do harm in each case: change the bits of a key, overwrite a file, or
  // take or replace an updater. The shared plugins folder holds its own updater, so a move through
  // that link would find a file and seem to succeed.
  const std::vector<Case> cases = {
      {"main executable linked to a key, package lacking it", "tavena-linux_x64", "id_secret",
       "can't make <folder>/tavena-linux_x64 runnable: a symbolic link is in the way"},
      {"uninstaller linked to a file", "uninstaller", "mine",
       "can't write <folder>/uninstaller: a symbolic link is in the way"},
      {"plugins linked to the user's shared plugins", "plugins", "shared-plugins/",
       "can't move <folder>/plugins/updater to <folder>/updater: a symbolic link is in the way"},
      {"updater linked to a folder", "updater", "shared-updater/",
       "can't move <folder>/plugins/updater to <folder>/updater: a symbolic link is in the way"},
      {"plugins/updater linked to a file", "plugins/updater", "tool",
       "can't move <folder>/plugins/updater to <folder>/updater: a symbolic link is in the way"},
  };
  for (const Case& c : cases) {
    ScratchFolder scratch;
    // One level down, so that the victims can lie beside the installation folder yet inside the
    // scratch folder.
    const fs::path folder = scratch.path() / "install";
    const fs::path victim = scratch.path() / c.victim;
    unpack_package(folder);
    // create_symlink fails on a name already taken. For uninstaller and updater there is nothing
    // to remove, which remove_all accepts; for plugins the whole folder goes, with the packaged
    // updater.
    fs::remove_all(folder / c.link);
    if (c.victim.ends_with('/')) {
      write_file(victim / "updater", "the user's own updater");
      fs::permissions(victim / "updater", fs::perms(0600));
    } else {
      write_file(victim, "the user's own file");
      // 0600 makes a change of bits made through the link visible, since the arrangement would set
      // 0755.
      fs::permissions(victim, fs::perms(0600));
    }
    fs::create_symlink(victim, folder / c.link);
    const fs::path victim_file = c.victim.ends_with('/') ? victim / "updater" : victim;

    std::string lines;
    auto outcome = arrange(folder, "linux", &lines);
    ASSERT_FALSE(outcome) << c.what;
    std::string error = c.error;
    for (size_t at; (at = error.find("<folder>")) != std::string::npos;) {
      error.replace(at, 8, folder.string());
    }
    EXPECT_EQ(outcome.error().error, error) << c.what;
    EXPECT_EQ(read_file(victim_file),
              c.victim.ends_with('/') ? "the user's own updater" : "the user's own file")
        << c.what;
    EXPECT_EQ(permission_bits(victim_file), 0600) << c.what;
    EXPECT_EQ(fs::is_symlink(folder / c.link), true) << c.what;
    if (c.victim.ends_with('/')) {
      // The user's updater is still the one entry: nothing was moved out of the folder or added to
      // it.
      EXPECT_EQ(tree(victim), std::vector<std::string>{"updater"}) << c.what;
    }
  }
}

// The folder itself may be a link the user made, say to another disk: it is followed.
TEST(MoveBinFile, ArrangesAFolderReachedThroughALink) {
  ScratchFolder scratch;
  unpack_package(scratch.path() / "elsewhere");
  fs::create_directory_symlink(scratch.path() / "elsewhere", scratch.path() / "install");
  std::string lines;
  ASSERT_TRUE(arrange(scratch.path() / "install", "linux", &lines));
  // Looked up by the real path, so the changes must have landed in the linked folder and not in a
  // new one put in the link's place.
  EXPECT_EQ(permission_bits(scratch.path() / "elsewhere/tavena-linux_x64"), 0755);
  EXPECT_EQ(read_file(scratch.path() / "elsewhere/updater"), "updater v2");
}

// Gives each test an empty install folder, already open, as copy_companion takes a descriptor
// along with the path.
class CopyCompanion : public testing::Test {
 protected:
  CopyCompanion() {
    fs::create_directory(scratch_.path() / "install");
    auto opened = open_folder((scratch_.path() / "install").string());
    // Throws because the fatal ASSERT macros return from the function they are in and can't be
    // used in a constructor.
    if (!opened) throw std::runtime_error(opened.error().error);
    folder_ = std::move(*opened);
  }

  StepOutcome<void> copy(const fs::path& source) {
    return copy_companion(source.string(), folder_.get(), (scratch_.path() / "install").string());
  }

  // Declared before folder_, so it is destroyed after it: the descriptor is closed before the
  // scratch folder goes.
  ScratchFolder scratch_;
  UniqueFd folder_;
};

TEST_F(CopyCompanion, FailsForAMissingSource) {
  auto copied = copy(scratch_.path() / "absent");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().error,
            "can't read " + (scratch_.path() / "absent").string() + ": No such file or directory");
  // Not even an empty uninstaller may appear when the source can't be read.
  EXPECT_EQ(tree(scratch_.path() / "install"), std::vector<std::string>{});
}

// The copy is runnable and nothing more, whatever bits the source carries: no setuid or setgid.
TEST_F(CopyCompanion, WritesContentsWithMode0755Exactly) {
  // Under this mask a file created with 0755 gets 0700, so the exact 0755 below can't come from
  // the creation mode alone.
  ScopedUmask umask(077);
  std::string contents;
  // The pattern repeats every 251 bytes, which fits no power of two: byte 4096 is 80, not 0, so a
  // block of that size lost, repeated or swapped changes the contents. It also includes zero
  // bytes.
  for (int i = 0; i < 700000; ++i) contents += static_cast<char>(i % 251);
  write_file(scratch_.path() / "source", contents);
  // From the second mode on, the copy replaces the uninstaller of the pass before.
  for (const mode_t source_mode : {0751, 04755, 02755, 06777, 0700}) {
    fs::permissions(scratch_.path() / "source", fs::perms(source_mode));
    ASSERT_TRUE(copy(scratch_.path() / "source")) << std::oct << source_mode;
    EXPECT_EQ(read_file(scratch_.path() / "install/uninstaller"), contents);
    EXPECT_EQ(permission_bits(scratch_.path() / "install/uninstaller"), 0755)
        << std::oct << source_mode;
  }
  // After five copies there is one entry, so no helper file stays behind.
  EXPECT_EQ(tree(scratch_.path() / "install"), std::vector<std::string>{"uninstaller"});
}

// A companion that is no regular file, or that another user owns, is not copied in.
TEST_F(CopyCompanion, RefusesWhatIsNotARegularFileOfTheUserOrRoot) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  // Opening a pipe for reading normally waits for a writer, and none comes here, so the refusal
  // must be reached without such a wait. The case that may be skipped stands last, so the others
  // are checked first.
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0755), 0); }},
      {"another user's file",
       [](const fs::path& p) {
         write_file(p, "someone else's");
         // Giving a file away needs privileges that an ordinary user lacks. The skip returns from
         // this lambda alone, which is why the loop asks IsSkipped after calling it.
         if (chown(p.c_str(), getuid() + 4242, getgid()) != 0) GTEST_SKIP() << "can't chown";
       }},
  };
  for (const Case& c : cases) {
    const fs::path source = scratch_.path() / "companion";
    // Clears the folder or pipe that the previous case left under the same name.
    fs::remove_all(source);
    c.make(source);
    if (IsSkipped()) return;
    auto copied = copy(source);
    ASSERT_FALSE(copied) << c.what;
    EXPECT_EQ(copied.error().error, "can't copy " + source.string() +
                                        ": it is not a regular file owned by the user or root")
        << c.what;
    EXPECT_EQ(tree(scratch_.path() / "install"), std::vector<std::string>{}) << c.what;
  }
}

/*
 * Tests the helpers that replace, open, publish, copy and read files through descriptors, using
 * real files in scratch folders. The tests that put a file under a name check its contents and
 * often its permission bits, and list the folder to see that no temporary stays behind. Where a
 * symbolic link stands in the way, they expect a refusal and an untouched target. The checks of
 * paths below a folder run twice, the second time in a forked child where a seccomp filter makes
 * openat2 fail, so that both ways of walking a path are covered.
 */
#include "steps/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Has to hold the 300 KiB file that a test below copies onto the disk.
constexpr size_t SMALL_DISK_BYTES = 4 * 1024 * 1024;
constexpr const char* TEMPORARY_SUFFIX = ".tavena-part";
constexpr const char* SYMLINK_IN_THE_WAY = "a symbolic link is in the way";
// The child's exit codes differ so that the status printed by the parent tells the cases apart. It
// is the raw value from waitpid, with the exit code in its second byte: 256 means failed checks,
// 512 a filter that did not take effect.
constexpr int CHILD_CHECKS_FAILED = 1;
constexpr int CHILD_SETUP_FAILED = 2;

// A filler that writes `text`.
FileFiller writing(const std::string& text) {
  // The text is captured by value, so the filler stays usable after the string passed in is gone.
  return [text](int fd) -> StepOutcome<void> {
    if (!write_all(fd, text.data(), text.size())) return fail("short write");
    return {};
  };
}

// The names in `folder`, "." and ".." left out, in the order the folder lists them.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// How many descriptors the process holds open now.
size_t open_descriptors() {
  size_t count = 0;
  // The iterator's own descriptor is open during the count and is counted with the rest, so
  // compare two counts with each other instead of reading one as exact.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A nameless file with `text` in `folder`, as the extraction makes them.
UniqueFd nameless_file(const fs::path& folder, const std::string& text) {
  // This descriptor closes on return. The nameless file lives on through the descriptor handed
  // back and vanishes with it unless it is given a name first.
  const UniqueFd at(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd file(open_nameless_file(at.get()));
  if (!file || !write_all(file.get(), text.data(), text.size())) {
    throw std::runtime_error("can't make a nameless file: " + std::string(std::strerror(errno)));
  }
  return file;
}

// Makes openat2 fail with ENOSYS in this process from now on, as on kernels before it, through a
// seccomp filter; whether it does.
bool refuse_openat2() {
  // Jump offsets count the instructions to skip. On x86-64 the first jump passes over the first
  // ALLOW to load the call number; another architecture falls into that ALLOW, since call numbers
  // differ there. The second jump goes on to the ERRNO return for openat2 and skips it for other
  // calls. Adding an instruction means counting the offsets again.
  std::array<sock_filter, 7> filter = {{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  }};
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // An unprivileged process may install a filter only after setting no_new_privs, so the order
  // matters. Neither step can be undone, which is why this runs in a child and not in the test
  // process itself.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return false;
  }
  // Calls openat2 once to prove that the filter works. On another architecture whose kernel has
  // the call, the filter lets it through, the open succeeds and the answer is false.
  open_how how{};
  how.flags = O_PATH;
  return syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) < 0 && errno == ENOSYS;
}

// Runs `checks` here, then in a child process without openat2, where a failing check is reported
// by the child and fails the test here through its exit status.
void with_and_without_openat2(const std::function<void()>& checks) {
  checks();
  // Text still waiting in the stdio buffer would be copied by fork and printed twice, once by each
  // process.
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  // The child leaves through _exit on both paths. Returning would let it carry on with the
  // remaining tests as a second test run.
  if (child == 0) {
    if (!refuse_openat2()) {
      std::fprintf(stderr, "can't make openat2 fail: %s\n", std::strerror(errno));
      _exit(CHILD_SETUP_FAILED);
    }
    checks();
    // _exit does not flush stdio, so without this the child's failure messages could be lost.
    std::fflush(stdout);
    // HasFailure also counts failures recorded before the fork, because the child inherits the
    // test's result. A check that failed in the first run therefore makes the child exit with 1
    // too.
    _exit(testing::Test::HasFailure() ? CHILD_CHECKS_FAILED : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WIFEXITED comes first because a child killed by a signal has no exit code to read; that counts
  // as a failure as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "without openat2, status " << status << " (the child's failures are above)";
}

}  // namespace

TEST(UniqueFd, ClosesOnceAndHandsOverOnMove) {
  UniqueFd first(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The number is kept apart because the moved-from object no longer gives it.
  const int fd = first.get();
  ASSERT_GE(fd, 0);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from state is what is checked
  EXPECT_EQ(second.get(), fd);
  UniqueFd third(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int replaced = third.get();
  third = std::move(second);
  EXPECT_EQ(third.get(), fd);
  // Nothing is opened between the assignment and this check, so the number cannot have been reused
  // and -1 does mean closed.
  EXPECT_EQ(fcntl(replaced, F_GETFD), -1);  // the descriptor it held before was closed
  third = UniqueFd();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(ReplaceFile, WritesTheFileWithTheModeGivenOrTheUmasks) {
  ScratchFolder scratch;
  // With this umask the two ways of choosing a mode give different bits. A masked 0751 would come
  // out as 0750, so 0751 shows that a given mode is set exactly; without one, 0666 less 027 leaves
  // 0640.
  const ScopedUmask umask(027);
  const fs::path given = scratch.path() / "given";
  const fs::path masked = scratch.path() / "masked";
  ASSERT_TRUE(replace_file(given.string(), 0751, writing("given")));
  ASSERT_TRUE(replace_file(masked.string(), std::nullopt, writing("masked")));
  EXPECT_EQ(read_file(given), "given");
  EXPECT_EQ(permission_bits(given), 0751);
  EXPECT_EQ(read_file(masked), "masked");
  EXPECT_EQ(permission_bits(masked), 0640);
  EXPECT_EQ(tree(scratch.path()), (std::vector<std::string>{"given", "masked"}));
}

TEST(ReplaceFile, WritesUnderATemporaryNameBesideTheFile) {
  ScratchFolder scratch;
  const fs::path path = scratch.path() / "entry.desktop";
  write_file(path, "old");
  std::vector<std::string> during;
  // The filler runs while the temporary exists and before the file takes its final name, so
  // listing the folder from inside it is how the test gets to see the temporary.
  ASSERT_TRUE(replace_file(path.string(), std::nullopt, [&](int fd) {
    during = entries_of(scratch.path());
    // A folder lists its names in no fixed order, so they are sorted before the comparison.
    std::sort(during.begin(), during.end());
    return writing("new")(fd);
  }));
  EXPECT_EQ(during, (std::vector<std::string>{".entry.desktop.tavena-part", "entry.desktop"}));
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(entries_of(scratch.path()), std::vector<std::string>{"entry.desktop"});
}

// A name too long to carry the temporary's dot and suffix gets a shortened temporary of its own:
// as long as a name may be, and different for names that differ only after the shortened part.
TEST(ReplaceFile, ShortensTheTemporaryOfALongName) {
  ScratchFolder scratch;
  std::vector<std::string> temporaries;
  for (const char last : {'a', 'b'}) {
    // The name fills NAME_MAX, 255 on Linux: 254 times 'n' and one last letter. A dot and the 12
    // characters of the suffix would make 268, so part of the name has to go, and the two names
    // differ in their last letter alone.
    const std::string name = std::string(NAME_MAX - 1, 'n') + last;
    ASSERT_TRUE(replace_file((scratch.path() / name).string(), std::nullopt, [&](int fd) {
      for (const std::string& entry : entries_of(scratch.path())) {
        // The files themselves start with 'n', so a leading dot marks the temporary. Each pass
        // should add one.
        if (entry.starts_with('.')) temporaries.push_back(entry);
      }
      return writing(std::string(1, last))(fd);
    }));
    EXPECT_EQ(read_file(scratch.path() / name), std::string(1, last));
  }
  // Has to stop the test on failure, because the next line indexes both entries.
  ASSERT_EQ(temporaries.size(), 2u);
  EXPECT_NE(temporaries[0], temporaries[1]);
  for (const std::string& temporary : temporaries) {
    EXPECT_EQ(temporary.size(), size_t{NAME_MAX});
    EXPECT_TRUE(temporary.ends_with(TEMPORARY_SUFFIX)) << temporary;
  }
}

TEST(ReplaceFile, ReusesTheTemporaryAKilledRunLeft) {
  ScratchFolder scratch;
  // The leftover is longer than the new contents, so a temporary reused without being emptied
  // would leave its tail after "new".
  write_file(scratch.path() / ".entry.tavena-part", "left by a killed run");
  ASSERT_TRUE(replace_file((scratch.path() / "entry").string(), std::nullopt, writing("new")));
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{"entry"});
  EXPECT_EQ(read_file(scratch.path() / "entry"), "new");
}

// A fill that fails, or throws, leaves the old file whole, no temporary and no open descriptor.
TEST(ReplaceFile, AFailedOrThrowingFillLeavesTheOldFileAndNothingElse) {
  ScratchFolder scratch;
  const fs::path path = scratch.path() / "entry";
  write_file(path, "old");
  const size_t descriptors = open_descriptors();
  const auto failed = replace_file(path.string(), 0755, [](int fd) -> StepOutcome<void> {
    // Writing something before failing makes sure that a partly filled temporary exists and has to
    // be cleared away.
    writing("half")(fd);
    return fail("can't write entry: no more");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error, "can't write entry: no more");
  // The exception has to pass through replace_file to the caller, with the cleanup done on its
  // way.
  EXPECT_THROW(replace_file(path.string(), 0755,
                            [](int fd) -> StepOutcome<void> {
                              writing("half")(fd);
                              throw std::runtime_error("thrown");
                            }),
               std::runtime_error);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{"entry"});
  EXPECT_EQ(read_file(path), "old");
  // The calls asked for 0755, so 0644 shows that a failed replacement leaves the old file's mode
  // alone too.
  EXPECT_EQ(permission_bits(path), 0644);
}

TEST(ReplaceFile, FailsOnAFolderOrAMissingParent) {
  ScratchFolder scratch;
  fs::create_directory(scratch.path() / "folder");
  const std::string folder = (scratch.path() / "folder").string();
  const std::string orphan = (scratch.path() / "missing/entry").string();
  const auto on_folder = replace_file(folder, std::nullopt, writing("x"));
  const auto on_orphan = replace_file(orphan, std::nullopt, writing("x"));
  ASSERT_FALSE(on_folder);
  ASSERT_FALSE(on_orphan);
  EXPECT_EQ(on_folder.error().error, "can't write " + folder + ": Is a directory");
  EXPECT_EQ(on_orphan.error().error, "can't write " + orphan + ": No such file or directory");
  // The listing marks folders with a slash. It also shows that the missing parent was not created.
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{"folder/"});
}

TEST(ReplaceFileIn, RefusesASymbolicLinkAndLeavesItsTarget) {
  ScratchFolder scratch;
  write_file(scratch.path() / "target", "kept");
  fs::create_symlink(scratch.path() / "target", scratch.path() / "link");
  const UniqueFd folder(open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The file is found by its name relative to the folder descriptor; the "shown/" path serves the
  // error message, as the expected text below shows.
  const auto written = replace_file_in(folder.get(), "link", "shown/link", 0755, writing("new"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error, std::string("can't write shown/link: ") + SYMLINK_IN_THE_WAY);
  EXPECT_EQ(read_file(scratch.path() / "target"), "kept");
  EXPECT_TRUE(fs::is_symlink(scratch.path() / "link"));
}

// Kernels before openat2 get the walk part by part instead: these tables run as the kernel has
// it, and again in a child where openat2 fails with ENOSYS.
TEST(OpenBeneath, OpensPathsBelowTheFolderAndNothingThroughALink) {
  with_and_without_openat2([] {
    // Made inside the checks, so the run in the child gets a scratch folder of its own and does
    // not meet what the first run left.
    ScratchFolder scratch;
    write_file(scratch.path() / "a/b/file", "inside");
    fs::create_directory_symlink(scratch.path() / "a", scratch.path() / "link");
    const UniqueFd folder(open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const int flags : {O_RDONLY, O_PATH}) {
      EXPECT_TRUE(UniqueFd(open_beneath(folder.get(), "a/b/file", flags))) << flags;
    }
    struct Case {
      const char* relative;
      int flags;
      int error;
    };
    // The link is tried as a middle part and as the last one. The last part with O_PATH is the
    // subtle case: a plain openat with O_PATH and O_NOFOLLOW opens the link itself instead of
    // failing, yet ELOOP is expected here as well.
    for (const Case& refused : {Case{"link/b/file", O_RDONLY, ELOOP}, Case{"link", O_RDONLY, ELOOP},
                                Case{"link", O_PATH, ELOOP}, Case{"link/b", O_PATH, ELOOP},
                                Case{"a/missing", O_RDONLY, ENOENT}}) {
      // Cleared so that the error of an earlier case cannot pass for this one's.
      errno = 0;
      EXPECT_FALSE(UniqueFd(open_beneath(folder.get(), refused.relative, refused.flags)))
          << refused.relative << " " << refused.flags;
      EXPECT_EQ(errno, refused.error) << refused.relative << " " << refused.flags;
    }
  });
}

TEST(MakeFoldersBeneath, MakesTheMissingFoldersAndRefusesALinkOnTheWay) {
  with_and_without_openat2([] {
    ScratchFolder scratch;
    fs::create_directory(scratch.path() / "elsewhere");
    fs::create_directory_symlink(scratch.path() / "elsewhere", scratch.path() / "link");
    const UniqueFd folder(open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto made = make_folders_beneath(folder.get(), "a/b/c", "shown/a/b/c");
    ASSERT_TRUE(made);
    // The outcome carries a bool besides success or failure; it is true here, where none of the
    // three folders existed.
    EXPECT_TRUE(*made);
    EXPECT_TRUE(fs::is_directory(scratch.path() / "a/b/c"));
    // A link is refused even as the last part, although it leads to a folder that exists.
    for (const char* through_link : {"link/d", "link"}) {
      const auto refused =
          make_folders_beneath(folder.get(), through_link, std::string("shown/") + through_link);
      ASSERT_FALSE(refused) << through_link;
      EXPECT_EQ(refused.error().error, std::string("can't create folder shown/") + through_link +
                                           ": " + SYMLINK_IN_THE_WAY);
    }
    // Following the link for "link/d" would have made "elsewhere/d".
    EXPECT_TRUE(fs::is_empty(scratch.path() / "elsewhere"));
  });
}

TEST(RemoveStaleTemporaries, RemovesOnlyTheTemporariesOfThisProgram) {
  ScratchFolder scratch;
  // A temporary has a leading dot, a name and the suffix. Of the near misses, "c.tavena-part"
  // lacks the dot, ".tavena-part" has no name between dot and suffix, and ".hidden" lacks the
  // suffix, so they must stay.
  for (const char* name :
       {".a.tavena-part", ".b.tavena-part", "c.tavena-part", ".tavena-part", ".hidden", "plain"}) {
    write_file(scratch.path() / name, "x");
  }
  const UniqueFd folder(open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  remove_stale_temporaries(folder.get());
  EXPECT_EQ(tree(scratch.path()),
            (std::vector<std::string>{".hidden", ".tavena-part", "c.tavena-part", "plain"}));
}

TEST(PublishFile, NamesANamelessFileAndReplacesWhatStoodThere) {
  ScratchFolder scratch;
  write_file(scratch.path() / "member", "old");
  const UniqueFd folder(open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Made in the folder it will be published to, so both are on one file system and the file can be
  // linked without a copy.
  const UniqueFd file = nameless_file(scratch.path(), "new");
  ASSERT_TRUE(publish_file(file.get(), folder.get(), "member", "shown/member"));
  EXPECT_EQ(read_file(scratch.path() / "member"), "new");
  // A link cannot be made over a name already taken, so replacing "old" needs more than one step;
  // this shows that no name from in between remains.
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{"member"});
}

TEST(PublishFile, RefusesASymbolicLinkAndLeavesItsTarget) {
  ScratchFolder scratch;
  write_file(scratch.path() / "target", "kept");
  fs::create_symlink(scratch.path() / "target", scratch.path() / "member");
  const UniqueFd folder(open(scratch.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd file = nameless_file(scratch.path(), "new");
  const auto published = publish_file(file.get(), folder.get(), "member", "shown/member");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().error,
            std::string("can't write shown/member: ") + SYMLINK_IN_THE_WAY);
  // Writing through the link would have landed in the target, so its contents are what proves the
  // refusal.
  EXPECT_EQ(read_file(scratch.path() / "target"), "kept");
}

// Into a folder on another file system the nameless file cannot be linked: its contents are
// copied, whole, into a file that gets the default mode under the umask like every other.
TEST(PublishFile, CopiesAcrossFileSystemsWithTheDefaultModeUnderTheUmask) {
  SmallDisk disk(SMALL_DISK_BYTES);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  ScratchFolder scratch;
  const ScopedUmask umask(027);
  const std::string contents(300 * 1024, 'c');  // more than one chunk of the copy
  const UniqueFd file = nameless_file(scratch.path(), contents);
  const UniqueFd folder(open(disk.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(publish_file(file.get(), folder.get(), "member", "shown/member"));
  EXPECT_EQ(read_file(disk.path() / "member"), contents);
  EXPECT_EQ(permission_bits(disk.path() / "member"), 0640);
  EXPECT_EQ(tree(disk.path()), std::vector<std::string>{"member"});
}

// A mode given is the file's before its name, whether it is linked fresh, over a file, or copied
// onto another file system: whatever sees the name sees the bits.
TEST(PublishFile, GivesTheModeBeforeTheName) {
  SmallDisk disk(SMALL_DISK_BYTES);
  ScratchFolder scratch;
  // Under this umask the default mode would be 0644, so 0755 can come only from the mode passed
  // in.
  const ScopedUmask umask(022);
  struct Case {
    std::string what;
    fs::path into;
    bool earlier;  // whether a file stands at the name already
  };
  std::vector<Case> cases = {{"fresh", scratch.path() / "fresh", false},
                             {"over a file", scratch.path() / "over", true}};
  // Without the disk the two cases on the scratch file system still run, so the test is not
  // skipped.
  if (disk.mounted()) cases.push_back({"another file system", disk.path(), true});
  for (const Case& c : cases) {
    fs::create_directories(c.into);
    if (c.earlier) write_file(c.into / "member", "old");
    const UniqueFd folder(open(c.into.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Made in the scratch folder in every case, so the first two cases stay on its file system and
    // the disk case has to cross to another.
    const UniqueFd file = nameless_file(scratch.path(), "new");
    ASSERT_TRUE(publish_file(file.get(), folder.get(), "member", "shown/member", 0755)) << c.what;
    EXPECT_EQ(read_file(c.into / "member"), "new") << c.what;
    EXPECT_EQ(permission_bits(c.into / "member"), 0755) << c.what;
    EXPECT_EQ(tree(c.into), std::vector<std::string>{"member"}) << c.what;
  }
}

TEST(CopyContents, CopiesFromTheStartWhateverTheOffset) {
  ScratchFolder scratch;
  write_file(scratch.path() / "from", "whole contents");
  const UniqueFd from(open((scratch.path() / "from").c_str(), O_RDONLY | O_CLOEXEC));
  // Moves past "whole ", so a copy from the current offset would give just "contents".
  ASSERT_EQ(lseek(from.get(), 6, SEEK_SET), 6);
  const UniqueFd to(open((scratch.path() / "to").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(copy_contents(from.get(), to.get(), "from", "to"));
  EXPECT_EQ(read_file(scratch.path() / "to"), "whole contents");
}

TEST(CopyContents, NamesTheSideThatFailed) {
  ScratchFolder scratch;
  write_file(scratch.path() / "file", "x");
  const UniqueFd readable(open((scratch.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd unreadable(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Reading a folder fails with EISDIR. The target cannot be written either, but the read comes
  // first, so the message names "from".
  const auto unread = copy_contents(unreadable.get(), readable.get(), "from", "to");
  // The descriptor is open for reading alone: the read succeeds and the write fails with EBADF,
  // which puts the blame on "to".
  const auto unwritten = copy_contents(readable.get(), readable.get(), "from", "to");
  ASSERT_FALSE(unread);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unread.error().error, "can't read from: Is a directory");
  EXPECT_EQ(unwritten.error().error, "can't write to: Bad file descriptor");
}

TEST(ReadRuns, HandsOverTheWholeFileInRunsFromItsStartWhateverTheOffset) {
  ScratchFolder scratch;
  write_file(scratch.path() / "file", "abcdefghij");
  const UniqueFd file(open((scratch.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(lseek(file.get(), 3, SEEK_SET), 3);
  // The buffer's size sets the length of a run: ten bytes through four come as 4, 4 and 2, at
  // offsets 0, 4 and 8.
  std::array<char, 4> buffer{};
  std::vector<std::pair<std::string, off_t>> runs;
  ASSERT_TRUE(read_runs(file.get(), buffer, [&](std::span<const char> run, off_t offset) {
    // Copied into a string because the run is a view that need not outlast this call.
    runs.emplace_back(std::string(run.begin(), run.end()), offset);
    return true;
  }));
  const std::vector<std::pair<std::string, off_t>> expected = {{"abcd", 0}, {"efgh", 4}, {"ij", 8}};
  EXPECT_EQ(runs, expected);
}

TEST(ReadRuns, StopsWhenTheTakerSaysSoOrAReadFails) {
  ScratchFolder scratch;
  write_file(scratch.path() / "file", "abcdefghij");
  const UniqueFd file(open((scratch.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  std::array<char, 4> buffer{};
  size_t taken = 0;
  EXPECT_FALSE(read_runs(file.get(), buffer, [&](std::span<const char>, off_t) {
    ++taken;
    return false;
  }));
  EXPECT_EQ(taken, 1u) << "no run after the taker stopped";

  const UniqueFd folder(open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed read gives the same false as a taker that stops, and here errno holds the reason.
  EXPECT_FALSE(read_runs(folder.get(), buffer, [](std::span<const char>, off_t) { return true; }));
  EXPECT_EQ(errno, EISDIR);
}

TEST(ReadAt, ReadsAtTheOffsetAndSaysWhereTheFileEnds) {
  ScratchFolder scratch;
  write_file(scratch.path() / "file", "abcdef");
  const UniqueFd file(open((scratch.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  std::array<char, 8> buffer{};
  // Six bytes less the offset of 2 leave 4, fewer than the 8 asked for. A read that starts at the
  // end gives 0, and an error gives -1 with errno set.
  ASSERT_EQ(read_at(file.get(), buffer.data(), buffer.size(), 2), 4);
  EXPECT_EQ(std::string(buffer.data(), 4), "cdef");
  EXPECT_EQ(read_at(file.get(), buffer.data(), buffer.size(), 6), 0);
  EXPECT_EQ(read_at(-1, buffer.data(), buffer.size(), 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(WriteWholeFile, ReplacesTheFileWithTheModeGivenAndNamesWhatItCannotWrite) {
  ScratchFolder scratch;
  // Longer than the new text, so writing over it without cutting it off would leave "new and
  // longer".
  write_file(scratch.path() / "file", "old and longer");
  ASSERT_TRUE(write_whole_file((scratch.path() / "file").string(), "new", 0640));
  EXPECT_EQ(read_file(scratch.path() / "file"), "new");
  EXPECT_EQ(permission_bits(scratch.path() / "file"), 0640);

  // The parent folder does not exist and is not made; the error names the full path as it was
  // passed in.
  const std::string missing = (scratch.path() / "missing" / "file").string();
  const auto written = write_whole_file(missing, "new", std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error, "can't write " + missing + ": No such file or directory");
}

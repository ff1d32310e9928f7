/*
 * Builds ZIP archives in memory, unpacks them into scratch folders and compares the resulting
 * tree, the contents and the error text with what is expected. The small tests first check path
 * cleaning, the printed member list and archive opening; the later ones go through extract() and
 * look at the disk. Tests of order and failure put a slow member first, so that later members
 * could be ready before it, and then check that the result still follows archive order. A watch on
 * the folder shows in which order names appear, while a search for hidden names shows whether
 * temporaries stayed behind. Archives that libzip would not write are made by patching the
 * finished bytes.
 */
#include "steps/extract.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "support/scratch.h"

namespace fs = std::filesystem;
using testing_support::make_zip;
using testing_support::Member;
using testing_support::read_file;
using testing_support::ScratchFolder;
using testing_support::tree;
using testing_support::write_file;

namespace {

StepOutcome<void> extract(const std::string& zip, const fs::path& folder) {
  return extract_members(zip, folder.string());
}

// Offsets within one central directory record, counted from its PK\1\2 signature. The 46 fixed
// bytes are followed by the name, the extra field and the comment, whose lengths are the three
// 16-bit values at 28, 30 and 32.
constexpr size_t CENTRAL_HEADER_BYTES = 46;
constexpr size_t CENTRAL_CRC_OFFSET = 16;
constexpr size_t CENTRAL_NAME_LENGTH_OFFSET = 28;
constexpr size_t CENTRAL_EXTRA_LENGTH_OFFSET = 30;
constexpr size_t CENTRAL_COMMENT_LENGTH_OFFSET = 32;

// Puts the low byte first, as ZIP stores numbers: 0x2c followed by 0x01 gives 300. The casts keep
// a byte above 0x7f from being sign-extended and spoiling the other half. The caller must keep at
// + 1 within the string.
uint16_t read_u16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Spoils the CRC that the central directory records for the member `name`, so that reading the
// member fails its check.
void spoil_crc(std::string& zip, const std::string& name) {
  // Local headers carry a different signature, so the search stops at central directory records
  // and leaves the copies of the name beside the data alone.
  for (size_t at = zip.find("PK\1\2"); at != std::string::npos; at = zip.find("PK\1\2", at + 1)) {
    const size_t length = read_u16(zip, at + CENTRAL_NAME_LENGTH_OFFSET);
    // Compares the whole stored name, so looking for "bad" does not stop at "bad/inner".
    if (zip.compare(at + CENTRAL_HEADER_BYTES, length, name) == 0) {
      // Flipping all bits of one CRC byte makes the value differ whatever it was, and changes no
      // length or offset in the archive.
      zip[at + CENTRAL_CRC_OFFSET] = static_cast<char>(zip[at + CENTRAL_CRC_OFFSET] ^ 0xff);
      return;
    }
    // The final -1 makes up for the loop's search from at + 1. With a 3-byte name and no extra
    // field or comment, at moves on by 48 and the search resumes at 49, exactly where the next
    // record begins.
    at += CENTRAL_HEADER_BYTES + length + read_u16(zip, at + CENTRAL_EXTRA_LENGTH_OFFSET) +
          read_u16(zip, at + CENTRAL_COMMENT_LENGTH_OFFSET) - 1;
  }
  // Without this, a misspelt name would leave the archive intact and the test would fail later
  // with a puzzling message.
  throw std::runtime_error("no member " + name + " to spoil");
}

// Members that keep one thread busy inflating the first while another writes the rest: a large
// compressible member, then `count` small files named <prefix>NN.
std::vector<Member> slow_first(const std::string& prefix, int count) {
  // Grows past 16 MiB by less than one line. The running line number keeps the lines distinct
  // while the text still compresses well.
  std::string large;
  for (int line = 0; large.size() < 16 * 1024 * 1024; ++line) {
    large += "line " + std::to_string(line) + " of the member that takes longest to inflate\n";
  }
  std::vector<Member> members = {{"large", large}};
  for (int i = 0; i < count; ++i) {
    // Pads to two digits only: 7 gives "07", while 299 stays "299". Names therefore sort in
    // archive order only up to a count of 100.
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    members.push_back({prefix + number, "small file " + number});
  }
  return members;
}

// Takes the first list by value and appends to that copy, so the operands stay unchanged and the
// members keep their order from left to right.
std::vector<Member> operator+(std::vector<Member> first, const std::vector<Member>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The names that appear in `folder` (created or renamed in), in the order they appear; hidden
// names, the temporaries', left out.
class Appearances {
 public:
  // The watch must exist before the extraction starts, since earlier events are not reported. It
  // covers the folder itself and not its subfolders. Without IN_NONBLOCK the reading loop in
  // names() would hang once the queue is empty.
  explicit Appearances(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      throw std::runtime_error("can't watch " + folder.string());
    }
  }
  ~Appearances() { close(fd_); }
  // The object owns the descriptor; a copy would close it a second time.
  Appearances(const Appearances&) = delete;
  Appearances& operator=(const Appearances&) = delete;

  // Drains the queue, so a second call returns only what has appeared since the first.
  std::vector<std::string> names() {
    std::vector<std::string> names;
    // The buffer is read as inotify_event structures and needs their alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    // One read can return many events, and the loop ends when read() reports that no more are
    // queued.
    for (ssize_t got; (got = read(fd_, buffer, sizeof(buffer))) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // On overflow the kernel has dropped events, and an order check on an incomplete list
        // would mean nothing.
        if (event->mask & IN_Q_OVERFLOW) throw std::runtime_error("missed appearances");
        // The name is padded with NUL bytes and len counts the padding, so the text is taken up to
        // the first NUL while the step to the next event uses the whole len.
        const std::string name = event->len > 0 ? event->name : "";
        if (!name.empty() && !name.starts_with('.')) names.push_back(name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

// Every hidden name under `folder`: what temporaries would leave.
std::vector<std::string> hidden_names(const fs::path& folder) {
  std::vector<std::string> hidden;
  for (const std::string& path : tree(folder)) {
    // tree() lists folders with a trailing slash, and the filename of such a path is empty.
    // Cutting the slash lets a hidden folder "a/.x/" be seen as ".x".
    const std::string base =
        fs::path(path.ends_with('/') ? path.substr(0, path.size() - 1) : path).filename().string();
    if (base.starts_with('.')) hidden.push_back(path);
  }
  return hidden;
}

}  // namespace

TEST(SafeMemberPath, DropsEmptyDotAndDotDotParts) {
  // A ".." part is dropped without taking back the part before it: "a/./b/../c" becomes "a/b/c",
  // not "a/c". A backslash is no separator, and "..." is an ordinary name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.txt", "a/b.txt"},          {"../../evil", "evil"},
      {"/etc/passwd", "etc/passwd"},   {"a/./b/../c", "a/b/c"},
      {"//x//y//", "x/y"},             {"..", ""},
      {"./", ""},                      {"a\\..\\b", "a\\..\\b"},
      {"...", "..."},                  {"dir/", "dir"},
  };
  for (const auto& [stored, safe] : cases) EXPECT_EQ(safe_member_path(stored), safe) << stored;
}

TEST(FormatMemberList, QuotesEachNameInArchiveOrder) {
  EXPECT_EQ(format_member_list({}), "[]");
  EXPECT_EQ(format_member_list({"a"}), "['a']");
  EXPECT_EQ(format_member_list({"b/", "b/c", "a"}), "['b/', 'b/c', 'a']");
}

// Names come back as stored, with "../up" and the slash of "dir/" intact; cleaning them is left to
// safe_member_path.
TEST(MemberNames, ListsInArchiveOrder) {
  const std::string zip = make_zip({{"z", "1"}, {"dir/", ""}, {"dir/a", "2"}, {"../up", "3"}});
  auto archive = open_archive(zip);
  ASSERT_TRUE(archive);
  auto names = member_names(archive->get());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"z", "dir/", "dir/a", "../up"}));
}

TEST(OpenArchive, RefusesBytesThatAreNotAnArchive) {
  for (const std::string& bytes : {std::string("<html>Not here</html>"), std::string()}) {
    auto archive = open_archive(bytes);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().error, "can't open the package as a ZIP archive: Not a zip archive");
  }
}

TEST(Extract, WritesEachMemberAtItsSafePath) {
  struct Case {
    std::string what;
    std::vector<Member> members;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"nested files", {{"a.txt", "A"}, {"sub/deep/b.bin", std::string("\0\1\2", 3)}},
       {"a.txt", "sub/", "sub/deep/", "sub/deep/b.bin"}},
      {"dot-dot parts", {{"../../evil", "E"}, {"x/../../y", "Y"}}, {"evil", "x/", "x/y"}},
      {"leading slash", {{"/etc/passwd", "P"}}, {"etc/", "etc/passwd"}},
      {"folder members", {{"d/", ""}, {"d/e/", ""}, {"f/", ""}}, {"d/", "d/e/", "f/"}},
      {"only unsafe parts", {{"../", ""}, {"..", "lost"}, {"./", ""}}, {}},
      {"empty archive", {}, {}},
  };
  for (const Case& c : cases) {
    ScratchFolder scratch;
    // The target is one level below the scratch folder, so a member that climbed out by one level,
    // as "x/../../y" would, lands where the test can see it.
    const fs::path folder = scratch.path() / "install";
    fs::create_directory(folder);
    ASSERT_TRUE(extract(make_zip(c.members), folder)) << c.what;
    EXPECT_EQ(tree(folder), c.tree) << c.what;
    // The extra one is "install/" itself: the nested case has 4 paths inside it, so the scratch
    // folder must hold 5.
    EXPECT_EQ(tree(scratch.path()).size(), c.tree.size() + 1) << c.what << ": wrote outside";
  }
}

TEST(Extract, WritesContentsByteForByte) {
  std::string binary;
  // As 7919 is odd, each run of 256 bytes holds every byte value once (0, 239, 222 and so on), NUL
  // included. The product stays below 2^32 for all 300000 steps.
  for (unsigned i = 0; i < 300000; ++i) binary += static_cast<char>(i * 7919u % 256);
  ScratchFolder scratch;
  ASSERT_TRUE(extract(make_zip({{"big.bin", binary}, {"empty", ""}}), scratch.path()));
  EXPECT_EQ(read_file(scratch.path() / "big.bin"), binary);
  EXPECT_EQ(read_file(scratch.path() / "empty"), "");
}

// Only paths that the archive names are replaced; an existing folder such as plugins/ is added to,
// not emptied.
TEST(Extract, ReinstallReplacesMembersAndKeepsOtherFiles) {
  ScratchFolder scratch;
  write_file(scratch.path() / "app", "old app");
  write_file(scratch.path() / "user-settings.json", "mine");
  write_file(scratch.path() / "plugins/extra", "kept");
  ASSERT_TRUE(extract(make_zip({{"app", "new app"}, {"plugins/updater", "u"}}), scratch.path()));
  EXPECT_EQ(read_file(scratch.path() / "app"), "new app");
  EXPECT_EQ(read_file(scratch.path() / "user-settings.json"), "mine");
  EXPECT_EQ(read_file(scratch.path() / "plugins/extra"), "kept");
  EXPECT_EQ(tree(scratch.path()),
            (std::vector<std::string>{"app", "plugins/", "plugins/extra", "plugins/updater",
                                      "user-settings.json"}));
}

TEST(Extract, GivesNewFilesTheDefaultModeUnderTheUmask) {
  // Each expected mode is 0666 with the mask's bits cleared: 022 gives 0644 and 077 gives 0600.
  // The file that was 0755 must end with the same mode, so a replacement does not inherit the old
  // permissions.
  for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {0, 0666}}) {
    testing_support::ScopedUmask umask(mask);
    ScratchFolder scratch;
    write_file(scratch.path() / "was-runnable", "old");
    fs::permissions(scratch.path() / "was-runnable", fs::perms(0755));
    ASSERT_TRUE(extract(make_zip({{"fresh", "f"}, {"was-runnable", "new"}}), scratch.path()));
    EXPECT_EQ(testing_support::permission_bits(scratch.path() / "fresh"), mode) << mask;
    EXPECT_EQ(testing_support::permission_bits(scratch.path() / "was-runnable"), mode) << mask;
  }
}

// Linux refuses to open a running program for writing (ETXTBSY), so this passes only if the new
// file takes over the name instead of being written into the old one.
TEST(Extract, ReplacesAnExecutableThatIsRunning) {
  ScratchFolder scratch;
  const fs::path program = scratch.path() / "tavena-linux_x64";
  fs::copy_file("/bin/sleep", program);
  pid_t child = 0;
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);

  auto replaced = extract(make_zip({{"tavena-linux_x64", "new build"}}), scratch.path());
  // The child is stopped and reaped before the assertion, which would otherwise leave the test
  // early with the child still running.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(replaced) << replaced.error().error;
  EXPECT_EQ(read_file(program), "new build");
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{"tavena-linux_x64"});
}

TEST(Extract, StopsAtAMemberThatCannotBeWritten) {
  struct Case {
    std::string what;
    std::string in_the_way;  // made before extracting, as a folder ("x/") or a file ("x")
    std::string error;       // with <folder> for the installation folder
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"member path is a folder", "b/", "can't write <folder>/b: Is a directory",
       {"a", "b/"}},
      {"parent is a file", "b", "can't create folder <folder>/b: Not a directory",
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    ScratchFolder scratch;
    const fs::path folder = scratch.path();
    if (c.in_the_way.ends_with('/')) {
      fs::create_directory(folder / c.in_the_way);
    } else {
      write_file(folder / c.in_the_way, "in the way");
    }
    // A folder "b/" blocks a file member "b", while a file "b" blocks the folder that "b/inner"
    // needs. Member "c" follows in both cases and must not appear.
    const std::string member = c.in_the_way.ends_with('/') ? "b" : "b/inner";
    auto result = extract(make_zip({{"a", "A"}, {member, "B"}, {"c", "C"}}), folder);
    ASSERT_FALSE(result) << c.what;
    std::string expected = c.error;
    expected.replace(expected.find("<folder>"), 8, folder.string());
    EXPECT_EQ(result.error().error, expected) << c.what;
    EXPECT_EQ(tree(folder), c.tree) << c.what << ": members after the failure or temporaries";
  }
}

// The small files can be inflated long before "large" is done, yet "large" must appear first,
// followed by f00 to f59, "d" and "e".
TEST(Extract, NamesMembersInArchiveOrderWhileInflatingAhead) {
  ScratchFolder scratch;
  const std::vector<Member> members =
      slow_first("f", 60) + std::vector<Member>{{"d/", ""}, {"d/inner", "I"}, {"e", "E"}};
  Appearances appearances(scratch.path());
  ASSERT_TRUE(extract(make_zip(members), scratch.path()));
  std::vector<std::string> expected;
  for (const Member& member : members) {
    // The watch does not reach into subfolders, so "d/inner" causes no event in the watched
    // folder; its contents are checked separately.
    if (!member.name.starts_with("d/")) expected.push_back(member.name);
  }
  expected.insert(expected.end() - 1, "d");  // "d/" appears as "d", and "d/inner" inside it
  EXPECT_EQ(appearances.names(), expected);
  EXPECT_EQ(read_file(scratch.path() / "d/inner"), "I");
  EXPECT_EQ(read_file(scratch.path() / "f59"), "small file 59");
  EXPECT_EQ(hidden_names(scratch.path()), std::vector<std::string>{});
}

TEST(Extract, FailureAtAMemberLeavesExactlyTheMembersBeforeIt) {
  struct Case {
    std::string what;
    std::string failing;     // the member that fails, between a0.. and b0..
    std::string in_the_way;  // made before extracting, as a folder ("x/") or a file ("x")
    std::string error;       // with <folder> for the installation folder
  };
  const std::vector<Case> cases = {
      {"member cannot be read", "bad", "", "can't read member bad: CRC error"},
      {"member path is a folder", "bad", "bad/", "can't write <folder>/bad: Is a directory"},
      {"parent is a file", "bad/inner", "bad", "can't create folder <folder>/bad: Not a directory"},
  };
  for (const Case& c : cases) {
    ScratchFolder scratch;
    const fs::path folder = scratch.path();
    std::vector<std::string> expected_tree = {"large"};
    if (c.in_the_way.ends_with('/')) {
      fs::create_directory(folder / c.in_the_way);
      expected_tree.push_back(c.in_the_way);
    } else if (!c.in_the_way.empty()) {
      write_file(folder / c.in_the_way, "in the way");
      expected_tree.push_back(c.in_the_way);
    }
    const std::vector<Member> before = slow_first("a", 20);
    // Starts at 1 because "large" is already in the list.
    for (size_t i = 1; i < before.size(); ++i) expected_tree.push_back(before[i].name);
    // The list is compared with the sorted listing of tree(), where "bad" stands between "a19" and
    // "large".
    std::sort(expected_tree.begin(), expected_tree.end());
    std::vector<Member> after = slow_first("b", 40);
    // Keeping it would also give the archive a second member named "large".
    after.erase(after.begin());  // one large member, at the start, is enough
    std::string zip = make_zip(before + std::vector<Member>{{c.failing, "B"}} + after);
    // An empty in_the_way marks the case where the member itself is unreadable. The CRC is spoiled
    // in the finished bytes, since make_zip takes only names and contents.
    if (c.in_the_way.empty()) spoil_crc(zip, c.failing);

    auto result = extract(zip, folder);
    ASSERT_FALSE(result) << c.what;
    std::string expected = c.error;
    if (const size_t at = expected.find("<folder>"); at != std::string::npos) {
      expected.replace(at, 8, folder.string());
    }
    EXPECT_EQ(result.error().error, expected) << c.what;
    EXPECT_EQ(tree(folder), expected_tree)
        << c.what << ": members after the failure or temporaries";
  }
}

TEST(Extract, RepeatedNameEndsWithItsLastMember) {
  // libzip writes no repeated names: the archive gets stand-ins of the same length, renamed after.
  std::vector<Member> members = slow_first("f", 10);
  // The slow member gets the repeated name, so its successors may be ready while it is still being
  // inflated; an early one must not be overwritten by it afterwards.
  members[0].name = "same-1";
  members.push_back({"same-2", "second"});
  members.push_back({"g", "G"});
  members.push_back({"same-3", "third"});
  std::string zip = make_zip(members);
  for (const std::string stand_in : {"same-2", "same-3"}) {
    // The name stands in both the local header and the central directory, so each occurrence is
    // replaced. Equal lengths keep all recorded offsets valid, and the search can resume at the
    // same place because the new text no longer matches.
    for (size_t at = zip.find(stand_in); at != std::string::npos; at = zip.find(stand_in, at)) {
      zip.replace(at, stand_in.size(), "same-1");
    }
  }
  ScratchFolder scratch;
  Appearances appearances(scratch.path());
  ASSERT_TRUE(extract(zip, scratch.path()));
  EXPECT_EQ(read_file(scratch.path() / "same-1"), "third");
  const std::vector<std::string> names = appearances.names();
  // Guards the step back of three from the end below.
  ASSERT_GE(names.size(), 3u);
  // "second" must be put in place before "g" and "third" after it. A rename over an existing file
  // still shows up, as IN_MOVED_TO.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"same-1", "g", "same-1"}));
  EXPECT_EQ(hidden_names(scratch.path()), std::vector<std::string>{});
}

TEST(Extract, ReplacesATemporaryLeftByAKilledRun) {
  ScratchFolder scratch;
  // The leftover has the name that the temporary for "sub/app" takes: hidden, in the member's own
  // folder. It must neither block the member nor survive.
  write_file(scratch.path() / "sub/.app.tavena-part", "left by a killed run");
  ASSERT_TRUE(extract(make_zip({{"sub/app", "new"}, {"other", "O"}}), scratch.path()));
  EXPECT_EQ(read_file(scratch.path() / "sub/app"), "new");
  EXPECT_EQ(tree(scratch.path()), (std::vector<std::string>{"other", "sub/", "sub/app"}));
}

TEST(Extract, WritesIntoAFolderOnAnotherFileSystem) {
  ScratchFolder scratch;
  const fs::path elsewhere = "/dev/shm";
  struct stat here = {};
  struct stat there = {};
  if (stat(scratch.path().c_str(), &here) != 0 || stat(elsewhere.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system beside " << scratch.path();
  }
  char pattern[] = "/dev/shm/tavena-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path other = pattern;
  // A member below "linked" ends up on the other file system, while "b" stays on the first.
  // rename() cannot cross file systems, so a temporary kept in the installation folder could not
  // simply be renamed to "linked/a".
  fs::create_directory_symlink(other, scratch.path() / "linked");
  auto extracted = extract(make_zip({{"linked/a", "across"}, {"b", "B"}}), scratch.path());
  // Results are collected and the folder under /dev/shm is removed before the assertions, because
  // a failing ASSERT returns at once and the folder lies outside the scratch folder.
  const std::vector<std::string> there_tree = tree(other);
  const std::string contents = fs::exists(other / "a") ? read_file(other / "a") : "";
  fs::remove_all(other);
  ASSERT_TRUE(extracted) << extracted.error().error;
  EXPECT_EQ(contents, "across");
  EXPECT_EQ(there_tree, std::vector<std::string>{"a"});
}

TEST(Extract, FinishesWithFewDescriptorsAndPutsTheLimitBack) {
  const std::vector<Member> members = slow_first("f", 300);
  const std::string zip = make_zip(members);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  {
    ScratchFolder scratch;
    ASSERT_TRUE(extract(zip, scratch.path()));
    // No member lies in a subfolder, so the tree has exactly one path per member: 301.
    EXPECT_EQ(tree(scratch.path()).size(), members.size());
  }
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);

  // A child process that may never open more than a few files at once.
  constexpr rlim_t FEW_DESCRIPTORS = 48;
  constexpr unsigned TIME_ALLOWED_SECONDS = 60;  // a hang would end in SIGALRM, not stall the run
  // Made before the fork, so that the parent can look at what the child wrote.
  ScratchFolder scratch;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(TIME_ALLOWED_SECONDS);
    // Lowering the hard limit together with the soft one keeps an unprivileged child from raising
    // it again. Doing so in a child leaves the limit of the test process alone.
    const rlimit few{FEW_DESCRIPTORS, FEW_DESCRIPTORS};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(2);
    const auto extracted = extract(zip, scratch.path());
    // _exit skips destructors and the rest of the test run, which belong to the parent; scratch in
    // particular is still needed there. Status 1 means a wrong extraction, and 2 above means the
    // limit could not be set.
    _exit(extracted && tree(scratch.path()).size() == members.size() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child ended by SIGALRM has not exited by itself, so WIFEXITED is false and the hang counts
  // as a failure.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(read_file(scratch.path() / "f299"), "small file 299");
}

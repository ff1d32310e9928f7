#include "steps/extract.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

// Opens `zip` and extracts it into `folder`; the bytes stay alive for the archive's use.
StepOutcome<void> extract(const std::string& zip, const fs::path& folder) {
  auto archive = open_archive(zip);
  if (!archive) return std::unexpected(archive.error());
  return extract_members(archive->get(), folder.string());
}

}  // namespace

TEST(SafeMemberPath, DropsEmptyDotAndDotDotParts) {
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
    const fs::path folder = scratch.path() / "install";
    fs::create_directory(folder);
    ASSERT_TRUE(extract(make_zip(c.members), folder)) << c.what;
    EXPECT_EQ(tree(folder), c.tree) << c.what;
    EXPECT_EQ(tree(scratch.path()).size(), c.tree.size() + 1) << c.what << ": wrote outside";
  }
}

TEST(Extract, WritesContentsByteForByte) {
  std::string binary;
  for (unsigned i = 0; i < 300000; ++i) binary += static_cast<char>(i * 7919u % 256);
  ScratchFolder scratch;
  ASSERT_TRUE(extract(make_zip({{"big.bin", binary}, {"empty", ""}}), scratch.path()));
  EXPECT_EQ(read_file(scratch.path() / "big.bin"), binary);
  EXPECT_EQ(read_file(scratch.path() / "empty"), "");
}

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

TEST(Extract, ReplacesAnExecutableThatIsRunning) {
  ScratchFolder scratch;
  const fs::path program = scratch.path() / "tavena-linux_x64";
  fs::copy_file("/bin/sleep", program);
  pid_t child = 0;
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);

  auto replaced = extract(make_zip({{"tavena-linux_x64", "new build"}}), scratch.path());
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
    const std::string member = c.in_the_way.ends_with('/') ? "b" : "b/inner";
    auto result = extract(make_zip({{"a", "A"}, {member, "B"}, {"c", "C"}}), folder);
    ASSERT_FALSE(result) << c.what;
    std::string expected = c.error;
    expected.replace(expected.find("<folder>"), 8, folder.string());
    EXPECT_EQ(result.error().error, expected) << c.what;
    EXPECT_EQ(tree(folder), c.tree) << c.what << ": members after the failure or temporaries";
  }
}

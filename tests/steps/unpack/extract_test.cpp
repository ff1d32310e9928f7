#include "steps/unpack/extract.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "steps/base/files.h"
#include "support/child_process.h"
#include "support/extract_in_memory.h"
#include "support/raw_zip.h"
#include "support/scratch.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::extract_members;
using testing_support::Launch;
using testing_support::make_raw_zip;
using testing_support::make_stream_sharing_zip;
using testing_support::make_zip;
using testing_support::Member;
using testing_support::RawMember;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::ScratchFolder;
using testing_support::SYMLINK_MODE;
using testing_support::tree;
using testing_support::write_file;

namespace {

constexpr size_t CENTRAL_HEADER_BYTES = 46;
constexpr size_t CENTRAL_CRC_OFFSET = 16;
constexpr size_t CENTRAL_NAME_LENGTH_OFFSET = 28;
constexpr size_t CENTRAL_EXTRA_LENGTH_OFFSET = 30;
constexpr size_t CENTRAL_COMMENT_LENGTH_OFFSET = 32;
constexpr size_t CENTRAL_LOCAL_OFFSET_OFFSET = 42;
constexpr size_t LOCAL_HEADER_BYTES = 30;
constexpr size_t LOCAL_CRC_OFFSET = 14;
constexpr size_t LOCAL_NAME_LENGTH_OFFSET = 26;
constexpr const char* SYMLINK_REFUSAL = "a symbolic link is in the way";
constexpr size_t SHORT_MEMBER_BYTES = 1300;  // the bytes a short member holds
constexpr uint32_t DECLARED_BYTES = 1400;    // and those it declares

uint16_t read_u16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}

void put_u16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

void put_u32(std::string& bytes, size_t at, uint32_t value) {
  put_u16(bytes, at, static_cast<uint16_t>(value & 0xffff));
  put_u16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

// Spoils the CRC that the member `name` records, in its local header and in the central
// directory alike, so that the archive stays consistent but reading the member fails its check.
void spoil_crc(std::string& zip, const std::string& name) {
  bool spoiled = false;
  for (size_t at = zip.find("PK\3\4"); at != std::string::npos; at = zip.find("PK\3\4", at + 1)) {
    if (read_u16(zip, at + LOCAL_NAME_LENGTH_OFFSET) == name.size() &&
        zip.compare(at + LOCAL_HEADER_BYTES, name.size(), name) == 0) {
      zip[at + LOCAL_CRC_OFFSET] = static_cast<char>(zip[at + LOCAL_CRC_OFFSET] ^ 0xff);
      spoiled = true;
      break;
    }
  }
  for (size_t at = zip.find("PK\1\2"); spoiled && at != std::string::npos;
       at = zip.find("PK\1\2", at + 1)) {
    const size_t length = read_u16(zip, at + CENTRAL_NAME_LENGTH_OFFSET);
    if (zip.compare(at + CENTRAL_HEADER_BYTES, length, name) == 0) {
      zip[at + CENTRAL_CRC_OFFSET] = static_cast<char>(zip[at + CENTRAL_CRC_OFFSET] ^ 0xff);
      return;
    }
    at += CENTRAL_HEADER_BYTES + length + read_u16(zip, at + CENTRAL_EXTRA_LENGTH_OFFSET) +
          read_u16(zip, at + CENTRAL_COMMENT_LENGTH_OFFSET) - 1;
  }
  throw std::runtime_error("no member " + name + " to spoil");
}

// The archive with its first central entry pointing `shift` bytes past its local header.
std::string with_entry_moved(std::string zip, uint32_t shift) {
  const size_t at = zip.find("PK\1\2") + CENTRAL_LOCAL_OFFSET_OFFSET;
  const uint32_t offset = static_cast<uint32_t>(read_u16(zip, at)) | read_u16(zip, at + 2) << 16;
  put_u32(zip, at, offset + shift);
  return zip;
}

std::string with_folder(std::string text, const fs::path& folder) {
  for (size_t at; (at = text.find("<folder>")) != std::string::npos;) {
    text.replace(at, 8, folder.string());
  }
  return text;
}

// Members that keep one thread busy inflating the first while another writes the rest: a large
// compressible member, then `count` small files named <prefix>NN.
std::vector<Member> slow_first(const std::string& prefix, int count) {
  std::string large;
  for (int line = 0; large.size() < 16 * 1024 * 1024; ++line) {
    large += "line " + std::to_string(line) + " of the member that takes longest to inflate\n";
  }
  std::vector<Member> members = {{"large", large}};
  for (int i = 0; i < count; ++i) {
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    members.push_back({prefix + number, "small file " + number});
  }
  return members;
}

std::vector<Member> operator+(std::vector<Member> first, const std::vector<Member>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The extraction on its threads, or one member after another as where the file system has no
// nameless files: both must write the same files in the same order and fail alike.
enum class Path { Threaded, InOrder };

class Extract : public testing::TestWithParam<Path> {
 protected:
  static StepOutcome<void> extract(const std::string& zip, const fs::path& folder,
                                   size_t threads = EXTRACT_THREADS) {
    if (GetParam() == Path::Threaded) return extract_members(zip, folder.string(), threads);
    const auto handle = open_folder(folder.string());
    if (!handle) return std::unexpected(handle.error());
    const std::span<const char> runs[] = {zip};
    auto archive = open_archive(PackagePieces(runs));
    if (!archive) return std::unexpected(archive.error());
    return extract_in_order(archive->get(), runs, handle->get(), folder.string());
  }

  // extract, with every file given the bits the arrangement for `system` gives it.
  static StepOutcome<void> extract_for(const std::string& zip, const fs::path& folder,
                                       std::string_view system) {
    const auto handle = open_folder(folder.string());
    if (!handle) return std::unexpected(handle.error());
    auto archive = open_archive(zip);
    if (!archive) return std::unexpected(archive.error());
    const std::span<const char> runs[] = {zip};
    if (GetParam() == Path::InOrder) {
      return extract_in_order(archive->get(), runs, handle->get(), folder.string(), system);
    }
    return extract_members(archive->get(), runs, handle->get(), folder.string(), EXTRACT_THREADS,
                           PreparedFile(), system);
  }
};

// The names that appear in `folder` (created or renamed in), in the order they appear; hidden
// names, the temporaries', left out.
class Appearances {
 public:
  explicit Appearances(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd_ || inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      throw std::runtime_error("can't watch " + folder.string());
    }
  }

  std::vector<std::string> names() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = read(fd_.get(), buffer, sizeof(buffer))) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) throw std::runtime_error("missed appearances");
        const std::string name = event->len > 0 ? event->name : "";
        if (!name.empty() && !name.starts_with('.')) names.push_back(name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  UniqueFd fd_;
};

// Every hidden name under `folder`: what temporaries would leave.
std::vector<std::string> hidden_names(const fs::path& folder) {
  std::vector<std::string> hidden;
  for (const std::string& path : tree(folder)) {
    const std::string base =
        fs::path(path.ends_with('/') ? path.substr(0, path.size() - 1) : path).filename().string();
    if (base.starts_with('.')) hidden.push_back(path);
  }
  return hidden;
}

}  // namespace

TEST(SafeMemberPath, DropsEmptyDotAndDotDotParts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.txt", "a/b.txt"},
      {"../../evil", "evil"},
      {"/etc/passwd", "etc/passwd"},
      {"a/./b/../c", "a/b/c"},
      {"//x//y//", "x/y"},
      {"..", ""},
      {"./", ""},
      {"a\\..\\b", "a\\..\\b"},
      {"...", "..."},
      {"dir/", "dir"},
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

// The body of a package arrives in blocks: read through them, every member is whole wherever the
// blocks end, empty blocks included, and a package of nothing but empty blocks is no archive.
TEST(OpenArchive, ReadsAnArchiveHeldInPieces) {
  const std::vector<Member> members = {
      {"a.txt", std::string(5000, 'a')}, {"dir/", ""}, {"dir/b", "bee"}};
  const std::string zip = make_zip(members);
  const std::string_view bytes = zip;
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{31}, size_t{1000}, zip.size()}) {
    std::vector<std::span<const char>> pieces;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      pieces.emplace_back(bytes.substr(at, piece));
      pieces.emplace_back();  // an empty run, as a block not yet written would be
    }
    auto archive = open_archive(pieces);
    ASSERT_TRUE(archive) << piece << ": " << archive.error().error;
    for (size_t index = 0; index < members.size(); ++index) {
      std::string contents(members[index].contents.size(), '\0');
      zip_file_t* member = zip_fopen_index(archive->get(), index, 0);
      ASSERT_NE(member, nullptr) << piece;
      EXPECT_EQ(zip_fread(member, contents.data(), contents.size()),
                static_cast<zip_int64_t>(contents.size()));
      zip_fclose(member);
      EXPECT_EQ(contents, members[index].contents) << piece << " " << members[index].name;
    }
  }
  const std::vector<std::span<const char>> empty(3);
  auto archive = open_archive(empty);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().error, "can't open the package as a ZIP archive: Not a zip archive");
}

// Naming the time-zone file keeps the local time that mktime gives, and never overrides a TZ set.
TEST(PinTimeZone, NamesTheSystemFileOnlyWhereTzIsUnset) {
  std::tm date{};
  date.tm_year = 2026 - 1900;
  date.tm_mon = 6;
  date.tm_mday = 1;
  date.tm_hour = 12;
  {
    const ScopedEnv unset("TZ", std::nullopt);
    std::tm before = date;
    const std::time_t unpinned = std::mktime(&before);
    pin_time_zone();
    ASSERT_NE(std::getenv("TZ"), nullptr);
    EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
    std::tm after = date;
    EXPECT_EQ(std::mktime(&after), unpinned);
  }
  const ScopedEnv chosen("TZ", "UTC");
  pin_time_zone();
  EXPECT_STREQ(std::getenv("TZ"), "UTC");
}

TEST_P(Extract, WritesEachMemberAtItsSafePath) {
  struct Case {
    std::string what;
    std::vector<Member> members;
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"nested files",
       {{"a.txt", "A"}, {"sub/deep/b.bin", std::string("\0\1\2", 3)}},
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

TEST_P(Extract, WritesContentsByteForByte) {
  std::string binary;
  for (unsigned i = 0; i < 300000; ++i) binary += static_cast<char>(i * 7919u % 256);
  ScratchFolder scratch;
  ASSERT_TRUE(extract(make_zip({{"big.bin", binary}, {"empty", ""}}), scratch.path()));
  EXPECT_EQ(read_file(scratch.path() / "big.bin"), binary);
  EXPECT_EQ(read_file(scratch.path() / "empty"), "");
}

TEST_P(Extract, ReinstallReplacesMembersAndKeepsOtherFiles) {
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

TEST_P(Extract, GivesNewFilesTheDefaultModeUnderTheUmask) {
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

// Arranged for Linux, the main executable is runnable from the moment it has its name, whether
// it is new or replaces a file; every other file, and every file for another system, has a new
// file's bits.
TEST_P(Extract, GivesTheMainExecutableItsArrangedBitsBeforeItsName) {
  const testing_support::ScopedUmask umask(022);
  for (const auto& [system, bits] :
       {std::pair<std::string_view, mode_t>{"linux", 0755}, {"windows", 0644}}) {
    for (const bool earlier : {false, true}) {
      ScratchFolder scratch;
      if (earlier) write_file(scratch.path() / "tavena-linux_x64", "old");
      ASSERT_TRUE(extract_for(make_zip({{"tavena-linux_x64", "program"}, {"tavena.svg", "icon"}}),
                              scratch.path(), system));
      EXPECT_EQ(testing_support::permission_bits(scratch.path() / "tavena-linux_x64"), bits)
          << system << earlier;
      EXPECT_EQ(testing_support::permission_bits(scratch.path() / "tavena.svg"), 0644) << system;
    }
  }
}

TEST_P(Extract, ReplacesAnExecutableThatIsRunning) {
  ScratchFolder scratch;
  const fs::path program = scratch.path() / "tavena-linux_x64";
  fs::copy_file("/bin/sleep", program);
  auto running = std::make_unique<ChildProcess>(Launch{.argv = {program.string(), "30"}});

  auto replaced = extract(make_zip({{"tavena-linux_x64", "new build"}}), scratch.path());
  EXPECT_TRUE(running->running());
  running.reset();  // killed
  ASSERT_TRUE(replaced) << replaced.error().error;
  EXPECT_EQ(read_file(program), "new build");
  EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{"tavena-linux_x64"});
}

TEST_P(Extract, StopsAtAMemberThatCannotBeWritten) {
  struct Case {
    std::string what;
    std::string in_the_way;  // made before extracting, as a folder ("x/") or a file ("x")
    std::string error;       // with <folder> for the installation folder
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"member path is a folder", "b/", "can't write <folder>/b: Is a directory", {"a", "b/"}},
      {"parent is a file", "b", "can't create folder <folder>/b: Not a directory", {"a", "b"}},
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

TEST_P(Extract, NamesMembersInArchiveOrderWhileInflatingAhead) {
  ScratchFolder scratch;
  const std::vector<Member> members =
      slow_first("f", 60) + std::vector<Member>{{"d/", ""}, {"d/inner", "I"}, {"e", "E"}};
  Appearances appearances(scratch.path());
  ASSERT_TRUE(extract(make_zip(members), scratch.path()));
  std::vector<std::string> expected;
  for (const Member& member : members) {
    if (!member.name.starts_with("d/")) expected.push_back(member.name);
  }
  expected.insert(expected.end() - 1, "d");  // "d/" appears as "d", and "d/inner" inside it
  EXPECT_EQ(appearances.names(), expected);
  EXPECT_EQ(read_file(scratch.path() / "d/inner"), "I");
  EXPECT_EQ(read_file(scratch.path() / "f59"), "small file 59");
  EXPECT_EQ(hidden_names(scratch.path()), std::vector<std::string>{});
}

// Once it says so, the extraction reads no byte of the package again: bytes spoiled then leave
// every member as it was, and the names still come in archive order.
TEST(ExtractMembers, ReadsNoPackageByteOnceItSaysTheMembersAreRead) {
  ScratchFolder scratch;
  const std::vector<Member> members = slow_first("f", 60) + std::vector<Member>{{"e", "E"}};
  std::string zip = make_zip(members);
  const auto handle = open_folder(scratch.path().string());
  ASSERT_TRUE(handle);
  auto archive = open_archive(zip);
  ASSERT_TRUE(archive);
  const std::span<const char> runs[] = {zip};
  size_t told = 0;
  const PackageRead spoil = [&] {
    ++told;
    std::ranges::fill(zip, '\xff');
  };

  ASSERT_TRUE(extract_members(archive->get(), runs, handle->get(), scratch.path().string(),
                              EXTRACT_THREADS, PreparedFile(), {}, spoil));

  EXPECT_EQ(told, 1u);
  for (const Member& member : members) {
    EXPECT_EQ(read_file(scratch.path() / member.name), member.contents) << member.name;
  }
}

TEST_P(Extract, FailureAtAMemberLeavesExactlyTheMembersBeforeIt) {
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
    for (size_t i = 1; i < before.size(); ++i) expected_tree.push_back(before[i].name);
    std::sort(expected_tree.begin(), expected_tree.end());
    std::vector<Member> after = slow_first("b", 40);
    after.erase(after.begin());  // one large member, at the start, is enough
    std::string zip = make_zip(before + std::vector<Member>{{c.failing, "B"}} + after);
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

// libzip's consistency checks: many entries sharing one stream, named alike or apart, and an
// entry pointing past its data, are refused before anything is unpacked.
TEST(OpenArchive, RefusesInconsistentArchives) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"1000 entries of one name sharing one stream", make_stream_sharing_zip(1000, false),
       "File already exists"},
      {"1000 entries of different names sharing one stream", make_stream_sharing_zip(1000, true),
       "Zip archive inconsistent"},
      {"an entry pointing off its local header",
       with_entry_moved(make_zip({{"a", "A"}, {"b", "B"}}), 1), "Not a zip archive"},
  };
  for (const Case& c : cases) {
    auto archive = open_archive(c.bytes);
    ASSERT_FALSE(archive) << c.what;
    EXPECT_EQ(archive.error().error, "can't open the package as a ZIP archive: " + c.reason)
        << c.what;
    ScratchFolder scratch;
    EXPECT_FALSE(extract_members(c.bytes, scratch.path().string())) << c.what;
    EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{}) << c.what;
  }
}

// libzip hands out whatever a member inflates to, and checks only its CRC-32. A member fails the
// moment it passes the size it declares, or at its end when it falls short of it (its CRC-32 that
// of the bytes it holds), and nothing of it stays.
TEST_P(Extract, FailsAMemberWhoseLengthDiffersFromItsDeclaredSize) {
  struct Case {
    RawMember member;
    std::string error;
  };
  const std::vector<Case> cases = {
      {RawMember("big").with_trailing_zeros(30 << 20).with_declared_size(1 << 20),
       "can't read member big: it holds more than the 1048576 bytes it declares"},
      {RawMember("short", std::string(SHORT_MEMBER_BYTES, 's')).with_declared_size(DECLARED_BYTES),
       "can't read member short: it holds fewer than the 1400 bytes it declares"},
  };
  for (const Case& c : cases) {
    const std::string zip = make_raw_zip({RawMember("a", "A"), c.member, RawMember("c", "C")});
    for (const size_t threads : {size_t{1}, EXTRACT_THREADS}) {
      ScratchFolder scratch;
      auto extracted = extract(zip, scratch.path(), threads);
      ASSERT_FALSE(extracted) << c.error << threads;
      EXPECT_EQ(extracted.error().error, c.error) << threads;
      EXPECT_EQ(tree(scratch.path()), std::vector<std::string>{"a"}) << c.error << threads;
    }
  }
}

// Symbolic links that stand in the installation folder, on the way to a member or where one is to
// be written, are refused: the member fails, and what the link points at is never touched.
TEST_P(Extract, RefusesSymbolicLinksInTheFolderAndLeavesTheirTargetsAlone) {
  struct Case {
    std::string what;
    std::string link;  // made in the folder, pointing at the victim folder or file
    bool to_folder;
    std::vector<Member> members;
    std::string error;  // <folder> stands for the installation folder
  };
  const std::vector<Case> cases = {
      {"a folder on the way",
       "lib",
       true,
       {{"a", "A"}, {"lib/x", "X"}, {"c", "C"}},
       "can't create folder <folder>/lib: a symbolic link is in the way"},
      {"a folder member",
       "plugins",
       true,
       {{"a", "A"}, {"plugins/", ""}, {"plugins/updater", "theirs"}},
       "can't create folder <folder>/plugins: a symbolic link is in the way"},
      {"a folder deeper down",
       "lib/deep",
       true,
       {{"a", "A"}, {"lib/deep/er/x", "X"}},
       "can't create folder <folder>/lib/deep/er: a symbolic link is in the way"},
      {"the member's own name",
       "app",
       false,
       {{"a", "A"}, {"app", "theirs"}, {"c", "C"}},
       "can't write <folder>/app: a symbolic link is in the way"},
  };
  for (const Case& c : cases) {
    for (const size_t threads : {size_t{1}, EXTRACT_THREADS}) {
      ScratchFolder scratch;
      const fs::path folder = scratch.path() / "install";
      const fs::path victim = scratch.path() / "victim";
      if (c.to_folder) {
        write_file(victim / "updater", "mine");
      } else {
        write_file(victim, "mine");
      }
      fs::create_directories((folder / c.link).parent_path());
      fs::create_symlink(victim, folder / c.link);
      auto extracted = extract(make_zip(c.members), folder, threads);
      ASSERT_FALSE(extracted) << c.what;
      EXPECT_EQ(extracted.error().error, with_folder(c.error, folder)) << c.what;
      EXPECT_EQ(read_file(c.to_folder ? victim / "updater" : victim), "mine") << c.what;
      std::vector<std::string> outside;
      for (const std::string& path : tree(scratch.path())) {
        if (!path.starts_with("install/")) outside.push_back(path);
      }
      const std::vector<std::string> expected_outside =
          c.to_folder ? std::vector<std::string>{"victim/", "victim/updater"}
                      : std::vector<std::string>{"victim"};
      EXPECT_EQ(outside, expected_outside) << c.what << ": written beside the victim";
      EXPECT_TRUE(fs::exists(folder / "a")) << c.what;
      EXPECT_FALSE(fs::exists(folder / "c")) << c.what;
      EXPECT_EQ(hidden_names(folder), std::vector<std::string>{}) << c.what;
    }
  }
}

// A killed run can leave temporaries behind; the next run removes those of its own naming in every
// folder it writes, and leaves every other hidden file alone.
// Link members are made as links in their turn, over what an earlier installation left at their
// places; one whose target leaves the folder fails in its turn, naming it, and leaves the members
// before it alone.
TEST_P(Extract, MakesLinkMembersAsLinksInArchiveOrder) {
  const ScratchFolder folder;
  const auto link = [](const std::string& name, const std::string& target) {
    return RawMember(name, target).with_mode(SYMLINK_MODE);
  };
  write_file(folder.path() / "lib/libfoo.so", "an earlier installation's copy");
  fs::create_symlink("elsewhere", folder.path() / "current");
  const std::string zip = make_raw_zip({
      RawMember("lib/libfoo.so.1", "the library"),
      link("lib/libfoo.so", "libfoo.so.1"),
      link("current", "lib"),
      RawMember("after", "A"),
      link("up", ".."),
      RawMember("never", "N"),
  });
  auto outcome = extract(zip, folder.path());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error,
            "can't link member up to ..: its target leaves the installation "
            "folder");
  EXPECT_EQ(fs::read_symlink(folder.path() / "lib/libfoo.so"), "libfoo.so.1");
  EXPECT_EQ(fs::read_symlink(folder.path() / "current"), "lib");
  EXPECT_EQ(read_file(folder.path() / "current/libfoo.so"), "the library");
  EXPECT_EQ(tree(folder.path()), (std::vector<std::string>{"after", "current", "lib/",
                                                           "lib/libfoo.so", "lib/libfoo.so.1"}));
}

TEST_P(Extract, RemovesTemporariesAKilledRunLeft) {
  for (const size_t threads : {size_t{1}, EXTRACT_THREADS}) {
    ScratchFolder scratch;
    for (const char* left : {"sub/.app.tavena-part", "sub/.gone.tavena-part", ".top.tavena-part"}) {
      write_file(scratch.path() / left, "left by a killed run");
    }
    write_file(scratch.path() / ".settings", "mine");
    write_file(scratch.path() / "sub/.tavena-part", "mine too");
    write_file(scratch.path() / "untouched/.x.tavena-part", "not written by this package");
    ASSERT_TRUE(extract(make_zip({{"sub/app", "new"}, {"other", "O"}}), scratch.path(), threads));
    EXPECT_EQ(read_file(scratch.path() / "sub/app"), "new");
    EXPECT_EQ(tree(scratch.path()),
              (std::vector<std::string>{".settings", "other", "sub/", "sub/.tavena-part", "sub/app",
                                        "untouched/", "untouched/.x.tavena-part"}))
        << threads;
  }
}

// A file system mounted inside the installation folder is written across: the nameless file made
// on the folder's own file system is copied over.
TEST_P(Extract, WritesIntoAFolderOnAnotherFileSystem) {
  testing_support::SmallDisk other(1 << 20);
  if (!other.mounted()) GTEST_SKIP() << other.refusal();
  ScratchFolder scratch;
  fs::create_directory(scratch.path() / "mounted");
  if (mount(other.path().c_str(), (scratch.path() / "mounted").c_str(), nullptr, MS_BIND,
            nullptr) != 0) {
    GTEST_SKIP() << "can't bind-mount the small disk: " << std::strerror(errno);
  }
  auto extracted = extract(make_zip({{"mounted/a", "across"}, {"b", "B"}}), scratch.path());
  const std::vector<std::string> there_tree = tree(other.path());
  const std::string contents = read_file(other.path() / "a");
  umount2((scratch.path() / "mounted").c_str(), MNT_DETACH);
  ASSERT_TRUE(extracted) << extracted.error().error;
  EXPECT_EQ(contents, "across");
  EXPECT_EQ(there_tree, std::vector<std::string>{"a"});
}

TEST_P(Extract, FinishesWithFewDescriptorsAndPutsTheLimitBack) {
  const std::vector<Member> members = slow_first("f", 300);
  const std::string zip = make_zip(members);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  {
    ScratchFolder scratch;
    ASSERT_TRUE(extract(zip, scratch.path()));
    EXPECT_EQ(tree(scratch.path()).size(), members.size());
  }
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
  EXPECT_EQ(after.rlim_max, before.rlim_max);

  // A child process that may never open more than a few files at once.
  constexpr rlim_t FEW_DESCRIPTORS = 48;
  constexpr unsigned TIME_ALLOWED_SECONDS = 60;  // a hang would end in SIGALRM, not stall the run
  ScratchFolder scratch;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(TIME_ALLOWED_SECONDS);
    const rlimit few{FEW_DESCRIPTORS, FEW_DESCRIPTORS};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(2);
    const auto extracted = extract(zip, scratch.path());
    _exit(extracted && tree(scratch.path()).size() == members.size() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(read_file(scratch.path() / "f299"), "small file 299");
}

INSTANTIATE_TEST_SUITE_P(Paths, Extract, testing::Values(Path::Threaded, Path::InOrder),
                         [](const testing::TestParamInfo<Path>& path) {
                           return path.param == Path::Threaded ? "Threaded" : "InOrder";
                         });

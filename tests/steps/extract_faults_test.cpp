// The download step with hostile and broken packages, served over loopback HTTPS as the installer
// gets them. Every row checks the error record or the installation, the lines written, and that
// nothing was written outside the installation folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "package_site.h"
#include "steps/base/settings.h"
#include "steps/unpack/extract.h"
#include "steps/unpack/links.h"
#include "support/child_process.h"
#include "support/raw_zip.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr size_t LONGEST_NAME = 255;  // NAME_MAX of Linux file systems
constexpr size_t PATH_LIMIT = 4096;   // PATH_MAX
constexpr const char* OLD_PROGRAM = "the program of an earlier installation";
constexpr uint32_t BAD_CRC = 0xdeadbeef;
constexpr uint16_t IMPLODED = 6;  // a method of old archivers that libzip cannot inflate
constexpr uint32_t SHORT_MEMBER_BYTES = 1300;
constexpr uint32_t MISSING_BYTES = 100;  // between what a member holds and what it declares
// Long enough for the readers working ahead to go through every member before the end comes.
constexpr auto DIRECTORY_HELD_BACK = std::chrono::milliseconds(300);
constexpr std::chrono::milliseconds ZIP_LIMIT{20000};
constexpr size_t LONG_PART_BYTES = 2100;  // two of them make a path longer than a path may be

// The standard package as hand-built members, followed by `extra`.
std::vector<RawMember> package_with(const std::vector<RawMember>& extra) {
  std::vector<RawMember> members;
  for (const Member& member : package_members()) {
    members.emplace_back(member.name, member.contents);
  }
  members.insert(members.end(), extra.begin(), extra.end());
  return members;
}

// The names as libzip reads them: it hands a NUL inside a name back as a space.
std::vector<std::string> names_of(const std::vector<RawMember>& members) {
  std::vector<std::string> names;
  for (const RawMember& member : members) {
    names.push_back(member.name);
    std::replace(names.back().begin(), names.back().end(), '\0', ' ');
  }
  return names;
}

// The installation's tree with the files at `paths` and their folders added.
std::vector<std::string> tree_with(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> paths = {"plugins/", "tavena-linux_x64", "tavena.svg", "uninstaller",
                                    "updater"};
  for (const auto& [path, contents] : files) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      paths.push_back(path.substr(0, slash + 1));
    }
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Every path under `home` that is neither in the installation folder nor the applications folder.
std::vector<std::string> outside_the_installation(const fs::path& home) {
  std::vector<std::string> outside;
  for (const std::string& path : tree(home)) {
    if (!path.starts_with("Marlun/tavena-stable/") && !path.starts_with(".local/") &&
        path != "Marlun/" && path != "Marlun/tavena-stable/") {
      outside.push_back(path);
    }
  }
  return outside;
}

class ExtractFaults : public testing::Test {
 protected:
  ExtractFaults() { site_.start(); }

  fs::path folder() const { return installation_folder(home_.path()); }

  // Leaves an earlier installation's program in the folder, which a failed run must not damage.
  void install_earlier_program() const { write_file(folder() / "tavena-linux_x64", OLD_PROGRAM); }

  ScratchHome home_;
  PackageSite site_;
};

}  // namespace

// A body that is no archive, or no consistent one, is refused before anything is written.
TEST_F(ExtractFaults, PackageThatIsNoArchiveLeavesTheDiskUntouched) {
  const std::string zip = make_zip(package_members());
  struct Case {
    std::string what;
    std::string bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an html page", "<html>Not here</html>", "Not a zip archive"},
      {"the first half of an archive", zip.substr(0, zip.size() / 2), "Not a zip archive"},
      {"an archive missing its last byte", zip.substr(0, zip.size() - 1), "Not a zip archive"},
      {"two members of one name",
       make_raw_zip(package_with({RawMember("dup", "first"), RawMember("dup", "second")})),
       "File already exists"},
  };
  for (const Case& c : cases) {
    site_.answer_package(c.bytes);
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().error, "can't open the package as a ZIP archive: " + c.reason)
        << c.what;
    EXPECT_EQ(lines, "") << c.what;
    EXPECT_FALSE(fs::exists(home_.path() / "Marlun")) << c.what;
  }
}

// A member that cannot be unpacked ends the step after the members before it; the earlier
// installation's program, which the package would replace, stays whole, and no temporary stays.
TEST_F(ExtractFaults, MemberThatCannotBeUnpackedStopsTheStepAndKeepsTheOldFile) {
  const std::string long_path = [] {
    std::string path;
    while (path.size() <= PATH_LIMIT) path += std::string(LONGEST_NAME / 2, 'd') + "/";
    return path + "leaf";
  }();
  const RawMember new_program("tavena-linux_x64", "new");
  struct Case {
    std::string what;
    RawMember bad;
    std::vector<RawMember> after;  // members after the bad one, never reached
    std::string error;             // <folder> stands for the installation folder
  };
  const std::vector<Case> cases = {
      {"checksum mismatch",
       RawMember("tavena-linux_x64", "new").with_crc(BAD_CRC),
       {},
       "can't read member tavena-linux_x64: CRC error"},
      // Whether the readers working ahead reached it or not, the member fails the same way.
      {"member shorter than it declares",
       RawMember("tavena-linux_x64", std::string(SHORT_MEMBER_BYTES, 'n'))
           .with_declared_size(SHORT_MEMBER_BYTES + MISSING_BYTES),
       {},
       "can't read member tavena-linux_x64: it holds fewer than the 1400 bytes it declares"},
      {"member longer than it declares",
       RawMember("tavena-linux_x64", std::string(SHORT_MEMBER_BYTES, 'n'))
           .with_declared_size(SHORT_MEMBER_BYTES - MISSING_BYTES),
       {},
       "can't read member tavena-linux_x64: it holds more than the 1200 bytes it declares"},
      {"encrypted member",
       RawMember("tavena-linux_x64", "sealed").with_method(STORED).with_flags(ENCRYPTED_FLAG),
       {},
       "can't read member tavena-linux_x64: No password provided"},
      {"unsupported compression method",
       RawMember("tavena-linux_x64", "imploded").with_method(IMPLODED),
       {},
       "can't read member tavena-linux_x64: Compression method not supported"},
      {"name part longer than a file name may be",
       RawMember(std::string(LONGEST_NAME + 1, 'n'), "x"),
       {new_program},
       "can't write <folder>/" + std::string(LONGEST_NAME + 1, 'n') + ": File name too long"},
      {"path longer than a path may be",
       RawMember(long_path, "x"),
       {new_program},
       "can't create folder <folder>/" + long_path.substr(0, long_path.rfind('/')) +
           ": File name too long"},
      {"file, then a folder of the same name",
       RawMember("before/"),
       {new_program},
       "can't create folder <folder>/before: Not a directory"},
      {"folder, then a file of the same name",
       RawMember("plugins/"),
       {RawMember("plugins", "flat"), new_program},
       "can't write <folder>/plugins: Is a directory"},
      {"a link inside the folder, then a member through it",
       RawMember("escape", "plugins").with_mode(SYMLINK_MODE),
       {RawMember("escape/evil", "E"), new_program},
       "can't create folder <folder>/escape: a symbolic link is in the way"},
  };
  for (const Case& c : cases) {
    install_earlier_program();
    std::vector<RawMember> members = {RawMember("before", "B"), c.bad};
    members.insert(members.end(), c.after.begin(), c.after.end());
    site_.answer_package(make_raw_zip(members));
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_FALSE(outcome) << c.what;
    std::string error = c.error;
    if (const size_t at = error.find("<folder>"); at != std::string::npos) {
      error.replace(at, 8, folder().string());
    }
    EXPECT_EQ(outcome.error().error, error) << c.what;
    EXPECT_EQ(lines, "Files in the zip: " + format_member_list(names_of(members)) + "\n") << c.what;
    EXPECT_EQ(read_file(folder() / "before"), "B") << c.what;
    EXPECT_EQ(read_file(folder() / "tavena-linux_x64"), OLD_PROGRAM) << c.what;
    for (const std::string& path : tree(folder())) {
      EXPECT_FALSE(path.ends_with(".tavena-part")) << c.what << ": " << path;
    }
    EXPECT_EQ(outside_the_installation(home_.path()), std::vector<std::string>{}) << c.what;
    fs::remove_all(home_.path() / "Marlun");
  }
}

// Odd but readable members are unpacked as plain files inside the folder, and the installation
// completes around them.
TEST_F(ExtractFaults, OddMembersLandAsPlainFilesInsideTheFolder) {
  const std::string longest(LONGEST_NAME, 'L');
  struct Case {
    std::string what;
    std::vector<RawMember> extra;
    std::vector<std::pair<std::string, std::string>> files;  // path in the folder, contents
  };
  const std::vector<Case> cases = {
      {"backslashes are part of the name",
       {RawMember("..\\..\\evil", "E"), RawMember("a\\b", "AB")},
       {{"..\\..\\evil", "E"}, {"a\\b", "AB"}}},
      {"the longest name a file may have",
       {RawMember("plugins/" + longest, "long")},
       {{"plugins/" + longest, "long"}}},
      {"a NUL inside the name",
       {RawMember(std::string("nul\0/../../escaped", 18), "N")},
       {{"nul /escaped", "N"}}},
  };
  for (const Case& c : cases) {
    const std::vector<RawMember> members = package_with(c.extra);
    site_.answer_package(make_raw_zip(members));
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().error;
    std::string expected_lines = success_lines(folder());
    expected_lines.replace(0, expected_lines.find('\n'),
                           "Files in the zip: " + format_member_list(names_of(members)));
    EXPECT_EQ(lines, expected_lines) << c.what;
    for (const auto& [path, contents] : c.files) {
      struct stat status {};
      ASSERT_EQ(lstat((folder() / path).c_str(), &status), 0) << c.what << ": " << path;
      EXPECT_TRUE(S_ISREG(status.st_mode)) << c.what << ": " << path;
      EXPECT_EQ(read_file(folder() / path), contents) << c.what << ": " << path;
    }
    EXPECT_EQ(tree(folder()), tree_with(c.files)) << c.what;
    EXPECT_EQ(outside_the_installation(home_.path()), std::vector<std::string>{}) << c.what;
    fs::remove_all(home_.path() / "Marlun");
  }
}

// A package that Info-ZIP's zip wrote with --symlinks: its links are made as links where their
// targets stay inside the folder (a library's chain of names, a folder, a way up and back in), both
// on a first installation and over an earlier one whose files stand where the links go. The
// package arrives while the readers work ahead, who unpack the link members too: a link is still
// made from what the central directory says, never named from their files.
TEST_F(ExtractFaults, InstallsTheLinksThatInfoZipStores) {
  const fs::path tree_root = home_.path() / "package-tree";
  for (const Member& member : package_members()) {
    if (member.name.ends_with('/')) {
      fs::create_directories(tree_root / member.name);
    } else {
      write_file(tree_root / member.name, member.contents);
    }
  }
  write_file(tree_root / "lib/libfoo.so.1.2", "the library");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"lib/libfoo.so.1", "libfoo.so.1.2"},
      {"lib/libfoo.so", "libfoo.so.1"},
      {"current", "lib"},
      {"plugins/library", "../current/./libfoo.so"},
  };
  for (const auto& [path, target] : links) fs::create_symlink(target, tree_root / path);
  const fs::path zip = home_.path() / "package.zip";
  run_tool_or_throw({"sh", "-c", "cd \"$1\" && zip -q -r --symlinks \"$2\" .", "zip",
                     tree_root.string(), zip.string()},
                    ZIP_LIMIT);
  site_.answer_package(read_file(zip));
  fs::remove_all(tree_root);
  fs::remove(zip);

  for (const char* run : {"first installation", "over an earlier one"}) {
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_TRUE(outcome) << run << ": " << outcome.error().error;
    for (const auto& [path, target] : links) {
      EXPECT_TRUE(fs::is_symlink(folder() / path)) << run << ": " << path;
      EXPECT_EQ(fs::read_symlink(folder() / path), target) << run << ": " << path;
    }
    EXPECT_EQ(read_file(folder() / "plugins/library"), "the library") << run;
    EXPECT_EQ(read_file(folder() / "tavena.svg"), package_members()[1].contents) << run;
    EXPECT_EQ(outside_the_installation(home_.path()), std::vector<std::string>{}) << run;
    // What an earlier installer wrote for these members: files holding the targets' text.
    for (const auto& [path, target] : links) {
      fs::remove(folder() / path);
      write_file(folder() / path, target);
    }
  }
}

// A link whose target would lead out of the folder fails the step in its turn, naming the member:
// the members before it stay, nothing of it or after it is made, and nothing outside is touched.
// A target is resolved through the package's own links, whatever their order.
TEST_F(ExtractFaults, RefusesALinkThatLeadsOutOfTheFolder) {
  const auto link = [](const std::string& name, const std::string& target) {
    return RawMember(name, target).with_mode(SYMLINK_MODE);
  };
  struct Case {
    std::string what;
    std::vector<RawMember> links;  // after a first member "before", followed by a new program
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an absolute target",
       {link("lib/libc.so", "/usr/lib/x86_64-linux-gnu/libc.so.6")},
       "can't link member lib/libc.so to /usr/lib/x86_64-linux-gnu/libc.so.6: its target is an "
       "absolute path"},
      {"up out of the folder",
       {link("lib/up", "../..")},
       "can't link member lib/up to ../..: its target leaves the installation folder"},
      {"out of the folder and back in",
       {link("back", "../tavena-stable/tavena-linux_x64")},
       "can't link member back to ../tavena-stable/tavena-linux_x64: its target leaves the "
       "installation folder"},
      {"through a later link of the package that points outside",
       {link("data", "out/passwd"), link("out", "/etc")},
       "can't link member data to out/passwd: its target leaves the installation folder through "
       "the link out"},
      {"up through an earlier link of the package that stays inside",
       {link("sub/up", ".."), link("escape", "sub/up/..")},
       "can't link member escape to sub/up/..: its target leaves the installation folder through "
       "the link sub/up"},
      {"up through a later link of the package that stays inside",
       {link("escape", "sub/up/.."), link("sub/up", "..")},
       "can't link member escape to sub/up/..: its target leaves the installation folder through "
       "the link sub/up"},
      {"links that lead round each other",
       {link("a", "b"), link("b", "a")},
       "can't link member a to b: its target goes through more than 40 links"},
      {"an empty target", {link("empty", "")}, "can't link member empty: its target is empty"},
      {"a target that leads, through a later link, to a path longer than a path may be",
       {link("a", "b/" + std::string(LONG_PART_BYTES, 'x')),
        link("b", std::string(LONG_PART_BYTES, 'y'))},
       "can't link member a to b/" + std::string(LONG_PART_BYTES, 'x') +
           ": its target leads to a path longer than 4095 bytes"},
      {"a NUL byte in the target",
       {link("nul", std::string("lib\0/etc", 8))},
       "can't link member nul: its target holds a NUL byte"},
      {"a target longer than a path may be, refused before it is read",
       {link("long", std::string(MOST_LINK_TARGET_BYTES + 1, 'x'))},
       "can't read member long: its link target is longer than 4095 bytes"},
  };
  for (const Case& c : cases) {
    install_earlier_program();
    std::vector<RawMember> members = {RawMember("before", "B")};
    members.insert(members.end(), c.links.begin(), c.links.end());
    members.emplace_back("tavena-linux_x64", "new");
    site_.answer_package(make_raw_zip(members));
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().error, c.error) << c.what;
    EXPECT_EQ(read_file(folder() / "before"), "B") << c.what;
    EXPECT_EQ(read_file(folder() / "tavena-linux_x64"), OLD_PROGRAM) << c.what;
    const size_t named = std::string_view("can't link member ").size();
    const std::string refused = c.error.substr(named, c.error.find_first_of(" :", named) - named);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder() / refused))) << c.what;
    for (const std::string& path : tree(folder())) {
      EXPECT_FALSE(path.ends_with(".tavena-part")) << c.what << ": " << path;
    }
    EXPECT_EQ(outside_the_installation(home_.path()), std::vector<std::string>{}) << c.what;
    fs::remove_all(home_.path() / "Marlun");
  }
}

// The readers working ahead reach a member of a wrong length long before the central directory
// comes, held back here: the file they would make for it is never offered, and the member fails
// as the extraction from memory fails it. A member that ends short of the size it declares is
// told from the member declared only by its length: its CRC-32 matches the bytes it holds.
TEST_F(ExtractFaults, MemberOfAWrongLengthUnpackedAheadFailsAsAfterTheLastByte) {
  struct Case {
    std::string what;
    uint32_t declared;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"short of its declared size", SHORT_MEMBER_BYTES + MISSING_BYTES,
       "can't read member tavena-linux_x64: it holds fewer than the 1400 bytes it declares"},
      {"past its declared size", SHORT_MEMBER_BYTES - MISSING_BYTES,
       "can't read member tavena-linux_x64: it holds more than the 1200 bytes it declares"},
  };
  for (const Case& c : cases) {
    install_earlier_program();
    const std::vector<RawMember> members = {
        RawMember("before", "B"),
        RawMember("tavena-linux_x64", std::string(SHORT_MEMBER_BYTES, 'n'))
            .with_declared_size(c.declared)};
    const std::string package = make_raw_zip(members);
    const size_t directory = package.find("PK\1\2");
    ASSERT_NE(directory, std::string::npos);
    site_.answer([&](httplib::Response& response) {
      response.set_content_provider(
          package.size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < directory) return sink.write(package.data(), directory);
            std::this_thread::sleep_for(DIRECTORY_HELD_BACK);
            return sink.write(package.data() + offset, package.size() - offset);
          });
    });
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().error, c.error) << c.what;
    EXPECT_EQ(read_file(folder() / "before"), "B") << c.what;
    EXPECT_EQ(read_file(folder() / "tavena-linux_x64"), OLD_PROGRAM) << c.what;
    fs::remove_all(home_.path() / "Marlun");
  }
}

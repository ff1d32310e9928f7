// The download step over an installation that is already there: it reads the package's release
// index, fetches by range only the members, or blocks of members, that differ from what a full
// installation leaves, and ends with exactly the files, modes and lines of a full installation.
// Served by the reference nginx, or by a scripted server for a server's misbehaviour; signatures
// are the minisign tool's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "package_site.h"
#include "steps/base/settings.h"
#include "steps/download.h"
#include "steps/unpack/archive.h"
#include "steps/unpack/links.h"
#include "steps/unpack/write_budget.h"
#include "steps/update/release_index.h"
#include "support/child_process.h"
#include "support/layout_paths.h"
#include "support/minisign.h"
#include "support/range_answers.h"
#include "support/range_servers.h"
#include "support/reference_server.h"
#include "support/release.h"
#include "support/scratch.h"
#include "support/scripted_https.h"
#include "support/small_disk.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr const char* INDEX_TARGET = "/installer.index?mode=dk&op_system=linux";
constexpr const char* INDEX_SIGNATURE_TARGET = "/installer.index.minisig?mode=dk&op_system=linux";
constexpr const char* SIGNATURE_TARGET = "/installer.minisig?mode=dk&op_system=linux";
constexpr const char* PACKAGE_FILE = "dk-linux.zip";
constexpr size_t PROGRAM_BYTES = 40000;        // incompressible
constexpr size_t BIG_TEXT_BYTES = 600 * 1024;  // many blocks of TEST_BLOCK_BOUNDS
constexpr size_t SMALL_FILES = 12;
constexpr mode_t USER_ONLY = 0600;
constexpr auto LOG_SETTLING = std::chrono::milliseconds(50);
constexpr auto DRIVER_RUN_LIMIT = std::chrono::seconds(30);
constexpr int KILLED_STATUS = 128 + SIGKILL;  // as ChildProcess reports an end by SIGKILL
constexpr size_t MANY_FILES = 400;            // enough that naming them takes milliseconds
constexpr mode_t RUNNABLE = 0755;
constexpr size_t UPDATE_DISK_BYTES = 16 << 20;     // the first release and the companion fit
constexpr uint64_t LEFT_FREE_BYTES = 200 << 10;    // less than the large text the update rebuilds
constexpr uint64_t CHECK_MARGIN_BYTES = 64 << 10;  // what the room check asks for beyond the files
constexpr uint64_t FILLED_FREE_BYTES = 8 << 10;    // less than the program an update fetches

// Words a resource of text is made of, so that it deflates as text does.
const std::vector<std::string> WORDS = {"tavena ", "window ", "update ", "member ", "block ",
                                        "range ",  "folder ", "index ",  "\n",      "package "};

std::string incompressible(unsigned seed, size_t size) {
  std::mt19937 bytes(seed);
  std::string text(size, '\0');
  for (char& byte : text) byte = static_cast<char>(bytes());
  return text;
}

std::string text(unsigned seed, size_t size) {
  std::mt19937 pick(seed);
  std::string made;
  while (made.size() < size) made += WORDS[pick() % WORDS.size()];
  made.resize(size);
  return made;
}

// A package laid out as Tavena's with small files in folders and a large text deflated in
// blocks; the version changes what the test says.
struct Version {
  std::map<std::string, std::string> files;  // by member name; a name ending in "/" a folder
  std::vector<std::string> order;
  std::set<std::string> links;  // the members that are symbolic links, their targets as files'

  void set(const std::string& name, std::string contents) {
    if (!files.contains(name)) order.push_back(name);
    files[name] = std::move(contents);
    links.erase(name);
  }
  void link(const std::string& name, std::string target) {
    set(name, std::move(target));
    links.insert(name);
  }
  void remove(const std::string& name) {
    files.erase(name);
    links.erase(name);
    order.erase(std::find(order.begin(), order.end(), name));
  }
  Release release() const {
    std::vector<RawMember> members;
    for (const std::string& name : order) {
      RawMember member(name, files.at(name));
      if (links.contains(name)) member = member.with_mode(SYMLINK_MODE);
      members.push_back(name == "resources/big.txt" ? member.with_blocks(TEST_BLOCK_BOUNDS)
                                                    : member);
    }
    return make_release(members);
  }
};

Version first_version() {
  Version version;
  version.set("tavena-linux_x64", incompressible(1, PROGRAM_BYTES));
  version.set("tavena.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  version.set("plugins/", "");
  version.set("plugins/updater", "#!/bin/sh\necho updater\n");
  version.set("resources/", "");
  version.set("resources/big.txt", text(2, BIG_TEXT_BYTES));
  for (size_t file = 0; file < SMALL_FILES; ++file) {
    version.set("share/doc/file" + std::to_string(file) + ".txt",
                text(static_cast<unsigned>(10 + file), 3000 + file * 100));
  }
  return version;
}

// first_version with its programs changed, the main executable and the updater, and a small file.
Version programs_changed() {
  Version next = first_version();
  next.set("tavena-linux_x64", incompressible(5, PROGRAM_BYTES));
  next.set("plugins/updater", "#!/bin/sh\necho updater 2\n");
  next.set("share/doc/file3.txt", text(99, 2500));
  return next;
}

// Checks the main executable as a run that stopped midway from `old` to `next` may leave it: the
// old file or the new one, runnable either way.
void expect_main_executable_whole(const fs::path& folder, const Version& old, const Version& next,
                                  const std::string& what) {
  const std::string program = read_file(folder / "tavena-linux_x64");
  EXPECT_TRUE(program == old.files.at("tavena-linux_x64") ||
              program == next.files.at("tavena-linux_x64"))
      << what;
  EXPECT_EQ(permission_bits(folder / "tavena-linux_x64"), RUNNABLE) << what;
}

// Checks that an updater stands at the top and none of another release is left in plugins/.
void expect_one_updater(const fs::path& folder, const std::string& what) {
  ASSERT_TRUE(fs::exists(folder / "updater")) << what;
  if (fs::exists(folder / "plugins/updater")) {
    EXPECT_EQ(read_file(folder / "plugins/updater"), read_file(folder / "updater")) << what;
  }
}

// What a folder holds: every path below it with its kind, permission bits and bytes.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (const std::string& path : tree(folder)) {
    const fs::path full = folder / path;
    std::string what = std::to_string(permission_bits(full));
    if (fs::is_symlink(full)) {
      what += " link to " + fs::read_symlink(full).string();
    } else if (!path.ends_with('/')) {
      what += " " + read_file(full);
    }
    found[path] = what;
  }
  return found;
}

// The paths whose kind, bits or bytes differ between two folders' contents, each with what each
// holds there, shortened: a failure then shows what differs, not both folders whole.
std::string differences(const std::map<std::string, std::string>& found,
                        const std::map<std::string, std::string>& expected) {
  constexpr size_t SHOWN = 40;
  std::set<std::string> paths;
  for (const auto& [path, what] : found) paths.insert(path);
  for (const auto& [path, what] : expected) paths.insert(path);
  std::string listed;
  for (const std::string& path : paths) {
    const auto one = found.find(path);
    const auto other = expected.find(path);
    const std::string here = one == found.end() ? "(none)" : one->second.substr(0, SHOWN);
    const std::string there = other == expected.end() ? "(none)" : other->second.substr(0, SHOWN);
    if (one == found.end() || other == expected.end() || one->second != other->second) {
      listed += path + ": " + here + " | " + there + "\n";
    }
  }
  return listed;
}

// The lines of a successful run for `release` into `folder`.
std::string lines_for(const Release& release, const fs::path& folder) {
  std::vector<std::string> names;
  for (const IndexedMember& member : release.index.members) names.push_back(member.name);
  return "Files in the zip: " + format_member_list(names) + "\nRuta al archivo empaquetado: " +
         fs::canonical("/proc/self/exe").parent_path().string() + "/uninstaller\nTavena " +
         folder.string() + " (stable) downloaded successfully.\n";
}

// `targets` with each run of repeated ones given once: over HTTP/2 the package's changed runs
// are asked for one range a request, as many requests as runs far enough apart.
std::vector<std::string> runs_collapsed(std::vector<std::string> targets) {
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return targets;
}

// A home of its own, a CA, and the reference nginx serving the releases the test publishes.
class DownloadUpdate : public testing::Test {
 protected:
  DownloadUpdate() : pki_(make_test_pki(scratch_.path())) {
    CA_CURRENT = read_file(pki_.ca_cert);
    KEY_CURRENT.clear();
    PATH_CURRENT.clear();
    LIMITS_CURRENT = TransferLimits{};
  }

  // Starts nginx with `release` and its index published.
  void serve(const Release& release) {
    nginx_ = std::make_unique<ReferenceServer>(pki_, scratch_.path() / "nginx", release.zip);
    publish_index(release.index);
    URL_CURRENT = "https://localhost:" + std::to_string(nginx_->port());
  }

  // Puts `release` in place as a maker does: index (and signatures with a key) before package.
  void publish(const Release& release) {
    publish_index(release.index);
    nginx_->publish(PACKAGE_FILE, release.zip);
    if (!KEY_CURRENT.empty()) sign_package(release.zip);
  }

  void publish_index(const ReleaseIndex& index) {
    const std::string text = format_index(index);
    nginx_->publish(std::string(PACKAGE_FILE) + ".index", text);
    if (!KEY_CURRENT.empty()) {
      nginx_->publish(std::string(PACKAGE_FILE) + ".index.minisig",
                      signed_as(text, std::string(PACKAGE_FILE) + ".index"));
    }
  }

  void sign_package(const std::string& zip) {
    nginx_->publish(std::string(PACKAGE_FILE) + ".minisig", signed_as(zip, PACKAGE_FILE));
  }

  // The minisign signature of `bytes` signed as a file named `name`, by `keys`.
  std::string signed_as(const std::string& bytes, const std::string& name,
                        const MinisignKeys& keys = test_signers().maker) {
    const fs::path signing = scratch_.path() / "signing";
    fs::create_directories(signing);
    write_file(signing / name, bytes);
    return minisign_signature(keys, signing / name);
  }

  // Runs the step; expects it to succeed with the lines for `release`.
  void update_to(const Release& release, std::string* errors = nullptr) {
    std::string lines;
    auto outcome = run_download(&lines, errors);
    ASSERT_TRUE(outcome) << outcome.error().error;
    EXPECT_EQ(lines, lines_for(release, folder()));
  }

  // What a full installation of `release` into a fresh home leaves, from a server of its own;
  // with `error`, one that fails, and why.
  std::map<std::string, std::string> fresh_installation(const Release& release,
                                                        std::string* error = nullptr) {
    const ScratchHome fresh;
    const ScratchFolder served;
    const ReferenceServer nginx(pki_, served.path(), release.zip);
    const std::string base = URL_CURRENT;
    const std::string key = KEY_CURRENT;
    URL_CURRENT = "https://localhost:" + std::to_string(nginx.port());
    KEY_CURRENT.clear();
    std::string lines;
    const auto outcome = run_download(&lines);
    URL_CURRENT = base;
    KEY_CURRENT = key;
    if (error != nullptr) {
      EXPECT_FALSE(outcome);
      if (!outcome) *error = outcome.error().error;
      return contents_of(installation_folder(fresh.path()));
    }
    EXPECT_TRUE(outcome) << outcome.error().error;
    EXPECT_EQ(lines, lines_for(release, installation_folder(fresh.path())));
    return contents_of(installation_folder(fresh.path()));
  }

  fs::path folder() const { return installation_folder(home_.path()); }
  std::string url() const { return URL_CURRENT + REQUEST_TARGET; }

  // The requests nginx answered, once its log stands still: it logs each after the answer, which
  // the client may have taken whole before.
  std::vector<std::string> settled_targets() const {
    std::vector<std::string> last = nginx_->targets();
    for (;;) {
      std::this_thread::sleep_for(LOG_SETTLING);
      std::vector<std::string> now = nginx_->targets();
      if (now == last) return now;
      last = std::move(now);
    }
  }

  // The requests nginx answered since `from`.
  std::vector<std::string> targets_since(size_t from) const {
    const std::vector<std::string> all = settled_targets();
    return {all.begin() + static_cast<long>(from), all.end()};
  }
  uint64_t bytes_since(size_t from) const {
    settled_targets();
    const std::vector<uint64_t> all = nginx_->body_bytes();
    uint64_t sum = 0;
    for (size_t request = from; request < all.size(); ++request) sum += all[request];
    return sum;
  }

  ScratchFolder scratch_;
  ScratchHome home_;
  TestPki pki_;
  std::unique_ptr<ReferenceServer> nginx_;
};

}  // namespace

// Nothing changed: the index alone is asked for, compressed, no byte of the package, and the
// folder, the lines and the modes are a full installation's.
TEST_F(DownloadUpdate, NothingChangedFetchesTheIndexAlone) {
  const Release release = first_version().release();
  serve(release);
  update_to(release);
  EXPECT_EQ(settled_targets(), std::vector<std::string>{REQUEST_TARGET});
  update_to(release);
  EXPECT_EQ(settled_targets(), (std::vector<std::string>{REQUEST_TARGET, INDEX_TARGET}));
  EXPECT_LT(bytes_since(1), format_index(release.index).size());  // asked for compressed
  EXPECT_EQ(contents_of(folder()), fresh_installation(release));
  EXPECT_EQ(permission_bits(folder() / "tavena-linux_x64"), 0755U);
  EXPECT_TRUE(fs::exists(folder() / "updater"));
  EXPECT_FALSE(fs::exists(folder() / "plugins/updater"));
}

// A few members changed, one added in a new folder, the updater changed: one range request for
// them all, and the folder ends as a full installation of the new package leaves it.
TEST_F(DownloadUpdate, FetchesOnlyTheMembersThatChanged) {
  const Release first = first_version().release();
  Version next = first_version();
  next.set("share/doc/file3.txt", text(99, 2500));
  next.set("share/doc/file7.txt", text(98, 3700));
  next.set("plugins/updater", "#!/bin/sh\necho updater 2\n");
  next.set("share/new/added.txt", text(97, 1000));
  const Release second = next.release();
  serve(first);
  update_to(first);
  publish(second);
  const size_t before = settled_targets().size();
  update_to(second);
  EXPECT_EQ(runs_collapsed(targets_since(before)),
            (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET}));
  EXPECT_EQ(nginx_->statuses().back(), "206");
  EXPECT_LT(bytes_since(before + 1), second.zip.size() / 10);
  EXPECT_EQ(contents_of(folder()), fresh_installation(second));
}

// A large text edited in two places: only the blocks around the edits come, the rest is copied
// from the file on disk, and the file is the new one byte for byte.
TEST_F(DownloadUpdate, RebuildsALargeMemberFromItsChangedBlocks) {
  const Release first = first_version().release();
  Version next = first_version();
  std::string big = next.files["resources/big.txt"];
  big.replace(100000, 10, "EDITED ONCE");
  big.insert(400000, "AN INSERTION OF SOME WORDS ");
  next.set("resources/big.txt", big);
  const Release second = next.release();
  serve(first);
  update_to(first);
  publish(second);
  const size_t before = settled_targets().size();
  update_to(second);
  EXPECT_EQ(runs_collapsed(targets_since(before)),
            (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET}));
  const IndexedMember& member = second.index.members[5];
  ASSERT_EQ(member.name, "resources/big.txt");
  ASSERT_GT(member.blocks.size(), 20U);
  EXPECT_LT(bytes_since(before + 1), member.compressed_size / 4);
  EXPECT_TRUE(read_file(folder() / "resources/big.txt") == big);
  EXPECT_EQ(contents_of(folder()), fresh_installation(second));
}

// Files the user removed, changed (in bytes of the same size, or in their bits) come again from
// the same package; a file that no member names stays.
TEST_F(DownloadUpdate, RestoresMissingAndLocallyChangedFiles) {
  const Release release = first_version().release();
  serve(release);
  update_to(release);
  fs::remove(folder() / "share/doc/file1.txt");
  std::string changed = read_file(folder() / "share/doc/file2.txt");
  changed[10] = '#';
  write_file(folder() / "share/doc/file2.txt", changed);
  fs::permissions(folder() / "share/doc/file4.txt", static_cast<fs::perms>(USER_ONLY));
  fs::remove(folder() / "updater");
  write_file(folder() / "notes.txt", "the user's own");
  const size_t before = settled_targets().size();
  update_to(release);
  EXPECT_EQ(runs_collapsed(targets_since(before)),
            (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET}));
  std::map<std::string, std::string> expected = fresh_installation(release);
  expected["notes.txt"] = contents_of(folder())["notes.txt"];
  EXPECT_EQ(contents_of(folder()), expected);
}

// A symbolic link where a member goes is nothing an update plans around: the package comes
// whole and fails as a full installation does, the link's target untouched.
TEST_F(DownloadUpdate, LeavesALinkInTheWayToTheWholePackage) {
  const Release release = first_version().release();
  serve(release);
  update_to(release);
  write_file(scratch_.path() / "elsewhere.txt", "not the installer's");
  fs::remove(folder() / "share/doc/file1.txt");
  fs::create_symlink(scratch_.path() / "elsewhere.txt", folder() / "share/doc/file1.txt");
  const size_t before = settled_targets().size();
  std::string lines;
  std::string errors;
  const auto outcome = run_download(&lines, &errors);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error, "can't write " + (folder() / "share/doc/file1.txt").string() +
                                       ": a symbolic link is in the way");
  EXPECT_EQ(errors, "");
  EXPECT_EQ(targets_since(before), (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET}));
  EXPECT_EQ(read_file(scratch_.path() / "elsewhere.txt"), "not the installer's");
}

// A naming that stops midway, at a read-only folder while the update names its files, or at a
// link in the way while the whole package it fell back to is extracted, fails with the reason
// and leaves the main executable runnable: each file had its final bits before its name. The
// update names the updater straight at its place; the whole package leaves it in plugins/ for
// the arrangement.
TEST_F(DownloadUpdate, NamingStoppedMidwayLeavesTheProgramsWhole) {
  const Version old = first_version();
  const Version next = programs_changed();
  const Release first = old.release();
  const Release second = next.release();
  struct Case {
    std::string what;
    std::function<std::unique_ptr<ReadOnlyFolder>()> break_it;
    std::string failing;  // the member whose naming fails
    std::string reason;
    bool updated;  // whether the update names the files, not the whole package's extraction
  };
  const std::vector<Case> cases = {
      {"link in the way",
       [&] {
         fs::remove(folder() / "share/doc/file1.txt");
         fs::create_symlink(scratch_.path() / "elsewhere.txt", folder() / "share/doc/file1.txt");
         return std::unique_ptr<ReadOnlyFolder>();
       },
       "share/doc/file1.txt", "a symbolic link is in the way", false},
      {"read-only folder", [&] { return std::make_unique<ReadOnlyFolder>(folder() / "share/doc"); },
       "share/doc/file3.txt", "Read-only file system", true},
  };
  serve(first);
  for (const Case& c : cases) {
    fs::remove_all(home_.path() / "Marlun");
    publish(first);
    update_to(first);
    publish(second);
    const auto read_only = c.break_it();
    if (read_only && !read_only->mounted()) GTEST_SKIP() << read_only->refusal();
    std::string lines;
    const auto outcome = run_download(&lines);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().error,
              "can't write " + (folder() / c.failing).string() + ": " + c.reason)
        << c.what;
    expect_main_executable_whole(folder(), old, next, c.what);
    if (c.updated) expect_one_updater(folder(), c.what);
  }
}

// A release without an updater fails the arrangement after an update as after a full
// installation: the updater at the top is an earlier release's.
TEST_F(DownloadUpdate, AReleaseWithoutAnUpdaterFailsItsArrangement) {
  const Version old = first_version();
  Version next;
  for (const std::string& name : old.order) {
    if (name != "plugins/updater") next.set(name, old.files.at(name));
  }
  next.set("share/doc/file3.txt", text(99, 2500));
  serve(old.release());
  update_to(old.release());
  publish(next.release());
  std::string lines;
  const auto outcome = run_download(&lines);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error, "can't move " + (folder() / "plugins/updater").string() +
                                       " to " + (folder() / "updater").string() +
                                       ": No such file or directory");
}

// A run killed while the update names its files leaves the programs whole; the next run ends
// as a full installation.
TEST_F(DownloadUpdate, RunKilledWhileNamingLeavesTheProgramsWhole) {
  Version old = first_version();
  Version next = programs_changed();
  for (size_t file = 0; file < MANY_FILES; ++file) {
    const std::string name = "share/many/file" + std::to_string(file) + ".txt";
    old.set(name, "release 1 of " + name);
    next.set(name, "release 2 of " + name);
  }
  const Release first = old.release();
  const Release second = next.release();
  serve(first);
  update_to(first);
  publish(second);
  const fs::path program = folder() / "tavena-linux_x64";
  struct stat before {};
  ASSERT_EQ(stat(program.c_str(), &before), 0);
  const fs::path output = scratch_.path() / "killed";
  ChildProcess run(
      {.argv = {download_driver(), URL_CURRENT, pki_.ca_cert.string(), ""}, .output = output});
  // The main executable is the first member named: the naming has begun once it is replaced.
  const auto deadline = std::chrono::steady_clock::now() + DRIVER_RUN_LIMIT;
  for (struct stat now = before; now.st_ino == before.st_ino;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(output);
    ASSERT_TRUE(stat(program.c_str(), &now) == 0 || errno == ENOENT);
  }
  ASSERT_EQ(run.stop(SIGKILL, DRIVER_RUN_LIMIT), KILLED_STATUS) << read_file(output);
  expect_main_executable_whole(folder(), old, next, "killed while naming");
  expect_one_updater(folder(), "killed while naming");

  update_to(second);
  EXPECT_EQ(contents_of(folder()), fresh_installation(second));
}

// An update whose new files do not fit the free space fails before it fetches any of them, as a
// full installation fails for room, counting the files it writes in whole blocks and what each
// file costs beyond them: the folder stays exactly as it was.
TEST_F(DownloadUpdate, RefusesAnUpdateThatDoesNotFitBeforeFetching) {
  SmallDisk disk(UPDATE_DISK_BYTES);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const ScopedEnv home("HOME", disk.path().string());
  const fs::path installed = installation_folder(disk.path());
  Version next = first_version();
  std::string big = next.files["resources/big.txt"];
  big.replace(100000, 10, "EDITED ONCE");
  next.set("resources/big.txt", big);
  serve(first_version().release());
  std::string lines;
  ASSERT_TRUE(run_download(&lines));
  publish(next.release());
  write_file(disk.path() / "filler", std::string(free_bytes(disk.path()) - LEFT_FREE_BYTES, 'f'));
  const std::map<std::string, std::string> before = contents_of(installed);
  const size_t asked = settled_targets().size();
  const uint64_t free_at_start = free_bytes(disk.path());
  struct statvfs measured {};
  ASSERT_EQ(statvfs(disk.path().c_str(), &measured), 0);
  const uint64_t block = measured.f_frsize;
  const uint64_t needed =
      (big.size() + block - 1) / block * block + WriteBudget::FILE_COST_BYTES + CHECK_MARGIN_BYTES;

  lines.clear();
  const auto outcome = run_download(&lines);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error, "can't unpack the package into " + installed.string() +
                                       ": it needs " + std::to_string(needed) + " bytes and " +
                                       std::to_string(free_at_start) + " are free");
  EXPECT_EQ(lines, "");
  EXPECT_EQ(targets_since(asked), std::vector<std::string>{INDEX_TARGET});
  EXPECT_EQ(contents_of(installed), before);
  EXPECT_EQ(free_bytes(disk.path()), free_at_start);
}

// Links come out of an update as out of a full installation: made, kept, replaced by a file or
// replacing one, their targets changed, and refused alike (the package then comes whole and
// fails as a full installation does). A link that the new release no longer holds stays, as a
// full installation over the folder leaves it.
TEST_F(DownloadUpdate, MakesLinksAsAFullInstallationDoes) {
  const auto with_library = [](Version version) {
    version.set("lib/", "");
    version.set("lib/libfoo.so.1", text(50, 2000));
    version.set("lib/libfoo.so.2", text(51, 2100));
    return version;
  };
  const auto linked = [&](std::string target) {
    Version version = with_library(first_version());
    version.link("lib/libfoo.so", std::move(target));
    return version;
  };
  Version touched = linked("libfoo.so.1");
  touched.set("share/doc/file3.txt", text(99, 2500));
  Version made_file = with_library(first_version());
  made_file.set("lib/libfoo.so", text(52, 1500));
  Version leaving = with_library(first_version());
  leaving.link("lib/escape", "../../elsewhere");
  Version too_long = with_library(first_version());
  too_long.link("lib/long", std::string(MOST_LINK_TARGET_BYTES + 1, 'a'));
  struct Case {
    std::string what;
    Version before;
    Version after;
    std::string error;  // the full installation's, where it refuses the release
  };
  const std::vector<Case> cases = {
      {"added", with_library(first_version()), linked("libfoo.so.1"), ""},
      {"target changed", linked("libfoo.so.1"), linked("libfoo.so.2"), ""},
      {"link to file", linked("libfoo.so.1"), made_file, ""},
      {"file to link", made_file, linked("libfoo.so.1"), ""},
      {"removed", linked("libfoo.so.1"), with_library(first_version()), ""},
      {"kept", linked("libfoo.so.1"), touched, ""},
      {"leaving the folder", with_library(first_version()), leaving,
       "can't link member lib/escape to ../../elsewhere: its target leaves the installation "
       "folder"},
      {"too long", with_library(first_version()), too_long,
       "can't read member lib/long: its link target is longer than 4095 bytes"},
  };
  serve(cases.front().before.release());
  for (const Case& c : cases) {
    fs::remove_all(home_.path() / "Marlun");
    const Release before = c.before.release();
    const Release after = c.after.release();
    publish(before);
    update_to(before);
    const std::map<std::string, std::string> installed = contents_of(folder());
    publish(after);
    std::string lines;
    std::string errors;
    const auto outcome = run_download(&lines, &errors);
    EXPECT_EQ(errors, "") << c.what;
    std::map<std::string, std::string> expected;
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().error;
      EXPECT_EQ(lines, lines_for(after, folder())) << c.what;
      expected = fresh_installation(after);
    } else {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error().error, c.error) << c.what;
      std::string fresh_error;
      expected = fresh_installation(after, &fresh_error);
      EXPECT_EQ(fresh_error, c.error) << c.what;
    }
    // What no member of the new release replaces stays, as over a full installation: the link
    // removed from it, and where it is refused, what the first release's arrangement left.
    for (const auto& [path, what] : installed) expected.try_emplace(path, what);
    EXPECT_EQ(differences(contents_of(folder()), expected), "") << c.what;
  }
}

// A server without the index (nginx's 404), and an index for another package of another size:
// the package comes whole, as it always did.
TEST_F(DownloadUpdate, TakesTheWholePackageWithoutAnIndexForIt) {
  const Release first = first_version().release();
  Version next = first_version();
  next.set("share/doc/file5.txt", text(96, 100));
  const Release second = next.release();
  serve(first);
  update_to(first);
  fs::remove(scratch_.path() / "nginx/packages/dk-linux.zip.index");
  nginx_->publish(PACKAGE_FILE, second.zip);
  size_t before = settled_targets().size();
  update_to(second);
  EXPECT_EQ(targets_since(before), (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET}));
  EXPECT_EQ(nginx_->statuses()[before], "404");
  EXPECT_EQ(nginx_->statuses().back(), "200");

  publish_index(first.index);  // beside the second package
  before = settled_targets().size();
  std::string errors;
  update_to(second, &errors);
  EXPECT_EQ(targets_since(before),
            (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET, REQUEST_TARGET}));
  EXPECT_EQ(errors, "can't update from the package's index: the package has " +
                        std::to_string(second.zip.size()) + " bytes, its index says " +
                        std::to_string(first.zip.size()) + "; fetching the whole package\n");
  EXPECT_EQ(contents_of(folder()), fresh_installation(second));
}

namespace {

ScriptedAnswer text_answer(const std::string& body) {
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body};
}

// The target of a request head.
std::string target_of(const std::string& head) {
  const size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

// `zip` with one byte of `member`'s compressed data changed.
std::string tampered(const Release& release, const std::string& member) {
  std::string zip = release.zip;
  for (const IndexedMember& indexed : release.index.members) {
    if (indexed.name == member) zip[indexed.data_offset + indexed.compressed_size / 2] ^= 0x55;
  }
  return zip;
}

// The update with the maker's key built in, through the reference nginx: the index's signature
// comes first and binds the index to the package.
class SignedUpdate : public DownloadUpdate {
 protected:
  SignedUpdate() { KEY_CURRENT = test_signers().maker.public_key; }

  void serve_signed(const Release& release) {
    serve(release);
    sign_package(release.zip);
  }
};

// A scripted server whose answers the test builds from the release it serves: the package by
// ranges or whole, the index and the signatures.
class MisbehavingServer : public DownloadUpdate {
 protected:
  struct Served {
    std::string index;
    std::string index_signature;
    std::string package_signature;
    std::function<ScriptedAnswer(const std::string& head)> package;
  };

  void serve_scripted(Served served) {
    served_ = std::move(served);
    server_ = std::make_unique<ScriptedHttpsServer>(pki_, [this](const std::string& head) {
      const std::string target = target_of(head);
      if (target == REQUEST_TARGET) return served_.package(head);
      if (target == INDEX_TARGET && !served_.index.empty()) return text_answer(served_.index);
      if (target == INDEX_SIGNATURE_TARGET && !served_.index_signature.empty()) {
        return text_answer(served_.index_signature);
      }
      if (target == SIGNATURE_TARGET && !served_.package_signature.empty()) {
        return text_answer(served_.package_signature);
      }
      return ScriptedAnswer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n", ""};
    });
    URL_CURRENT = server_->base_url();
  }

  // Installs `release` whole from the scripted server.
  void install_first(const Release& release) {
    serve_scripted(
        {"", "", sign_if_keyed(release.zip, PACKAGE_FILE),
         [zip = release.zip](const std::string& head) { return ranged_answer(head, zip); }});
    update_to(release);
  }

  std::string sign_if_keyed(const std::string& bytes, const std::string& name) {
    return KEY_CURRENT.empty() ? "" : signed_as(bytes, name);
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> found;
    for (const std::string& head : server_->heads()) {
      const std::string range = header_value(head, "Range");
      found.push_back(target_of(head) + (range.empty() ? "" : " " + range.substr(0, 6)));
    }
    return found;
  }

  Served served_;
  std::unique_ptr<ScriptedHttpsServer> server_;
};

// The program rebuilt (incompressible: deflate stores it, so a byte changed in its data still
// inflates) and two small files changed.
Release changed_version() {
  Version next = first_version();
  next.set("tavena-linux_x64", incompressible(5, PROGRAM_BYTES));
  next.set("share/doc/file3.txt", text(99, 2500));
  next.set("share/doc/file8.txt", text(95, 2600));
  return next.release();
}

}  // namespace

// Signed: nothing changed costs the two signatures and the index, and no package byte.
TEST_F(SignedUpdate, NothingChangedFetchesTheSignaturesAndTheIndex) {
  const Release release = first_version().release();
  serve_signed(release);
  update_to(release);
  update_to(release);
  EXPECT_EQ(settled_targets(),
            (std::vector<std::string>{SIGNATURE_TARGET, REQUEST_TARGET, SIGNATURE_TARGET,
                                      INDEX_SIGNATURE_TARGET, INDEX_TARGET}));
  EXPECT_EQ(contents_of(folder()), fresh_installation(release));
}

// Signed: changed members come by range, and the folder is the new package's.
TEST_F(SignedUpdate, FetchesTheChangedMembersOfASignedRelease) {
  const Release first = first_version().release();
  const Release second = changed_version();
  serve_signed(first);
  update_to(first);
  publish(second);
  const size_t before = settled_targets().size();
  update_to(second);
  EXPECT_EQ(runs_collapsed(targets_since(before)),
            (std::vector<std::string>{SIGNATURE_TARGET, INDEX_SIGNATURE_TARGET, INDEX_TARGET,
                                      REQUEST_TARGET}));
  EXPECT_EQ(nginx_->statuses().back(), "206");
  EXPECT_EQ(contents_of(folder()), fresh_installation(second));
}

// Signed: an index whose signature does not show it the maker's, or is another file's, fails the
// step as a package would, before any package byte and with the folder as it was.
TEST_F(SignedUpdate, RefusesAnIndexThatIsNotShownToBeTheMakers) {
  const Release first = first_version().release();
  const Release second = changed_version();
  serve_signed(first);
  update_to(first);
  const std::map<std::string, std::string> installed = contents_of(folder());
  sign_package(second.zip);
  nginx_->publish(PACKAGE_FILE, second.zip);
  const std::string index = format_index(second.index);
  const std::string index_file = std::string(PACKAGE_FILE) + ".index";
  const std::string signature_url = URL_CURRENT + INDEX_SIGNATURE_TARGET;
  struct Case {
    std::string what;
    std::string index;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another key's", index, signed_as(index, index_file, test_signers().other),
       "the signature of its index " + signature_url +
           ": it is not signed with the maker's key (it names key " +
           shown_key_id(test_signers().other) + ", the maker's is " +
           shown_key_id(test_signers().maker) + ")"},
      {"the package's signature", index, signed_as(index, PACKAGE_FILE),
       "the signature of its index " + signature_url +
           ": it was signed as another file: its trusted comment does not hold "
           "file:dk-linux.zip.index"},
      {"changed after signing", index + "\n", signed_as(index, index_file),
       "its index " + URL_CURRENT + INDEX_TARGET + " does not match the index's signature"},
  };
  for (const Case& c : cases) {
    nginx_->publish(index_file, c.index);
    nginx_->publish(index_file + ".minisig", c.signature);
    const size_t before = settled_targets().size();
    std::string lines;
    const auto outcome = run_download(&lines);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().error, "can't verify the package from " + url() + ": " + c.error)
        << c.what;
    EXPECT_EQ(lines, "") << c.what;
    EXPECT_EQ(contents_of(folder()), installed) << c.what;
    EXPECT_EQ(targets_since(before).size(), c.what == "changed after signing" ? 3U : 2U) << c.what;
  }
}

// Signed: an index, signed, beside a package it does not describe is passed over: the package's
// signature is not over the hash it gives, and the package comes whole.
TEST_F(SignedUpdate, TakesTheWholePackageBesideAnotherPackagesIndex) {
  const Release first = first_version().release();
  const Release second = changed_version();
  serve_signed(first);
  update_to(first);
  sign_package(second.zip);
  nginx_->publish(PACKAGE_FILE, second.zip);
  const size_t before = settled_targets().size();
  std::string errors;
  update_to(second, &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(targets_since(before),
            (std::vector<std::string>{SIGNATURE_TARGET, INDEX_SIGNATURE_TARGET, INDEX_TARGET,
                                      REQUEST_TARGET}));
  EXPECT_EQ(nginx_->statuses().back(), "200");
  EXPECT_EQ(contents_of(folder()), fresh_installation(second));
}

// Signed: an index signed with the maker's key that does not describe its package, as a maker's
// mistake might write it, is not applied: a fetched member's local header, or its bytes, or the
// index's own form tell, and the package comes whole, ending as a full installation.
TEST_F(SignedUpdate, DoesNotApplyAnIndexThatDisagreesWithItsPackage) {
  const Release first = first_version().release();
  Version next = first_version();
  std::string big = next.files["resources/big.txt"];
  big.replace(100000, 10, "EDITED ONCE");
  next.set("resources/big.txt", big);
  next.set("share/doc/file3.txt", text(99, 2500));
  next.set("share/doc/file8.txt", text(95, 2600));
  const Release second = next.release();
  const auto position_of = [&](const std::string& name) {
    const auto& members = second.index.members;
    return static_cast<size_t>(
        std::find_if(members.begin(), members.end(),
                     [&](const IndexedMember& member) { return member.name == name; }) -
        members.begin());
  };
  const auto fallback = [](const std::string& reason) {
    return "can't update from the package's index: " + reason + "; fetching the whole package\n";
  };
  struct Case {
    std::string what;
    std::function<void(ReleaseIndex&)> change;
    std::string errors;
  };
  const std::vector<Case> cases = {
      {"names swapped",
       [&](ReleaseIndex& index) {
         std::swap(index.members[position_of("share/doc/file3.txt")].name,
                   index.members[position_of("share/doc/file8.txt")].name);
       },
       fallback("the local header of the member share/doc/file8.txt does not match its index: "
                "it names another member")},
      {"blocks swapped",
       [&](ReleaseIndex& index) {
         auto& blocks = index.members[position_of("resources/big.txt")].blocks;
         std::swap(blocks[0], blocks[1]);
       },
       fallback("the member resources/big.txt of the package does not match its index")},
      {"a member left out",
       [&](ReleaseIndex& index) {
         index.members.erase(index.members.begin() +
                             static_cast<long>(position_of("share/doc/file3.txt")));
       },
       ""},
      {"many members more",
       [&](ReleaseIndex& index) {
         // Stored one-byte members, each right after the one before, in what the central
         // directory and the end record take.
         uint64_t at = index.members.back().data_offset + index.members.back().compressed_size;
         for (size_t extra = 0; at + 31 <= index.package_size; ++extra, at += 31) {
           index.members.push_back({"extra/m" + std::to_string(extra),
                                    0,
                                    at,
                                    at + 30,
                                    1,
                                    1,
                                    *content_hash(std::string_view("x")),
                                    {},
                                    {}});
         }
       },
       fallback("the local header of the member extra/m0 does not match its index: it is no "
                "local header")},
  };
  serve_signed(first);
  for (const Case& c : cases) {
    fs::remove_all(home_.path() / "Marlun");
    publish(first);
    update_to(first);
    Release wrong = second;
    c.change(wrong.index);
    publish(wrong);
    std::string errors;
    update_to(second, &errors);
    EXPECT_EQ(errors, c.errors) << c.what;
    EXPECT_EQ(differences(contents_of(folder()), fresh_installation(second)), "") << c.what;
  }
}

// A member whose served bytes do not match the index: the update falls back once to the whole
// package, which, signed, fails its signature: nothing is named, the folder stays as it was.
// Unsigned, a whole package served right after the wrong ranges (a release put in place
// meanwhile) is installed as a full installation would.
TEST_F(MisbehavingServer, FallsBackOnceWhenServedBytesDoNotMatchTheIndex) {
  const Release first = first_version().release();
  const Release second = changed_version();
  const std::string fallback_line =
      "can't update from the package's index: the member tavena-linux_x64 of the package does "
      "not match its index; fetching the whole package\n";
  for (const bool keyed : {true, false}) {
    fs::remove_all(home_.path() / "Marlun");
    KEY_CURRENT = keyed ? test_signers().maker.public_key : "";
    install_first(first);
    const std::map<std::string, std::string> installed = contents_of(folder());
    const std::string wrong = tampered(second, "tavena-linux_x64");
    const std::string index = format_index(second.index);
    serve_scripted({index, sign_if_keyed(index, std::string(PACKAGE_FILE) + ".index"),
                    sign_if_keyed(second.zip, PACKAGE_FILE),
                    [&, wrong, right = second.zip](const std::string& head) {
                      return ranged_answer(head,
                                           asked_ranges(head).empty() && !keyed ? right : wrong);
                    }});
    std::string lines;
    std::string errors;
    const auto outcome = run_download(&lines, &errors);
    EXPECT_EQ(errors, fallback_line) << keyed;
    if (keyed) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().error,
                "can't verify the package from " + url() +
                    ": it does not match its signature: it was changed after signing, or the "
                    "signature is another package's");
      EXPECT_EQ(lines, "");
      EXPECT_EQ(contents_of(folder()), installed);
      EXPECT_EQ(targets(),
                (std::vector<std::string>{SIGNATURE_TARGET, INDEX_SIGNATURE_TARGET, INDEX_TARGET,
                                          std::string(REQUEST_TARGET) + " bytes=", REQUEST_TARGET,
                                          SIGNATURE_TARGET}));
    } else {
      ASSERT_TRUE(outcome) << outcome.error().error;
      EXPECT_EQ(lines, lines_for(second, folder()));
      EXPECT_EQ(contents_of(folder()), fresh_installation(second));
      EXPECT_EQ(targets(),
                (std::vector<std::string>{
                    INDEX_TARGET, std::string(REQUEST_TARGET) + " bytes=", REQUEST_TARGET}));
    }
  }
}

// A server that answers a range request with the whole package ignores ranges: the request is
// given up at its head and the package asked for whole, as it always was.
TEST_F(MisbehavingServer, TakesTheWholePackageFromAServerThatIgnoresRanges) {
  const Release first = first_version().release();
  const Release second = changed_version();
  install_first(first);
  serve_scripted({format_index(second.index), "", "",
                  [zip = second.zip](const std::string&) { return ranged_answer("", zip); }});
  std::string errors;
  update_to(second, &errors);
  EXPECT_EQ(errors,
            "can't update from the package's index: the server answered a range request with "
            "status 200; fetching the whole package\n");
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           INDEX_TARGET, std::string(REQUEST_TARGET) + " bytes=", REQUEST_TARGET}));
  EXPECT_EQ(contents_of(folder()), fresh_installation(second));
}

// Many changed members, each two unchanged ones apart, go in one request with many ranges,
// answered as multipart.
TEST_F(MisbehavingServer, AsksForManyRangesInOneRequest) {
  const Release first = first_version().release();
  Version next = first_version();
  for (size_t file = 0; file < SMALL_FILES; file += 3) {
    next.set("share/doc/file" + std::to_string(file) + ".txt", text(200 + file, 3000));
  }
  const Release second = next.release();
  install_first(first);
  serve_scripted({format_index(second.index), "", "", [zip = second.zip](const std::string& head) {
                    return ranged_answer(head, zip);
                  }});
  update_to(second);
  const std::vector<std::string> heads = server_->heads();
  ASSERT_EQ(heads.size(), 2U);
  EXPECT_EQ(asked_ranges(heads[1]).size(), SMALL_FILES / 3);
  EXPECT_EQ(contents_of(folder()), fresh_installation(second));
}

// The whole run, in a process of its own with the key built in: nothing changed ends with the
// lines and status 0 of a full installation and its menu entry; an index that does not verify
// ends with the failure line and status 1.
TEST_F(SignedUpdate, TheRunEndsAsAFullInstallationWould) {
  const Release release = first_version().release();
  serve_signed(release);
  update_to(release);
  const fs::path output = scratch_.path() / "output";
  const auto run = [&] {
    return run_to_end({.argv = {download_driver(), URL_CURRENT, pki_.ca_cert.string(), "",
                                test_signers().maker.public_key},
                       .output = output},
                      std::chrono::seconds(30));
  };
  ASSERT_EQ(run(), 0) << read_file(output);
  EXPECT_EQ(read_file(output),
            lines_for(release, folder()) + "Access shortcut created successfully.\n");
  EXPECT_TRUE(fs::exists(menu_entry_path(home_.path())));
  EXPECT_EQ(targets_since(2),
            (std::vector<std::string>{SIGNATURE_TARGET, INDEX_SIGNATURE_TARGET, INDEX_TARGET}));

  nginx_->publish(std::string(PACKAGE_FILE) + ".index", format_index(release.index) + "\n");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(read_file(output),
            "Failed to download the Tavena version. Error: can't verify the "
            "package from " +
                url() + ": its index " + URL_CURRENT + INDEX_TARGET +
                " does not match the index's signature\n");
}

// An update that would fetch more than half the package's bytes costs more requests than the
// package itself: the package comes whole, in one answer, and no range is asked for.
TEST_F(DownloadUpdate, TakesTheWholePackageWhenMoreThanHalfOfItChanged) {
  const Release first = first_version().release();
  Version next = first_version();
  next.set("tavena-linux_x64", incompressible(3, PROGRAM_BYTES));
  next.set("resources/big.txt", text(4, BIG_TEXT_BYTES));
  const Release second = next.release();
  serve(first);
  update_to(first);
  publish(second);
  const size_t before = settled_targets().size();
  update_to(second);
  EXPECT_EQ(targets_since(before), (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET}));
  EXPECT_EQ(nginx_->statuses().back(), "200");
  EXPECT_EQ(contents_of(folder()), fresh_installation(second));
}

// Every member an update writes stays open until all have passed their hashes: where the hard
// limit on open files can't hold them, the package comes whole at once, as a full installation
// unpacks it within the limit, rather than an update failing half-way and then falling back.
TEST_F(DownloadUpdate, TakesTheWholePackageWhenTheMembersToWritePassTheDescriptorLimit) {
  constexpr rlim_t HARD_LIMIT = 256;
  constexpr size_t ADDED_FILES = 300;  // more than the limit holds
  const Release first = first_version().release();
  Version next = first_version();
  for (size_t file = 0; file < ADDED_FILES; ++file) {
    next.set("share/many/file" + std::to_string(file) + ".txt",
             text(static_cast<unsigned>(1000 + file), 100));
  }
  const Release second = next.release();
  serve(first);
  update_to(first);
  publish(second);
  const size_t before = settled_targets().size();
  const fs::path output = scratch_.path() / "output";
  const fs::path errors = scratch_.path() / "errors";
  ASSERT_EQ(run_to_end({.argv = {download_driver(), URL_CURRENT, pki_.ca_cert.string()},
                        .output = output,
                        .errors = errors,
                        .open_files = rlimit{HARD_LIMIT, HARD_LIMIT}},
                       std::chrono::seconds(60)),
            0)
      << read_file(output) << read_file(errors);
  // As the other fallbacks do, it says why: 128 of the 256 are kept for the rest of the program.
  EXPECT_EQ(read_file(errors),
            "can't update from the package's index: it writes 300 files, and the limit on open "
            "files lets it hold 128 open; fetching the whole package\n");
  EXPECT_TRUE(read_file(output).ends_with(lines_for(second, folder()) +
                                          "Access shortcut created successfully.\n"))
      << read_file(output);
  EXPECT_EQ(targets_since(before), (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET}));
  EXPECT_EQ(nginx_->statuses().back(), "200");
  EXPECT_EQ(read_file(folder() / "share/many/file7.txt"), next.files["share/many/file7.txt"]);
}

namespace {

constexpr size_t SMALL_DATA_FILES = 40;
constexpr size_t SMALL_DATA_BYTES = 3000;
constexpr size_t LARGE_DATA_FILES = 8;
constexpr size_t LARGE_DATA_BYTES = 400 * 1024;
// The runs a change of every other small file and two large ones makes: an unchanged small file
// between two changed ones is wider than the gap merged over HTTP/2.
constexpr size_t MANY_RUNS_APART = SMALL_DATA_FILES / 2 + 2;

// The first version with 40 small data files and 8 large ones; `changed`, every other small one
// (20 runs a few KB apart) and two large ones (two runs far apart) are new.
Release many_runs_release(bool changed) {
  Version version = first_version();
  version.set("data/", "");
  for (size_t file = 0; file < SMALL_DATA_FILES; ++file) {
    const bool differs = changed && file % 2 == 0;
    version.set(
        "data/small" + std::to_string(file),
        incompressible(static_cast<unsigned>(1000 + file + (differs ? 500 : 0)), SMALL_DATA_BYTES));
  }
  for (size_t file = 0; file < LARGE_DATA_FILES; ++file) {
    const bool differs = changed && (file == 1 || file == 5);
    version.set(
        "data/large" + std::to_string(file),
        incompressible(static_cast<unsigned>(2000 + file + (differs ? 500 : 0)), LARGE_DATA_BYTES));
  }
  return version.release();
}

// The compressed bytes of the members of `next` that differ from `first`'s.
uint64_t changed_bytes(const Release& first, const Release& next) {
  uint64_t bytes = 0;
  for (size_t member = 0; member < next.index.members.size(); ++member) {
    const IndexedMember& now = next.index.members[member];
    if (member >= first.index.members.size() || first.index.members[member].hash != now.hash) {
      bytes += now.compressed_size;
    }
  }
  return bytes;
}

}  // namespace

// Servers that hosts publish on, each as Debian packages it, most of which do not answer every
// request for several ranges in full: nginx with max_ranges 1 (the whole file past one range),
// Apache 2.4 with MaxRanges 11 (the whole file past 11), lighttpd (10 parts at most, silently),
// and Caddy's file server; lighttpd and Caddy over HTTP/2, as each offers it unless told not to.
// Each update of 22 changed runs ends as a fresh full installation, in the requests and the
// protocol the server's log shows, fetching about what changed and never the package twice.
TEST_F(DownloadUpdate, UpdatesThroughServersThatLimitRanges) {
  const Release first = many_runs_release(false);
  const Release second = many_runs_release(true);
  const std::map<std::string, std::string> fresh = fresh_installation(second);
  const uint64_t changed = changed_bytes(first, second);
  struct Case {
    std::string what;
    std::function<std::unique_ptr<ReferenceServer>(const fs::path&)> nginx;
    std::optional<PackagedServer::Kind> packaged;
    std::vector<std::string> statuses;  // of the range requests
    std::string protocol;               // of every request, as the log gives it
  };
  const std::vector<Case> cases = {
      {"nginx, max_ranges 1",
       [&](const fs::path& folder) {
         return std::make_unique<ReferenceServer>(pki_, folder, first.zip, Http2::Off, 1);
       },
       std::nullopt,
       {"200", "206", "206", "206"},
       "HTTP/1.1"},
      {"Apache, MaxRanges 11",
       nullptr,
       PackagedServer::Kind::Apache,
       {"206", "200", "206"},
       "HTTP/1.1"},
      // Over HTTP/2 each run goes in a request of its own, whatever the server would answer.
      {"lighttpd", nullptr, PackagedServer::Kind::Lighttpd,
       std::vector<std::string>(MANY_RUNS_APART, "206"), "HTTP/2.0"},
      {"Caddy", nullptr, PackagedServer::Kind::Caddy,
       std::vector<std::string>(MANY_RUNS_APART, "206"), "HTTP/2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_.path() / "Marlun");
    const fs::path served = scratch_.path() / ("server-" + std::to_string(&c - cases.data()));
    std::unique_ptr<ReferenceServer> nginx;
    std::unique_ptr<PackagedServer> packaged;
    if (c.nginx) {
      nginx = c.nginx(served);
    } else {
      packaged = std::make_unique<PackagedServer>(*c.packaged, pki_, served, first.zip, 11);
    }
    const auto publish_file = [&](const std::string& name, const std::string& contents) {
      if (nginx) nginx->publish(name, contents);
      if (packaged) packaged->publish(name, contents);
    };
    const auto logged = [&] {
      std::vector<LoggedRequest> last;
      for (;;) {  // each is logged after its answer, which the client may have taken before
        std::this_thread::sleep_for(LOG_SETTLING);
        std::vector<LoggedRequest> now = nginx ? nginx->logged() : packaged->logged();
        if (now.size() == last.size()) return now;
        last = std::move(now);
      }
    };
    URL_CURRENT = "https://localhost:" + std::to_string(nginx ? nginx->port() : packaged->port());
    update_to(first);
    publish_file(std::string(PACKAGE_FILE) + ".index", format_index(second.index));
    publish_file(PACKAGE_FILE, second.zip);
    const size_t before = logged().size();
    std::string errors;
    update_to(second, &errors);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(contents_of(folder()), fresh);
    const std::vector<LoggedRequest> requests = logged();
    ASSERT_GT(requests.size(), before + 1);
    EXPECT_EQ(requests[before].target, INDEX_TARGET);
    std::vector<std::string> statuses;
    uint64_t ranged = 0;
    uint64_t refused = 0;
    for (size_t request = before; request < requests.size(); ++request) {
      EXPECT_EQ(requests[request].protocol, c.protocol);
    }
    for (size_t request = before + 1; request < requests.size(); ++request) {
      EXPECT_EQ(requests[request].target, REQUEST_TARGET);
      statuses.push_back(requests[request].status);
      (requests[request].status == "206" ? ranged : refused) += requests[request].body_bytes;
    }
    // A server logs an answer as it ends: a whole file given up at its head may end after the
    // answer to the next request.
    std::ranges::sort(statuses);
    std::vector<std::string> expected = c.statuses;
    std::ranges::sort(expected);
    EXPECT_EQ(statuses, expected);
    // The runs' bytes, the parts' heads and what merged runs lie between: well under the package.
    EXPECT_GE(ranged, changed);
    EXPECT_LT(ranged, changed + changed / 4);
    // A whole file given up at its head: what the server sent before the installer hung up, on
    // loopback where the socket buffers take it, all of it; once at most.
    EXPECT_LE(refused, second.zip.size());
    std::cout << "[ figures  ] " << c.what << ": " << statuses.size() << " range requests, "
              << ranged << " bytes of ranges, " << refused << " bytes of refusals; changed "
              << changed << " of " << second.zip.size() << "\n";
  }
}

// A scripted server answering several ranges in each way hosts do (400, 416, 501, the first
// range only, a multipart answer that leaves a range out): the rest comes one range a request,
// near runs merged, and the update ends as a fresh full installation.
TEST_F(MisbehavingServer, UpdatesWhereSeveralRangesAreNotServed) {
  using Form = SeveralRanges::Form;
  const Release first = many_runs_release(false);
  const Release second = many_runs_release(true);
  const std::map<std::string, std::string> fresh = fresh_installation(second);
  const uint64_t changed = changed_bytes(first, second);
  struct Case {
    std::string what;
    SeveralRanges several;
    std::vector<size_t> counts;  // the runs each range request asked for
  };
  const std::vector<Case> cases = {
      {"400", {Form::Refused, 400}, {10, 1, 1, 1}},
      {"416", {Form::Refused, 416}, {10, 1, 1, 1}},
      {"501", {Form::Refused, 501}, {10, 1, 1, 1}},
      {"the first range only", {Form::FirstOnly}, {10, 1, 1, 1}},
      // Four parts came in order: four a request from then on.
      {"a range left out", {Form::LeaveOut, 0, 4}, {10, 3}},
      {"every range", {Form::Multipart}, {10, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_.path() / "Marlun");
    install_first(first);
    serve_scripted({format_index(second.index), "", "",
                    [zip = second.zip, several = c.several](const std::string& head) {
                      return ranged_answer(head, zip, several);
                    }});
    std::string errors;
    update_to(second, &errors);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(contents_of(folder()), fresh);
    const std::vector<std::string> heads = server_->heads();
    ASSERT_GT(heads.size(), 1U);
    EXPECT_EQ(target_of(heads[0]), INDEX_TARGET);
    std::vector<size_t> counts;
    uint64_t asked = 0;
    for (size_t request = 1; request < heads.size(); ++request) {
      const auto runs = asked_ranges(heads[request]);
      counts.push_back(runs.size());
      const bool refused = c.several.form == Form::Refused && runs.size() > 1;
      for (const auto& [from, to] : runs) asked += refused ? 0 : to - from + 1;
    }
    EXPECT_EQ(counts, c.counts);
    EXPECT_GE(asked, changed);
    EXPECT_LT(asked, 2 * changed);  // what a first answer brought past a gap is asked again
    std::cout << "[ figures  ] " << c.what << ": " << counts.size() << " range requests, " << asked
              << " bytes asked in answered requests; changed " << changed << " of "
              << second.zip.size() << "\n";
  }
}

// A disk that fills while the update's ranges arrive, another program taking the room the check
// found free: the update fails with the system's reason, as a full installation would, without
// fetching the whole package for nothing; it names nothing and gives back the room its files
// took, and the folder stays exactly as it was.
TEST_F(MisbehavingServer, ADiskFilledDuringTheUpdateLeavesTheFolderAsItWas) {
  SmallDisk disk(UPDATE_DISK_BYTES);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const ScopedEnv home("HOME", disk.path().string());
  const fs::path installed = installation_folder(disk.path());
  const Release first = first_version().release();
  const Release second = changed_version();
  serve_scripted({"", "", "",
                  [zip = first.zip](const std::string& head) { return ranged_answer(head, zip); }});
  std::string lines;
  ASSERT_TRUE(run_download(&lines));
  const std::map<std::string, std::string> before = contents_of(installed);
  const fs::path filler = disk.path() / "filler";
  uint64_t free_once_filled = 0;
  serve_scripted(
      {format_index(second.index), "", "", [&, zip = second.zip](const std::string& head) {
         if (!fs::exists(filler)) {
           write_file(filler, std::string(free_bytes(disk.path()) - FILLED_FREE_BYTES, 'f'));
           free_once_filled = free_bytes(disk.path());
         }
         return ranged_answer(head, zip);
       }});

  lines.clear();
  std::string errors;
  const auto outcome = run_download(&lines, &errors);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error,
            "can't write " + installed.string() + "/tavena-linux_x64: No space left on device");
  EXPECT_EQ(errors, "") << "the whole package, which would fail alike, is not fetched";
  EXPECT_EQ(lines, "");
  EXPECT_EQ(free_bytes(disk.path()), free_once_filled);
  fs::remove(filler);
  EXPECT_EQ(contents_of(installed), before);
  EXPECT_EQ(targets(),
            (std::vector<std::string>{INDEX_TARGET, std::string(REQUEST_TARGET) + " bytes="}));
}

// The download step over an installation that is already there: it reads the package's release
// index, fetches by range only the members, or blocks of members, that differ from what a full
// installation leaves, and ends with exactly the files, modes and lines of a full installation.
// Served by the reference nginx, or by a scripted server for a server's misbehaviour; signatures
// are the minisign tool's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "package_site.h"
#include "steps/archive.h"
#include "steps/download.h"
#include "steps/release_index.h"
#include "steps/settings.h"
#include "support/minisign.h"
#include "support/reference_server.h"
#include "support/release.h"
#include "support/scratch.h"
#include "support/scripted_https.h"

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

  void set(const std::string& name, std::string contents) {
    if (!files.contains(name)) order.push_back(name);
    files[name] = std::move(contents);
  }
  Release release() const {
    std::vector<RawMember> members;
    for (const std::string& name : order) {
      RawMember member(name, files.at(name));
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

// What a folder holds: every path below it with its kind, permission bits and bytes.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (const std::string& path : tree(folder)) {
    const fs::path full = folder / path;
    std::string what = std::to_string(permission_bits(full));
    if (!path.ends_with('/')) what += " " + read_file(full);
    found[path] = what;
  }
  return found;
}

// The lines of a successful run for `release` into `folder`.
std::string lines_for(const Release& release, const fs::path& folder) {
  std::vector<std::string> names;
  for (const IndexedMember& member : release.index.members) names.push_back(member.name);
  return "Files in the zip: " + format_member_list(names) + "\nRuta al archivo empaquetado: " +
         fs::canonical("/proc/self/exe").parent_path().string() + "/uninstaller\nTavena " +
         folder.string() + " (stable) downloaded successfully.\n";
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

  // What a full installation of `release` into a fresh home leaves, from a server of its own.
  std::map<std::string, std::string> fresh_installation(const Release& release) {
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
    EXPECT_TRUE(outcome) << outcome.error().error;
    EXPECT_EQ(lines, lines_for(release, installation_folder(fresh.path())));
    return contents_of(installation_folder(fresh.path()));
  }

  fs::path folder() const { return installation_folder(home_.path()); }
  std::string url() const { return URL_CURRENT + REQUEST_TARGET; }

  // The requests nginx answered since `from`.
  std::vector<std::string> targets_since(size_t from) const {
    const std::vector<std::string> all = nginx_->targets();
    return {all.begin() + static_cast<long>(from), all.end()};
  }
  uint64_t bytes_since(size_t from) const {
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

// Nothing changed: the index alone is asked for, no byte of the package, and the folder, the
// lines and the modes are a full installation's.
TEST_F(DownloadUpdate, NothingChangedFetchesTheIndexAlone) {
  const Release release = first_version().release();
  serve(release);
  update_to(release);
  EXPECT_EQ(nginx_->targets(), std::vector<std::string>{REQUEST_TARGET});
  update_to(release);
  EXPECT_EQ(nginx_->targets(), (std::vector<std::string>{REQUEST_TARGET, INDEX_TARGET}));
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
  const size_t before = nginx_->targets().size();
  update_to(second);
  EXPECT_EQ(targets_since(before), (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET}));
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
  const size_t before = nginx_->targets().size();
  update_to(second);
  EXPECT_EQ(targets_since(before), (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET}));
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
  const size_t before = nginx_->targets().size();
  update_to(release);
  EXPECT_EQ(targets_since(before), (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET}));
  std::map<std::string, std::string> expected = fresh_installation(release);
  expected["notes.txt"] = contents_of(folder())["notes.txt"];
  EXPECT_EQ(contents_of(folder()), expected);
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
  size_t before = nginx_->targets().size();
  update_to(second);
  EXPECT_EQ(targets_since(before), (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET}));
  EXPECT_EQ(nginx_->statuses()[before], "404");
  EXPECT_EQ(nginx_->statuses().back(), "200");

  publish_index(first.index);  // beside the second package
  before = nginx_->targets().size();
  std::string errors;
  update_to(second, &errors);
  EXPECT_EQ(targets_since(before),
            (std::vector<std::string>{INDEX_TARGET, REQUEST_TARGET, REQUEST_TARGET}));
  EXPECT_EQ(errors, "can't update from the package's index: the package has " +
                        std::to_string(second.zip.size()) + " bytes, its index says " +
                        std::to_string(first.zip.size()) + "; fetching the whole package\n");
  EXPECT_EQ(contents_of(folder()), fresh_installation(second));
}

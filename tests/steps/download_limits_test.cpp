// The installer's run at the limits of an ordinary desktop session rather than this machine's: a
// soft limit of 1024 open files under a far higher hard one, or both as low as 256, while a package
// of thousands of members arrives at a few MB/s and is unpacked ahead of its last byte.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "package_site.h"
#include "steps/unpack/archive.h"
#include "support/child_process.h"
#include "support/minisign.h"
#include "support/raw_zip.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr rlim_t DESKTOP_SOFT_LIMIT = 1024;  // systemd's default for a user's session
constexpr rlim_t LOWEST_LIMIT = 256;
constexpr size_t MEMBERS = 3000;
constexpr size_t MEMBERS_PER_FOLDER = 100;
constexpr size_t MEMBER_BYTES = 1200;
// The package arrives 64 KiB at a time, one step every 20 ms: about 3 MB/s.
constexpr size_t STEP_BYTES = 64 << 10;
constexpr auto STEP_INTERVAL = std::chrono::milliseconds(20);
constexpr auto DRIVER_RUN_LIMIT = std::chrono::seconds(60);
constexpr const char* SHORTCUT_LINE = "Access shortcut created successfully.\n";

// Bytes that deflate little, different for every member.
std::string member_contents(size_t number) {
  std::string contents(MEMBER_BYTES, '\0');
  uint32_t state = static_cast<uint32_t>(number) * 2654435761u + 1;
  for (char& c : contents) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return contents;
}

// The standard package followed by MEMBERS members in folders of MEMBERS_PER_FOLDER.
std::vector<RawMember> many_members() {
  std::vector<RawMember> members;
  for (const Member& member : package_members()) members.emplace_back(member.name, member.contents);
  for (size_t number = 0; number < MEMBERS; ++number) {
    members.emplace_back(
        "data/" + std::to_string(number / MEMBERS_PER_FOLDER) + "/" + std::to_string(number),
        member_contents(number));
  }
  return members;
}

// The lines of a whole run that installs `members`.
std::string run_lines(const std::vector<RawMember>& members, const fs::path& folder) {
  std::vector<std::string> names;
  for (const RawMember& member : members) names.push_back(member.name);
  const std::string standard = success_lines(folder);
  return "Files in the zip: " + format_member_list(names) + "\n" +
         standard.substr(standard.find('\n') + 1) + SHORTCUT_LINE;
}

// The current hard limit on open files, which a desktop session's soft limit lies far below.
rlim_t hard_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_max;
}

}  // namespace

// The readers unpack ahead into nameless files that stay open until the extraction names them:
// thousands at a time, on a slow link. The run installs every member byte for byte, under a
// desktop's soft limit (raised meanwhile), with or without the maker's key, and under a hard
// limit of 256 (unpacking ahead as far as that allows).
TEST(DownloadLimits, InstallsUnderTheDescriptorLimitsOfADesktop) {
  PackageSite site;
  const std::vector<RawMember> members = many_members();
  const std::string package = make_raw_zip(members);
  const ScratchFolder signing;
  const MinisignKeys& maker = test_signers().maker;
  const std::string signature = minisign_bytes(maker, signing.path(), package);
  site.server().Get("/installer.minisig",
                    [&](const httplib::Request&, httplib::Response& response) {
                      response.set_content(signature, "text/plain");
                    });
  site.start();
  site.answer([&](httplib::Response& response) {
    response.set_content_provider(
        package.size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(STEP_INTERVAL);
          return sink.write(package.data() + offset, std::min(STEP_BYTES, package.size() - offset));
        });
  });
  struct Case {
    std::string what;
    rlimit open_files;
    std::string key;  // the one the installer is built with; empty: none
  };
  const std::vector<Case> cases = {
      {"a desktop session's soft limit", {DESKTOP_SOFT_LIMIT, hard_limit()}, ""},
      {"a desktop session's soft limit, with a key",
       {DESKTOP_SOFT_LIMIT, hard_limit()},
       maker.public_key},
      {"soft and hard limits of 256", {LOWEST_LIMIT, LOWEST_LIMIT}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchHome home;
    ScratchFolder scratch;
    std::vector<std::string> argv = {download_driver(), site.base_url(),
                                     site.pki().ca_cert.string()};
    if (!c.key.empty()) argv.insert(argv.end(), {"", c.key});  // no file-size limit, the key
    ChildProcess driver(
        Launch{.argv = argv, .output = scratch.path() / "lines", .open_files = c.open_files});
    const std::optional<int> status = driver.wait_for_exit(DRIVER_RUN_LIMIT);
    const fs::path folder = installation_folder(home.path());
    // The member list is long: it is compared apart, the lines after it in full.
    const std::string lines = read_file(scratch.path() / "lines");
    const std::string expected = run_lines(members, folder);
    const size_t list_end = expected.find('\n') + 1;
    EXPECT_TRUE(lines.starts_with(expected.substr(0, list_end)));
    EXPECT_EQ(lines.substr(std::min(list_end, lines.size())), expected.substr(list_end));
    ASSERT_EQ(status, 0);
    for (const RawMember& member : members) {
      if (member.name.ends_with('/') || member.name == "plugins/updater") continue;  // moved
      ASSERT_EQ(read_file(folder / member.name), member.contents) << member.name;
    }
  }
}

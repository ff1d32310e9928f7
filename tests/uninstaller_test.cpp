// The companion uninstaller, run as the user would run it: from an installation folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include "steps/download.h"
#include "steps/settings.h"
#include "support/https_server.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

struct Ran {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs `program` with no arguments, HOME set as the scratch home has it, and collects its output.
Ran run(const fs::path& program) {
  Ran ran;
  std::FILE* pipe = popen(("'" + program.string() + "' 2>&1").c_str(), "r");
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    ran.output.append(chunk, got);
  const int status = pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

fs::path companion() { return fs::canonical("/proc/self/exe").parent_path() / "uninstaller"; }

void place_companion(const fs::path& folder) {
  fs::create_directories(folder);
  fs::copy_file(companion(), folder / "uninstaller", fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(Uninstaller, RemovesAnInstallationMadeByTheDownloadStep) {
  ScratchHome home;
  ScratchFolder scratch;
  const TestPki pki = make_test_pki(scratch.path());
  HttpsServer server(pki);
  const std::string zip =
      make_zip({{"tavena-linux_x64", "x"}, {"tavena.svg", "<svg/>"}, {"plugins/updater", "u"}});
  server.server().Get("/installer", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(zip, "application/zip");
  });
  server.start();
  URL_CURRENT = server.base_url();
  CA_CURRENT = pki.ca_cert.string();
  testing::internal::CaptureStdout();
  auto folder = download_tavena_version("stable", "dk", "linux");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(folder) << folder.error().error;
  const fs::path entry = home.applications() / "Tavena-stable.desktop";
  write_file(entry, "entry");
  write_file(home.path() / "Marlun/tavena-other/keep", "another installation");

  const Ran ran = run(fs::path(*folder) / "uninstaller");
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.output, "Removed " + entry.string() + "\nRemoved " + *folder +
                            "\nTavena (stable) has been uninstalled.\n");
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(tree(home.path() / "Marlun"),
            (std::vector<std::string>{"tavena-other/", "tavena-other/keep"}));
}

TEST(Uninstaller, RefusesToRemoveAnythingOutsideAnInstallationFolder) {
  for (const char* where : {"elsewhere/tavena-stable", "Marlun/not-tavena", "Marlun/tavena-",
                            "Marlun/sub/tavena-stable", "Marlun/tavena-.hidden",
                            "Marlun/tavena-st@ble", "Marlun/tavena-stäble"}) {
    ScratchHome home;
    const fs::path folder = home.path() / where;
    place_companion(folder);
    write_file(folder / "data", "keep");
    write_file(home.applications() / "Tavena-stable.desktop", "entry");
    const std::vector<std::string> before = tree(home.path());

    const Ran ran = run(folder / "uninstaller");
    EXPECT_EQ(ran.status, 2) << where;
    EXPECT_EQ(ran.output, "uninstaller: refusing to remove anything: " + folder.string() +
                              " is not an installation folder " + home.path().string() +
                              "/Marlun/tavena-<name>\n")
        << where;
    EXPECT_EQ(tree(home.path()), before) << where;
  }
}

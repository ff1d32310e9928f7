#include "steps/menu_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "steps/settings.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using namespace testing_support;

namespace {

constexpr auto LAUNCH_WAIT = std::chrono::seconds(10);
constexpr auto POLL = std::chrono::milliseconds(20);

fs::path entry_path(const ScratchHome& home) {
  return home.applications() / "Tavena-stable.desktop";
}

std::string expected_entry(const std::string& folder) {
  return "\n[Desktop Entry]\nName=Tavena-stable\nComment=Tavena App\nExec=" + folder +
         "/tavena-linux_x64\nIcon=" + folder +
         "/tavena.svg\nTerminal=false\nType=Application\n    ";
}

StepOutcome<void> create(const std::string& folder, std::string* lines) {
  CaptureStdout();
  auto outcome = create_desktop_entry(folder, "stable");
  *lines = GetCapturedStdout();
  return outcome;
}

}  // namespace

TEST(CreateDesktopEntry, WritesTheNineLinesByteForByte) {
  ScratchHome home;
  std::string lines;
  ASSERT_TRUE(create("/home/ana/Marlun/tavena-stable", &lines));
  EXPECT_EQ(read_file(entry_path(home)), expected_entry("/home/ana/Marlun/tavena-stable"));
  EXPECT_EQ(permission_bits(entry_path(home)), 0755);
  EXPECT_EQ(lines, "Access shortcut created successfully.\n");
}

TEST(CreateDesktopEntry, OverwritesAnEarlierEntryAndSetsItsBits) {
  ScratchHome home;
  ScopedUmask umask(077);
  write_file(entry_path(home), std::string(5000, '#'));
  fs::permissions(entry_path(home), fs::perms(0600));
  std::string lines;
  ASSERT_TRUE(create("/opt/t", &lines));
  EXPECT_EQ(read_file(entry_path(home)), expected_entry("/opt/t"));
  EXPECT_EQ(permission_bits(entry_path(home)), 0755);
}

TEST(CreateDesktopEntry, FailsWithoutTheApplicationsFolder) {
  ScratchHome home;
  fs::remove_all(home.applications());
  std::string lines;
  auto outcome = create("/opt/t", &lines);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error,
            "can't write " + entry_path(home).string() + ": No such file or directory");
  EXPECT_EQ(lines, "");
  EXPECT_FALSE(fs::exists(home.applications()));  // the folder is not made
}

TEST(ShortcutDk, WritesTheEntryForTheCurrentFolder) {
  ScratchHome home;
  PATH_CURRENT = "/srv/Marlun/tavena-stable";
  CaptureStdout();
  shortcut_dk("stable");
  EXPECT_EQ(GetCapturedStdout(), "Access shortcut created successfully.\n");
  EXPECT_EQ(read_file(entry_path(home)), expected_entry(PATH_CURRENT));
}

TEST(ShortcutDk, ReportsAFailureAndReturns) {
  ScratchHome home;
  fs::remove_all(home.applications());
  PATH_CURRENT = "/srv/Marlun/tavena-stable";
  CaptureStdout();
  shortcut_dk("stable");
  EXPECT_EQ(GetCapturedStdout(), "Error al ejecutar el script: can't write " +
                                     entry_path(home).string() + ": No such file or directory\n");
}

TEST(ExecValue, QuotesOnlyPathsWithReservedCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/ana/Marlun/tavena-stable/tavena-linux_x64",
       "/home/ana/Marlun/tavena-stable/tavena-linux_x64"},
      {"/home/ana b/x", "\"/home/ana b/x\""},
      {"/h/say \"hi\"/x", "\"/h/say \\\\\"hi\\\\\"/x\""},
      {"/h/$HOME/`x`", "\"/h/\\\\$HOME/\\\\`x\\\\`\""},
      {"/h/back\\slash/x", "\"/h/back\\\\\\\\slash/x\""},
      {"/h/100%/x", "\"/h/100%%/x\""},
      {"/h/it's/x", "\"/h/it's/x\""},
  };
  for (const auto& [path, value] : cases) EXPECT_EQ(exec_value(path), value) << path;
}

// The desktop's own reader launches what the entry names: the program in the installation
// folder, whatever characters the folder's path holds.
TEST(CreateDesktopEntry, LaunchesTheInstalledProgramThroughTheDesktopReader) {
  for (const char* name : {"Marlun/tavena-stable", "My Apps/tavena stable",
                                 "it's \"quoted\"", "cost $HOME `x`", "back\\slash", "tab\there"}) {
    ScratchHome home;
    const fs::path folder = home.path() / name;
    const fs::path marker = home.path() / "launched";
    write_file(folder / "tavena-linux_x64", "#!/bin/sh\nprintf '%s' \"$0\" > \"$MARKER\"\n");
    fs::permissions(folder / "tavena-linux_x64", fs::perms(0755));
    ScopedEnv marker_env("MARKER", marker.string());
    std::string lines;
    ASSERT_TRUE(create(folder.string(), &lines)) << name;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_path(home).c_str());
    ASSERT_NE(info, nullptr) << name << ": the reader refused the entry";
    GError* error = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << name << ": " << (error != nullptr ? error->message : "");
    const auto deadline = std::chrono::steady_clock::now() + LAUNCH_WAIT;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(POLL);
    }
    std::this_thread::sleep_for(POLL);  // let the launched program finish writing
    ASSERT_TRUE(fs::exists(marker)) << name << ": nothing was launched";
    EXPECT_EQ(read_file(marker), (folder / "tavena-linux_x64").string()) << name;
  }
}

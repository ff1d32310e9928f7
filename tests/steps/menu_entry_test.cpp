#include "steps/menu_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "steps/base/settings.h"
#include "support/console_capture.h"
#include "support/layout_paths.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr auto LAUNCH_WAIT = std::chrono::seconds(10);
constexpr auto POLL = std::chrono::milliseconds(20);
constexpr unsigned char FIRST_PRINTABLE = 0x20;

fs::path entry_path(const ScratchHome& home) { return menu_entry_path(home.path()); }

std::string expected_entry(const std::string& folder) {
  return "\n[Desktop Entry]\nName=Tavena-stable\nComment=Tavena App\nExec=" + folder +
         "/tavena-linux_x64\nIcon=" + folder +
         "/tavena.svg\nTerminal=false\nType=Application\n    ";
}

StepOutcome<void> create(const std::string& folder, std::string* lines) {
  const ConsoleCapture console;
  auto outcome = create_desktop_entry(folder, "stable");
  *lines = console.output();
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
  const ConsoleCapture console;
  shortcut_dk("stable");
  EXPECT_EQ(console.output(), "Access shortcut created successfully.\n");
  EXPECT_EQ(read_file(entry_path(home)), expected_entry(PATH_CURRENT));
}

TEST(ShortcutDk, ReportsAFailureAndReturns) {
  ScratchHome home;
  fs::remove_all(home.applications());
  PATH_CURRENT = "/srv/Marlun/tavena-stable";
  const ConsoleCapture console;
  shortcut_dk("stable");
  EXPECT_EQ(console.output(), "Error al ejecutar el script: can't write " +
                                  entry_path(home).string() + ": No such file or directory\n");
}

// The desktop's readers refuse an entry whose values are not UTF-8, so such an entry would never
// show: none is written, an earlier one stays, and the failure is the menu step's line. A path in
// well-formed UTF-8 of any length of sequence is written.
TEST(ShortcutDk, WritesNoEntryWhereThePathIsNotUtf8) {
  const std::vector<std::string> refused = {
      "/home/Zo\xeb",            // Latin-1
      "/home/\xc0\xaf",          // an overlong "/"
      "/home/\xed\xa0\x80",      // a surrogate
      "/home/\xf4\x90\x80\x80",  // past U+10FFFF
      "/home/cut\xe2\x82",       // a sequence cut short
      "/home/\x80",              // a continuation byte alone
  };
  for (const std::string& home_path : refused) {
    ScratchHome home;
    write_file(entry_path(home), "earlier");
    PATH_CURRENT = home_path + "/Marlun/tavena-stable";
    const ConsoleCapture console;
    shortcut_dk("stable");
    EXPECT_EQ(console.output(),
              "Error al ejecutar el script: can't write the menu entry: the installation "
              "folder's path is not UTF-8\n")
        << home_path;
    EXPECT_EQ(read_file(entry_path(home)), "earlier") << home_path;
  }
  for (const std::string home_path :
       {"/home/Zo\xc3\xab", "/home/\xe6\x97\xa5", "/home/\xf0\x9f\x98\x80", "/home/\x7f"}) {
    ScratchHome home;
    std::string lines;
    ASSERT_TRUE(create(home_path + "/Marlun/tavena-stable", &lines)) << home_path;
    EXPECT_EQ(read_file(entry_path(home)), expected_entry(home_path + "/Marlun/tavena-stable"))
        << home_path;
  }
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

// How many times the entry's group holds `key`, as the desktop's key-file reader sees it.
int key_count(const fs::path& entry, const char* key) {
  GKeyFile* file = g_key_file_new();
  int count = 0;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar** keys = g_key_file_get_keys(file, G_KEY_FILE_DESKTOP_GROUP, nullptr, nullptr);
    for (gchar** each = keys; each != nullptr && *each != nullptr; ++each) {
      count += std::string(*each) == key ? 1 : 0;
    }
    g_strfreev(keys);
  }
  g_key_file_free(file);
  return count;
}

// The value of `key` in the entry as the desktop reader unescapes it; empty when it is missing.
std::string entry_string(GDesktopAppInfo* info, const char* key) {
  gchar* value = g_desktop_app_info_get_string(info, key);
  const std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

// The desktop's own reader launches what the entry names, the program in the installation folder,
// and finds the icon there, whatever characters the folder's path holds: a line feed in it cannot
// start a line of its own.
TEST(CreateDesktopEntry, LaunchesTheInstalledProgramThroughTheDesktopReader) {
  for (const char* name :
       {"Marlun/tavena-stable", "My Apps/tavena stable", "it's \"quoted\"", "cost $HOME `x`",
        "back\\slash", "tab\there", "line\nExec=true ", "all\nof\tthem\\at once\r"}) {
    ScratchHome home;
    const fs::path folder = home.path() / name;
    const fs::path marker = home.path() / "launched";
    write_file(folder / "tavena-linux_x64", "#!/bin/sh\nprintf '%s' \"$0\" > \"$MARKER\"\n");
    fs::permissions(folder / "tavena-linux_x64", fs::perms(0755));
    ScopedEnv marker_env("MARKER", marker.string());
    std::string lines;
    ASSERT_TRUE(create(folder.string(), &lines)) << name;
    // Line feeds end the lines; any other control character stands escaped.
    const std::string written = read_file(entry_path(home));
    EXPECT_FALSE(std::ranges::any_of(written, [](char c) {
      return static_cast<unsigned char>(c) < FIRST_PRINTABLE && c != '\n';
    })) << name;

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_path(home).c_str());
    ASSERT_NE(info, nullptr) << name << ": the reader refused the entry";
    EXPECT_EQ(entry_string(info, "Icon"), (folder / "tavena.svg").string()) << name;
    EXPECT_EQ(key_count(entry_path(home), "Exec"), 1) << name;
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

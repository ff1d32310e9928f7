// Where an installation's files lie under a test's home folder, from the installation layout
// that the installer and the uninstaller use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "steps/base/layout.h"

namespace testing_support {

/// The installation name that test builds install under.
inline constexpr std::string_view TEST_INSTALLATION_NAME = "stable";

/// <home>/Marlun/tavena-<name>: the installation folder.
inline std::filesystem::path installation_folder(const std::filesystem::path& home,
                                                 std::string_view name = TEST_INSTALLATION_NAME) {
  return home / INSTALLATIONS_ROOT / installation_folder_name(name);
}

/// <home>/.local/share/applications: the menu entries' folder.
inline std::filesystem::path applications_folder(const std::filesystem::path& home) {
  return home / APPLICATIONS_FOLDER;
}

/// <home>/.local/share/applications/Tavena-<name>.desktop: the menu entry.
inline std::filesystem::path menu_entry_path(const std::filesystem::path& home,
                                             std::string_view name = TEST_INSTALLATION_NAME) {
  return applications_folder(home) / menu_entry_file_name(name);
}

}  // namespace testing_support

// The installation's layout on disk: where an installation goes, what its folder holds and where
// its menu entry lies. The installer, the uninstaller and the tests all take the names from here.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

/// The folder in the home folder that holds every installation.
inline constexpr std::string_view INSTALLATIONS_ROOT = "Marlun";
/// Root under which desktop-mode installations are placed; "~" stands for the home folder.
inline constexpr std::string_view PATH_DESKTOP = "~/Marlun";
static_assert(PATH_DESKTOP.ends_with(INSTALLATIONS_ROOT));
/// An installation folder's name is this prefix and the installation name.
inline constexpr std::string_view INSTALLATION_FOLDER_PREFIX = "tavena-";

/// The menu entries' folder, relative to the home folder.
inline constexpr std::string_view APPLICATIONS_FOLDER = ".local/share/applications";
/// A menu entry's file name is this prefix, the installation name and MENU_ENTRY_SUFFIX.
inline constexpr std::string_view MENU_ENTRY_PREFIX = "Tavena-";
inline constexpr std::string_view MENU_ENTRY_SUFFIX = ".desktop";

/// What an installation folder holds: the main executable, its icon, the plugins folder with
/// the updater that the arrangement moves to the top, and the companion uninstaller.
inline constexpr std::string_view MAIN_EXECUTABLE = "tavena-linux_x64";
inline constexpr std::string_view ICON = "tavena.svg";
inline constexpr std::string_view PLUGINS = "plugins";
inline constexpr std::string_view UPDATER = "updater";
inline constexpr std::string_view UNINSTALLER = "uninstaller";

/// The permission bits, exactly, of the main executable on Linux and of the companion.
inline constexpr mode_t RUNNABLE_MODE = 0755;

/// The installation mode and the operating system that the Install action asks the server for.
inline constexpr std::string_view MODE_DESKTOP = "dk";
inline constexpr std::string_view SYSTEM_LINUX = "linux";

/// The installation names allowed, as a regular expression; the build checks its setting with it.
/// installation_name_valid checks the same by hand.
inline constexpr std::string_view INSTALLATION_NAME_PATTERN = "[A-Za-z0-9][A-Za-z0-9._-]*";
/// Characters allowed in a name after its first one, besides letters and digits.
inline constexpr std::string_view NAME_PUNCTUATION = "._-";

/// The permission bits that the file at `relative` beneath the installation folder has once
/// arranged for `system`, which the installer gives it before its name: RUNNABLE_MODE for the
/// main executable on Linux; none where a new file's bits stand.
inline std::optional<mode_t> arranged_mode(std::string_view relative, std::string_view system) {
  if (system == SYSTEM_LINUX && relative == MAIN_EXECUTABLE) return RUNNABLE_MODE;
  return std::nullopt;
}

/// "tavena-<name>": the installation folder's own name.
inline std::string installation_folder_name(std::string_view name) {
  return std::string(INSTALLATION_FOLDER_PREFIX) + std::string(name);
}

/// "Tavena-<name>.desktop": the menu entry's file name.
inline std::string menu_entry_file_name(std::string_view name) {
  return std::string(MENU_ENTRY_PREFIX) + std::string(name) + std::string(MENU_ENTRY_SUFFIX);
}

/// Whether `c` is an ASCII letter or digit.
constexpr bool is_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

/// Whether `name` matches INSTALLATION_NAME_PATTERN, checked by hand: the regular-expression
/// library would more than double the size of the uninstaller, which stays in every installation.
constexpr bool installation_name_valid(std::string_view name) {
  if (name.empty() || !is_alphanumeric(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return is_alphanumeric(c) || NAME_PUNCTUATION.find(c) != std::string_view::npos;
  });
}

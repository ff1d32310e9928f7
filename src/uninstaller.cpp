// The companion that the installer copies into each installation folder. Run from there, it
// removes that installation: its menu entry and the folder itself. It removes nothing unless it
// lies in ~/Marlun/tavena-<name>, so a copy run from anywhere else is harmless. It never follows a
// symlink nor enters a file system mounted below the folder; what it leaves is reported, one line
// each on standard error, and ends it with a failure status.
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "steps/files.h"
#include "steps/remove.h"

namespace fs = std::filesystem;

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_REFUSED = 2;
constexpr const char* FOLDER_PREFIX = "tavena-";
constexpr const char* INSTALLATIONS_ROOT = "Marlun";
constexpr const char* APPLICATIONS_FOLDER = ".local/share/applications";
constexpr std::string_view NAME_PUNCTUATION = "._-";  // allowed in a name after its first character

bool is_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether `name` is an installation name, [A-Za-z0-9][A-Za-z0-9._-]*, checked by hand: the
// regular-expression library would more than double the size of a program that stays in every
// installation.
bool valid_name(std::string_view name) {
  if (name.empty() || !is_alphanumeric(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return is_alphanumeric(c) || NAME_PUNCTUATION.find(c) != std::string_view::npos;
  });
}

void say(std::FILE* stream, const std::string& line) {
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
}

// The installation name when `folder` is ~/Marlun/tavena-<name>; empty otherwise.
std::string installation_name(const fs::path& folder, const fs::path& home) {
  const std::string base = folder.filename().string();
  if (!base.starts_with(FOLDER_PREFIX)) return "";
  const std::string name = base.substr(std::string(FOLDER_PREFIX).size());
  if (!valid_name(name)) return "";
  std::error_code error;
  const fs::path expected = fs::weakly_canonical(home / INSTALLATIONS_ROOT / base, error);
  return !error && expected == folder ? name : "";
}

// Removes the menu entry when it is a file or a symlink. A folder in its place is not the entry
// the installer wrote, so it stays and is reported (unlink refuses folders).
bool remove_menu_entry(const fs::path& entry) {
  if (unlink(entry.c_str()) == 0) {
    say(stdout, "Removed " + entry.string());
    return true;
  }
  if (errno == ENOENT) return true;
  say(stderr, "uninstaller: can't remove " + entry.string() + ": " + errno_text());
  return false;
}

// Removes the installation folder, leaving alone whatever is mounted below it; each entry left
// behind is reported on a line of its own.
bool remove_installation(const fs::path& folder) {
  const std::vector<ErrorRecord> left = remove_tree(folder.string());
  for (const ErrorRecord& record : left) say(stderr, "uninstaller: " + record.error);
  if (!left.empty()) return false;
  say(stdout, "Removed " + folder.string());
  return true;
}

}  // namespace

int main() {
  std::error_code error;
  const fs::path folder = fs::canonical("/proc/self/exe", error).parent_path();
  auto home = home_folder();
  if (error || !home) {
    say(stderr,
        "uninstaller: can't find " + std::string(error ? "its own folder" : "the home folder"));
    return EXIT_FAILED;
  }
  const std::string name = installation_name(folder, *home);
  if (name.empty()) {
    say(stderr, "uninstaller: refusing to remove anything: " + folder.string() +
                    " is not an installation folder " + *home + "/" + INSTALLATIONS_ROOT + "/" +
                    FOLDER_PREFIX + "<name>");
    return EXIT_REFUSED;
  }
  const fs::path entry = fs::path(*home) / APPLICATIONS_FOLDER / ("Tavena-" + name + ".desktop");
  const bool entry_removed = remove_menu_entry(entry);
  const bool removed = remove_installation(folder) && entry_removed;
  if (removed) say(stdout, "Tavena (" + name + ") has been uninstalled.");
  return removed ? 0 : EXIT_FAILED;
}

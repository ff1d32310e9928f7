// The companion that the installer copies into each installation folder. Run from there, it
// removes that installation: its menu entry and the folder itself. It removes nothing unless it
// lies in ~/Marlun/tavena-<name>, so a copy run from anywhere else is harmless. It never follows a
// symlink nor enters a file system mounted below the folder; what it leaves is reported, one line
// each on standard error, and ends it with a failure status.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "steps/base/console.h"
#include "steps/base/files.h"
#include "steps/base/layout.h"
#include "steps/base/remove.h"

namespace fs = std::filesystem;

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_REFUSED = 2;

// The installation name when `folder` is ~/Marlun/tavena-<name>; empty otherwise.
std::string installation_name(const fs::path& folder, const fs::path& home) {
  const std::string base = folder.filename().string();
  if (!base.starts_with(INSTALLATION_FOLDER_PREFIX)) return "";
  const std::string name = base.substr(INSTALLATION_FOLDER_PREFIX.size());
  if (!installation_name_valid(name)) return "";
  std::error_code error;
  const fs::path expected = fs::weakly_canonical(home / INSTALLATIONS_ROOT / base, error);
  return !error && expected == folder ? name : "";
}

// Removes the menu entry when it is a file or a symlink. A folder in its place is not the entry
// the installer wrote, so it stays and is reported (unlink refuses folders).
bool remove_menu_entry(const fs::path& entry) {
  if (unlink(entry.c_str()) == 0) {
    write_line("Removed " + entry.string());
    return true;
  }
  if (errno == ENOENT) return true;
  write_error_line("uninstaller: can't remove " + entry.string() + ": " + errno_text());
  return false;
}

// Removes the installation folder, leaving alone whatever is mounted below it; each entry left
// behind is reported on a line of its own.
bool remove_installation(const fs::path& folder) {
  const std::vector<ErrorRecord> left = remove_tree(folder.string());
  for (const ErrorRecord& record : left) write_error_line("uninstaller: " + record.error);
  if (!left.empty()) return false;
  write_line("Removed " + folder.string());
  return true;
}

}  // namespace

int main() {
  std::error_code error;
  const fs::path folder = fs::canonical("/proc/self/exe", error).parent_path();
  auto home = home_folder();
  if (error || !home) {
    write_error_line("uninstaller: can't find " +
                     std::string(error ? "its own folder" : "the home folder"));
    return EXIT_FAILED;
  }
  const std::string name = installation_name(folder, *home);
  if (name.empty()) {
    write_error_line("uninstaller: refusing to remove anything: " + folder.string() +
                     " is not an installation folder " + *home + "/" +
                     std::string(INSTALLATIONS_ROOT) + "/" + installation_folder_name("<name>"));
    return EXIT_REFUSED;
  }
  const fs::path entry = fs::path(*home) / APPLICATIONS_FOLDER / menu_entry_file_name(name);
  const bool entry_removed = remove_menu_entry(entry);
  const bool removed = remove_installation(folder) && entry_removed;
  if (removed) write_line("Tavena (" + name + ") has been uninstalled.");
  return removed ? 0 : EXIT_FAILED;
}

/*
 * Turns an unpacked package into a working installation: sets the main program's mode, copies the
 * uninstaller in from beside the running installer, and lifts the updater out of the plugins
 * folder. The steps run in that order and the first failure ends them, leaving earlier changes in
 * place. Files are reached through a handle on the installation folder, while the path that
 * travels with it only words messages.
 */
#include "steps/arrange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "steps/base/console.h"
#include "steps/base/files.h"
#include "steps/base/layout.h"

namespace {

constexpr const char* OWN_PROGRAM_LINK = "/proc/self/exe";
constexpr uid_t ROOT_USER = 0;
constexpr const char* NOT_A_FILE = "it is not a regular file";
constexpr const char* NOT_OWN_FILE = "it is not a regular file owned by the user or root";

// Sets the bits of the main executable through a handle on it, which only a regular file
// beneath the folder yields: never a symbolic link's target.
StepOutcome<void> make_runnable(int folder, const std::string& shown) {
  const std::string path = shown + "/" + std::string(MAIN_EXECUTABLE);
  // O_NONBLOCK keeps the open from hanging on a FIFO of this name, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The type is checked afterwards, on the open handle.
  const UniqueFd file(
      open_beneath(folder, std::string(MAIN_EXECUTABLE), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat status {};
  if (!file || fstat(file.get(), &status) != 0) {
    return fail("can't make " + path + " runnable: " + errno_text());
  }
  if (!S_ISREG(status.st_mode)) return fail("can't make " + path + " runnable: " + NOT_A_FILE);
  // fchmod acts on the file just checked, even if the name has since been given to another, and
  // ignores the umask.
  if (fchmod(file.get(), RUNNABLE_MODE) != 0) {
    return fail("can't make " + path + " runnable: " + errno_text());
  }
  return {};
}

// Renames plugins/updater to the folder's top, or into the updater folder that stands there.
StepOutcome<void> move_updater(int folder, const std::string& shown) {
  const std::string updater(UPDATER);
  const std::string source = shown + "/" + std::string(PLUGINS) + "/" + updater;
  std::string target = shown + "/" + updater;
  const UniqueFd plugins(open_beneath(folder, std::string(PLUGINS), O_PATH | O_DIRECTORY));
  if (!plugins) return fail("can't move " + source + " to " + target + ": " + errno_text());
  // With an updater folder already at the top, the target becomes updater/updater; otherwise
  // plugins/updater becomes updater.
  const UniqueFd into(open_beneath(folder, updater, O_PATH | O_DIRECTORY));
  if (into) target += "/" + updater;
  // ELOOP is refused as a link at the target's name. Other failures, such as nothing standing
  // there, mean a plain rename to the top. errno must still be the one open_beneath left.
  if (!into && errno == ELOOP) {
    return fail("can't move " + source + " to " + target + ": " + errno_text());
  }
  const int target_folder = into ? into.get() : folder;
  // renameat does not follow a link in the last component but moves or replaces the link itself,
  // so both ends are checked first.
  for (const int holder : {plugins.get(), target_folder}) {
    if (auto refused = refuse_link(holder, updater, "move", source + " to " + target); !refused) {
      return refused;
    }
  }
  if (renameat(plugins.get(), updater.c_str(), target_folder, updater.c_str()) != 0) {
    return fail("can't move " + source + " to " + target + ": " + errno_text());
  }
  return {};
}

}  // namespace

// Reads the kernel's link to the running program, so neither the working directory nor argv[0]
// matters: /opt/setup/installer gives /opt/setup.
StepOutcome<std::string> resource_folder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink(OWN_PROGRAM_LINK, error);
  if (error) return fail("can't find the installer's own folder: " + error.message());
  return program.parent_path().string();
}

StepOutcome<void> copy_companion(const std::string& source, int folder, const std::string& shown) {
  const std::string target = shown + "/" + std::string(UNINSTALLER);
  const UniqueFd from(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!from || fstat(from.get(), &status) != 0) {
    return fail("can't read " + source + ": " + errno_text());
  }
  // Another user's file could carry anything into the installation; root's is the system's.
  if (!S_ISREG(status.st_mode) || (status.st_uid != getuid() && status.st_uid != ROOT_USER)) {
    return fail("can't copy " + source + ": " + NOT_OWN_FILE);
  }
  // Copies from the descriptor that was checked, so swapping the file at the source path in
  // between changes nothing.
  return replace_file_in(folder, std::string(UNINSTALLER), target, RUNNABLE_MODE,
                         [&](int to) { return copy_contents(from.get(), to, source, target); });
}

StepOutcome<void> move_bin_file(const std::string& folder, const std::string& system) {
  // The handle must outlive the call below, which only borrows its descriptor.
  const auto handle = open_folder(folder);
  if (!handle) return std::unexpected(handle.error());
  return move_bin_file(handle->get(), folder, system);
}

StepOutcome<void> move_bin_file(int folder, const std::string& shown, const std::string& system,
                                UpdaterAt updater) {
  if (system == SYSTEM_LINUX) {
    if (auto runnable = make_runnable(folder, shown); !runnable) return runnable;
  }
  auto resources = resource_folder();
  if (!resources) return std::unexpected(resources.error());
  const std::string source = *resources + "/" + std::string(UNINSTALLER);
  write_line("Ruta al archivo empaquetado: " + source);
  if (auto copied = copy_companion(source, folder, shown); !copied) return copied;
  if (updater == UpdaterAt::Settled) return {};
  return move_updater(folder, shown);
}

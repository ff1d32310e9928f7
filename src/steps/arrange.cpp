#include "steps/arrange.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "steps/console.h"
#include "steps/files.h"

namespace {

constexpr const char* SYSTEM_LINUX = "linux";
constexpr const char* MAIN_EXECUTABLE = "tavena-linux_x64";
constexpr const char* UNINSTALLER = "uninstaller";
constexpr const char* UPDATER = "updater";
constexpr const char* PLUGINS = "plugins";
constexpr const char* OWN_PROGRAM_LINK = "/proc/self/exe";
constexpr mode_t RUNNABLE_MODE = 0755;
constexpr mode_t PERMISSION_BITS = 07777;
constexpr size_t COPY_CHUNK_BYTES = 256 * 1024;

StepOutcome<void> copy_contents(int from, int to, const std::string& source,
                                const std::string& target) {
  std::vector<char> chunk(COPY_CHUNK_BYTES);
  for (;;) {
    const ssize_t got = read(from, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("can't read " + source + ": " + errno_text());
    if (got == 0) return {};
    if (!write_all(to, chunk.data(), static_cast<size_t>(got))) {
      return fail("can't write " + target + ": " + errno_text());
    }
  }
}

StepOutcome<void> make_runnable(const std::string& path) {
  if (chmod(path.c_str(), RUNNABLE_MODE) != 0) {
    return fail("can't make " + path + " runnable: " + errno_text());
  }
  return {};
}

// Renames plugins/updater to the folder's top, or into the updater folder that stands there.
StepOutcome<void> move_updater(const std::string& folder) {
  const std::string source = folder + "/" + PLUGINS + "/" + UPDATER;
  std::string target = folder + "/" + UPDATER;
  std::error_code ignored;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(target, ignored))) {
    target += "/" + std::string(UPDATER);
  }
  if (rename(source.c_str(), target.c_str()) != 0) {
    return fail("can't move " + source + " to " + target + ": " + errno_text());
  }
  return {};
}

}  // namespace

StepOutcome<std::string> resource_folder() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink(OWN_PROGRAM_LINK, error);
  if (error) return fail("can't find the installer's own folder: " + error.message());
  return program.parent_path().string();
}

StepOutcome<void> copy_with_permissions(const std::string& source, const std::string& target) {
  const UniqueFd from(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) return fail("can't read " + source + ": " + errno_text());
  struct stat status{};
  if (fstat(from.get(), &status) != 0) return fail("can't read " + source + ": " + errno_text());
  return replace_file(target, status.st_mode & PERMISSION_BITS, [&](int to) {
    return copy_contents(from.get(), to, source, target);
  });
}

StepOutcome<void> move_bin_file(const std::string& folder, const std::string& system) {
  if (system == SYSTEM_LINUX) {
    if (auto runnable = make_runnable(folder + "/" + MAIN_EXECUTABLE); !runnable) return runnable;
  }
  auto resources = resource_folder();
  if (!resources) return std::unexpected(resources.error());
  const std::string source = *resources + "/" + UNINSTALLER;
  write_line("Ruta al archivo empaquetado: " + source);
  if (auto copied = copy_with_permissions(source, folder + "/" + UNINSTALLER); !copied) {
    return copied;
  }
  return move_updater(folder);
}

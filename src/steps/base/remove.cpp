#include "steps/base/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "steps/base/files.h"

namespace {

// A folder opened without following a symlink in its own place.
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view MOUNTED_THERE = "another file system is mounted there";

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// What one removal carries along: the mount of the top folder and the records of what stays.
struct Removal {
  uint64_t mount_id;
  std::vector<ErrorRecord> left;
};

// Records that `path` stays; yields false, so that the folders holding it are not tried.
bool leave(Removal& removal, const std::string& path, std::string_view reason) {
  removal.left.push_back({"can't remove " + path + ": " + std::string(reason)});
  return false;
}

// The mount ID of the file open as `fd`. Devices cannot tell mounts apart: a bind mount of the
// same file system has the same device, so only the mount ID shows that a walk would leave it.
std::optional<uint64_t> mount_id(int fd) {
  struct statx status {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0) return std::nullopt;
  if ((status.stx_mask & STATX_MNT_ID) == 0) {
    errno = EOPNOTSUPP;  // a kernel too old to tell
    return std::nullopt;
  }
  return status.stx_mnt_id;
}

// The names in the folder open as `fd`, without "." and "..". They are read in full before
// anything is removed, since removing while reading may skip entries.
std::optional<std::vector<std::string>> names_in(int fd) {
  UniqueFd copy(dup(fd));
  if (!copy) return std::nullopt;
  UniqueDir dir(fdopendir(copy.get()));
  if (!dir) return std::nullopt;
  copy.release();  // the listing owns it now
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::nullopt;
  return names;
}

bool remove_entry(int folder, const std::string& name, const std::string& path, Removal& removal);

// Removes everything in the folder open as `fd`, whose path is `path`; false when some stays.
bool empty_folder(int fd, const std::string& path, Removal& removal) {
  const auto names = names_in(fd);
  if (!names) return leave(removal, path, errno_text());
  bool emptied = true;
  for (const std::string& name : *names) {
    emptied = remove_entry(fd, name, path + "/" + name, removal) && emptied;
  }
  return emptied;
}

// Removes the entry `name` of the folder open as `folder`: anything but a folder is unlinked (a
// symlink is, whatever it points at); a folder on the same mount is emptied and removed.
bool remove_entry(int folder, const std::string& name, const std::string& path, Removal& removal) {
  const UniqueFd sub(openat(folder, name.c_str(), FOLDER_FLAGS));
  if (!sub) {
    if (errno != ENOTDIR && errno != ELOOP) return leave(removal, path, errno_text());
    if (unlinkat(folder, name.c_str(), 0) != 0) return leave(removal, path, errno_text());
    return true;
  }
  const auto mount = mount_id(sub.get());
  if (!mount) return leave(removal, path, errno_text());
  if (*mount != removal.mount_id) return leave(removal, path, MOUNTED_THERE);
  if (!empty_folder(sub.get(), path, removal)) return false;
  if (unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return leave(removal, path, errno_text());
  return true;
}

}  // namespace

std::vector<ErrorRecord> remove_tree(const std::string& path) {
  Removal removal{};
  const UniqueFd top(open(path.c_str(), FOLDER_FLAGS));
  const auto mount = top ? mount_id(top.get()) : std::nullopt;
  if (!mount) {
    leave(removal, path, errno_text());
    return removal.left;
  }
  removal.mount_id = *mount;
  if (empty_folder(top.get(), path, removal) && rmdir(path.c_str()) != 0) {
    leave(removal, path, errno_text());
  }
  return removal.left;
}

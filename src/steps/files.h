// File-system helpers shared by the installation steps. Every failure comes back as an error
// record whose text reads "can't <verb> <path>: <reason>".
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "steps/step_outcome.h"

/// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives the descriptor up: yields it, and no longer closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

/// The user's home folder: HOME, else the password database; fails when neither names one.
StepOutcome<std::string> home_folder();

/// `path` with a leading "~" replaced by the home folder; fails when the home folder is unknown.
StepOutcome<std::string> expand_home(std::string_view path);

/// Creates the folder `path` and every missing parent; fails when a part exists as a file or
/// cannot be created.
StepOutcome<void> create_folders(const std::string& path);

/// Writes all `size` bytes at `data` to `fd`, retrying short writes; returns false with errno set.
bool write_all(int fd, const char* data, size_t size);

/// Fills a freshly opened file; yields an error record to abandon the file.
using FileFiller = std::function<StepOutcome<void>(int fd)>;

/// Replaces the file at `path` as one step: `fill` writes a temporary file in the same folder,
/// which is then renamed over `path`. A running program at `path` can thus be replaced, and a
/// failed write leaves what stood there untouched and no temporary file behind. The new file gets
/// `mode` exactly when given, else 0666 under the process's file-creation mask. Fails when the
/// temporary cannot be written or renamed (for instance when `path` is a folder).
StepOutcome<void> replace_file(const std::string& path, std::optional<mode_t> mode,
                               const FileFiller& fill);

/// Opens a new file without a name on the file system of the existing folder `folder`, for reading
/// and writing, with mode 0666 under the file-creation mask; it vanishes when closed unless
/// published first. Returns -1 with errno set where the file system or the kernel has no such
/// files.
int open_nameless_file(const std::string& folder);

/// Whether nameless files can be made in `folder` and then published: the file system supports
/// them and the process's descriptors can be named through /proc.
bool nameless_files_work(const std::string& folder);

/// Gives the nameless file open as `fd` the name `path` in one step, as replace_file does: linked
/// under the temporary name beside `path`, then renamed over `path`. Where `path` lies on another
/// file system, the contents are copied through replace_file instead. Fails with
/// "can't write <path>: <reason>", leaving what stood at `path` untouched and no temporary behind.
StepOutcome<void> publish_file(int fd, const std::string& path);

/// "<reason>" for the current errno, as strerror words it.
std::string errno_text();

// File-system helpers shared by the installation steps. Every failure comes back as an error
// record whose text reads "can't <verb> <path>: <reason>".
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "steps/base/step_outcome.h"

/// Owns a file descriptor and closes it when it goes out of scope; movable, not copyable.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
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

/// pread(2) of up to `size` bytes at `offset` of `fd`, retried when a signal interrupts it: the
/// number of bytes read, 0 at the file's end, or -1 with errno set.
ssize_t read_at(int fd, char* data, size_t size, off_t offset);

/// Takes one run of a file's bytes and its offset; false stops the reading.
using RunTaker = std::function<bool(std::span<const char> run, off_t offset)>;

/// Reads the file open as `fd` from its start to its end, whatever its offset, in runs of at most
/// `buffer.size()` bytes, and hands each to `take`. False when a read fails (errno set) or when
/// `take` stops it.
bool read_runs(int fd, std::span<char> buffer, const RunTaker& take);

/// Copies the whole file `from`, read from its start whatever its offset, to `to` at its offset.
/// Fails with "can't read <source>: <reason>" or "can't write <target>: <reason>".
StepOutcome<void> copy_contents(int from, int to, const std::string& source,
                                const std::string& target);

/// Fills a freshly opened file; yields an error record to abandon the file.
using FileFiller = std::function<StepOutcome<void>(int fd)>;

/// Replaces the file at `path` as one step: `fill` writes a temporary file in the same folder,
/// which is then renamed over `path`. A running program at `path` can thus be replaced, and a
/// failed write leaves what stood there untouched and no temporary file behind. The new file gets
/// `mode` exactly when given, else 0666 under the process's file-creation mask. Fails when the
/// temporary cannot be written or renamed (for instance when `path` is a folder).
StepOutcome<void> replace_file(const std::string& path, std::optional<mode_t> mode,
                               const FileFiller& fill);

/// Replaces the file at `path` with `bytes`, as replace_file does, with `mode` when given. Fails
/// with "can't write <path>: <reason>".
StepOutcome<void> write_whole_file(const std::string& path, std::string_view bytes,
                                   std::optional<mode_t> mode);

// Writing below the installation folder. Every function here takes a handle on a folder and a
// path relative to it, and never leaves that folder: no ".." is taken and no symbolic link is
// followed, whatever stands on disk. A symbolic link met on the way, or standing where a file is
// to be written, changed or moved, is refused, and its target is never touched: the failure's
// reason reads "a symbolic link is in the way". The `shown` path of each function is the one
// its error records name.

/// Opens the existing folder `path` as a handle to work beneath. Symbolic links on the way to it
/// are the user's own and are followed, once: the handle keeps the folder they led to. Fails with
/// "can't open folder <path>: <reason>".
StepOutcome<UniqueFd> open_folder(const std::string& path);

/// Opens `relative` (parts joined by "/", none empty, "." or "..") beneath the folder `folder`
/// with the open(2) `flags`: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, where the
/// kernel lacks it, a walk part by part with O_NOFOLLOW. Returns -1 with errno set, ELOOP when a
/// symbolic link stands on the way or at `relative` itself.
int open_beneath(int folder, const std::string& relative, int flags);

/// Makes the folder `relative` beneath `folder` and every missing folder on the way, and opens
/// it as a handle. Fails with "can't create folder <shown>: <reason>", for instance when a part
/// is a file or a symbolic link.
StepOutcome<UniqueFd> make_folders_beneath(int folder, const std::string& relative,
                                           const std::string& shown);

/// Fails with "can't <verb> <shown>: a symbolic link is in the way" when the entry `name` in
/// `folder` is a symbolic link; a missing entry passes.
StepOutcome<void> refuse_link(int folder, const std::string& name, std::string_view verb,
                              const std::string& shown);

/// replace_file for the entry `name` of `folder`; refuses a symbolic link at `name`. Fails with
/// "can't write <shown>: <reason>".
StepOutcome<void> replace_file_in(int folder, const std::string& name, const std::string& shown,
                                  std::optional<mode_t> mode, const FileFiller& fill);

/// Removes the temporaries that an earlier, killed run left in `folder`: hidden entries whose
/// names end as this program names its temporaries. Best effort: what cannot be removed stays.
void remove_stale_temporaries(int folder);

/// Opens a new file without a name on the file system of `folder`, for reading and writing, with
/// mode 0666 under the file-creation mask; it vanishes when closed unless published first.
/// Returns -1 with errno set where the file system or the kernel has no such files.
int open_nameless_file(int folder);

/// Whether nameless files can be made in `folder` and then published: the file system supports
/// them and the process's descriptors can be named through /proc.
bool nameless_files_work(int folder);

/// Gives the nameless file open as `fd` the name `name` in `folder` in one step: linked straight
/// under `name` where nothing stands there, else as replace_file_in does, linked under the
/// temporary name beside it and renamed over what stands there. Where
/// `folder` lies on another file system, the contents are copied through replace_file_in
/// instead. With `mode`, the file has exactly those bits before it has its name, else a new
/// file's. Fails with "can't write <shown>: <reason>", leaving what stood at `name` untouched
/// and no temporary behind; refuses a symbolic link at `name`.
StepOutcome<void> publish_file(int fd, int folder, const std::string& name,
                               const std::string& shown, std::optional<mode_t> mode = std::nullopt);

/// Makes the symbolic link `name` in `folder`, pointing at `target`, in one step: made under the
/// temporary name beside it and renamed over what stands at `name`, which is replaced and never
/// followed, a link included. Fails with "can't write <shown>: <reason>", leaving what stood at
/// `name` untouched and no temporary behind.
StepOutcome<void> place_link(int folder, const std::string& name, const std::string& target,
                             const std::string& shown);

/// "<reason>" for the current errno, as strerror words it; ELOOP, which the functions above
/// raise for a symbolic link met, reads "a symbolic link is in the way".
std::string errno_text();

// Unpacking a ZIP archive held in memory into a folder.
#pragma once

#include <zip.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "steps/step_outcome.h"

/// Releases an archive opened for reading.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
/// An archive open for reading; it reads the caller's bytes in place.
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

/// Opens `bytes` as a ZIP archive without copying them; the bytes must outlive the archive.
/// Fails with libzip's reason when they are not a readable archive, or not a consistent one:
/// members whose local and central headers disagree, that reach past the central directory, or
/// that repeat a name.
StepOutcome<ZipArchive> open_archive(std::span<const char> bytes);

/// The members' stored names in archive order; fails when a name cannot be read.
StepOutcome<std::vector<std::string>> member_names(zip_t* archive);

/// The names as one list, "['a', 'b']"; "[]" for none.
std::string format_member_list(const std::vector<std::string>& names);

/// `name` with every empty, "." and ".." part dropped, so that it stays inside the folder it is
/// extracted to; empty when nothing remains.
std::string safe_member_path(std::string_view name);

/// Threads that extract_members inflates on unless told otherwise. More would gain little: a
/// package's time goes mostly to its largest member, which one thread inflates alone, and each
/// thread holds an archive of its own.
inline constexpr size_t EXTRACT_THREADS = 2;

/// Compares the room the package's members take on disk, by their declared sizes in whole
/// blocks with a small margin, with the space free for the user on the file system of `folder`
/// (of its nearest existing parent while it does not exist). Fails with "can't unpack the package
/// into <folder>: it needs N bytes and M are free", or with libzip's or the system's reason.
/// `reclaimable` bytes, taken by files already written for the package, count as free.
StepOutcome<void> check_room(std::span<const char> package, const std::string& folder,
                             uint64_t reclaimable = 0);

/// Extracts every member of the archive `package` under the existing `folder`: each at its safe
/// path, folders made as needed, existing files replaced, other files left alone, and no stored
/// permission bits or times applied. Nothing is written outside `folder` and no symbolic link is
/// followed below it (see files.h); a member that inflates past its declared size fails.
/// Temporaries a killed run left in the folders written are removed. Members are inflated on up
/// to `threads` threads (no more than there are processors), but appear under their names
/// strictly in archive order. Fails with the first member, in archive order, that cannot be read
/// or written: exactly the members before it stay, and nothing of later ones.
StepOutcome<void> extract_members(std::span<const char> package, const std::string& folder,
                                  size_t threads = EXTRACT_THREADS);

/// For the member at `index` in archive order: a nameless file on the folder's file system that
/// already holds exactly its inflated bytes, handed over to the caller, or -1 to inflate it.
using PreparedFile = std::function<int(size_t index)>;

/// extract_members beneath the folder open as the handle `folder`, named `shown` in error records.
/// Each file member gets the file `prepared` yields for it, where it yields one, instead of being
/// inflated; the names, order and failures are the same. Half of the descriptors that members
/// finished ahead of their turn could take are then left to whoever prepares the files.
StepOutcome<void> extract_members(std::span<const char> package, int folder,
                                  const std::string& shown, size_t threads = EXTRACT_THREADS,
                                  const PreparedFile& prepared = PreparedFile());

// Unpacking a ZIP archive held in memory into a folder.
#pragma once

#include <zip.h>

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
/// Fails with libzip's reason when they are not a readable archive.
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

/// Extracts every member of the archive `package` under the existing `folder`: each at its safe
/// path, folders made as needed, existing files replaced, other files left alone, and no stored
/// permission bits or times applied. Members are inflated on up to `threads` threads (no more than
/// there are processors), but appear under their names strictly in archive order, a repeated name
/// ending with its last member. Fails with the first member, in archive order, that cannot be read
/// or written: exactly the members before it stay, and nothing of later ones.
StepOutcome<void> extract_members(std::span<const char> package, const std::string& folder,
                                  size_t threads = EXTRACT_THREADS);

/// For the member at `index` in archive order: a nameless file on the folder's file system that
/// already holds exactly its inflated bytes, handed over to the caller, or -1 to inflate it.
using PreparedFile = std::function<int(size_t index)>;

/// extract_members, giving each file member the file `prepared` yields for it, where it yields
/// one, instead of inflating it; the names, order and failures are the same. Half of the
/// descriptors that members finished ahead of their turn could take are left to whoever
/// prepares the files.
StepOutcome<void> extract_members(std::span<const char> package, const std::string& folder,
                                  size_t threads, const PreparedFile& prepared);

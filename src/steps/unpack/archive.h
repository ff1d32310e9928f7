// Reading a ZIP package held in memory: opening it, its members' names, sizes and bytes, where
// each goes and the room they take on disk.
#pragma once

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "steps/base/step_outcome.h"
#include "steps/unpack/write_budget.h"

/// Releases an archive opened for reading.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
/// An archive open for reading; it reads the caller's bytes in place.
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

/// A package's bytes as runs of memory that, one after another, hold the archive.
using PackagePieces = std::span<const std::span<const char>>;

/// Opens the runs `pieces` as one ZIP archive without copying them; the bytes must outlive the
/// archive. Fails with libzip's reason when they are not a readable archive, or not a consistent
/// one: members whose local and central headers disagree, that reach past the central directory,
/// or that repeat a name. `checked` false leaves out the consistency checks, for bytes that passed
/// them when opened before: they read every local header, which costs where members are many.
StepOutcome<ZipArchive> open_archive(PackagePieces pieces, bool checked = true);

/// open_archive over the one run `bytes`.
StepOutcome<ZipArchive> open_archive(std::span<const char> bytes, bool checked = true);

/// Names the system's time-zone file in TZ where TZ is unset, which keeps the same time zone. To
/// be called before any thread starts, as it changes the environment. libzip turns each member's
/// date into a time with mktime, which otherwise looks the file up again every time: twice for
/// each member of a package opened checked, half the time the opening takes.
void pin_time_zone();

/// The members' stored names in archive order; fails when a name cannot be read.
StepOutcome<std::vector<std::string>> member_names(zip_t* archive);

/// The names as one list, "['a', 'b']"; "[]" for none.
std::string format_member_list(const std::vector<std::string>& names);

/// `name` with every empty, "." and ".." part dropped, so that it stays inside the folder it is
/// extracted to; empty when nothing remains.
std::string safe_member_path(std::string_view name);

/// Where a member goes: its safe path inside the folder (empty when nothing of it is left to
/// write) and whether it is a folder.
struct Placement {
  std::string relative;
  bool is_folder = false;
};

/// Where the member stored as `name` goes; never fails.
Placement place(const std::string& name);

/// Compares the room the members `names` of the package open as `archive` take on disk with the
/// room free for the user on the file system of `folder` (of its nearest existing parent while it
/// does not exist): their declared sizes in whole allocation units, WriteBudget::FILE_COST_BYTES a
/// file, a unit a folder and a small margin; and an inode for each file and folder where the file
/// system counts inodes. Fails with "can't unpack the package into <folder>: it needs N bytes and
/// M are free" (or "N inodes and M are free"), or with libzip's or the system's reason. What the
/// files `reclaimable`, already written for the package, take counts as free.
StepOutcome<void> check_room(zip_t* archive, const std::vector<std::string>& names,
                             const std::string& folder, const Occupied& reclaimable);

/// check_room for files of the inflated `sizes` and `folders` new folders, whatever writes them:
/// the same count, the same free space and the same failures.
StepOutcome<void> check_room_for(std::span<const uint64_t> sizes, size_t folders,
                                 const std::string& folder, const Occupied& reclaimable);

/// The size of a buffer that members' bytes are handled in.
inline constexpr size_t MEMBER_CHUNK_BYTES = 64 * 1024;

/// An uninitialised buffer of MEMBER_CHUNK_BYTES; throws when there is no memory.
std::unique_ptr<char[]> make_member_buffer();

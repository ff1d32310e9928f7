// Planning an update: each member of a release index compared with the file that a full
// installation of the package would have left for it, to find what must be fetched.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "steps/base/files.h"
#include "steps/base/step_outcome.h"
#include "steps/update/release_index.h"

/// Threads that compare members with the files on disk: hashing is what takes the time.
inline constexpr size_t PLAN_THREADS = 2;

/// What an update does for one member.
enum class MemberAction {
  Keep,        // the file a full installation leaves is on disk already, or there is none
  MakeFolder,  // a folder member whose folder is missing
  Fetch,       // fetched whole
  Rebuild,     // its changed content blocks fetched, the others copied from the file on disk
  MakeLink,    // a link member whose link is missing, has another target, or is a file
};

/// One member of the index and what an update does for it.
struct PlannedMember {
  std::string relative;  // where extraction writes it beneath the folder; empty: nowhere
  std::string settled;   // where it ends once arranged (plugins/updater goes to the top)
  MemberAction action = MemberAction::Keep;
  // Rebuild: for each of the member's content blocks, where the file on disk holds its bytes; none:
  // the block is fetched.
  std::vector<std::optional<uint64_t>> copied_from;
  UniqueFd old_file;       // Rebuild: the file on disk that the copied blocks come from
  bool over_link = false;  // Fetch: a link a full installation could have made stands there
};

/// An update's plan: every member of the index, in archive order.
struct UpdatePlan {
  std::vector<PlannedMember> members;
  uint64_t fetched_bytes = 0;  // the package's bytes that the plan fetches
};

/// A file's SHA-256 taken before the plan, and the file's status then: the plan takes the hash
/// for the file only while its device, inode, size, and modification and change times are the
/// same, and were older than the hash: a change within the clock's last tick could leave them so.
struct EarlyHash {
  std::string relative;  // beneath the installation folder
  struct stat status {};
  timespec taken{};  // the file system's clock, coarse as its times are, as the hashing began
  ContentHash hash{};
};

/// The SHA-256 of the regular file `relative` beneath the folder open as `folder`, taken as the
/// plan would take it; none when it is no regular file there, is reached through a symbolic
/// link, or can't be read.
std::optional<EarlyHash> hash_ahead(int folder, const std::string& relative);

/// Compares each member of `index` with the file beneath the folder open as `folder` that a full
/// installation would have left for it, on up to `threads` threads: sizes first, hashes only
/// where the sizes agree, and for members with blocks, the file cut into blocks with the index's
/// bounds to find those it already holds. A file that differs in its bytes, its permission bits
/// (0666 under the file-creation mask, the main executable's left to the arrangement), its owner
/// or its link count is fetched again. A link member is kept where its link stands with its
/// target, and made otherwise; a file member replaces a link whose target the package's links
/// would let stay inside the folder (one a release made, the release now making a file there).
/// Nothing on disk is changed, and no symbolic link followed. Fails, saying why, where a full
/// installation would not simply replace files: any other symbolic link, a folder or another kind
/// of file where a member goes, two members that go to one place, an updater that is a folder or
/// a link, anything but a file in plugins/ where the updater was extracted, a link member that
/// the full installation refuses (steps/unpack/links.h), and when a file cannot be read. A file
/// that `early` hashed is not read again while it is the same file.
StepOutcome<UpdatePlan> plan_update(const ReleaseIndex& index, int folder,
                                    size_t threads = PLAN_THREADS,
                                    const std::optional<EarlyHash>& early = std::nullopt);

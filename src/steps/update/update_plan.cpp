#include "steps/update/update_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <thread>

#include "steps/base/files.h"
#include "steps/base/layout.h"
#include "steps/base/member_paths.h"
#include "steps/unpack/archive.h"
#include "steps/unpack/links.h"
#include "steps/update/content_blocks.h"

namespace {

// Files are read in runs this large: few system calls, and little memory on each thread.
constexpr size_t READ_RUN_BYTES = 256 * 1024;
constexpr mode_t NEW_FILE_MODE = 0666;  // a new file's, before the file-creation mask
constexpr mode_t PERMISSION_BITS = 07777;
constexpr const char* PROCESS_STATUS = "/proc/self/status";
constexpr std::string_view UMASK_KEY = "Umask:";
constexpr int OCTAL = 8;

// The process's file-creation mask, read without changing it (umask(2) would, for every thread);
// none where the kernel does not say.
std::optional<mode_t> file_creation_mask() {
  std::ifstream status(PROCESS_STATUS);
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with(UMASK_KEY)) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(UMASK_KEY.size()), nullptr, OCTAL));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// What the planning threads share: the index, the folder, what the files must be like, and the
// first reason that the folder can't be planned for.
struct Comparison {
  Comparison(const ReleaseIndex& index, const PackageLinks& links, int folder,
             std::optional<mode_t> file_mode, std::vector<PlannedMember>& members,
             const std::optional<EarlyHash>& early)
      : index(index),
        links(links),
        folder(folder),
        file_mode(file_mode),
        members(members),
        early(early) {}

  const ReleaseIndex& index;
  const PackageLinks& links;  // the index's link members
  const int folder;
  const std::optional<mode_t> file_mode;  // a new file's permission bits; none: not compared
  std::vector<PlannedMember>& members;
  const std::optional<EarlyHash>& early;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::optional<std::pair<size_t, std::string>> refusal;  // the earliest member's, by index

  void refuse(size_t member, std::string why) {
    const std::lock_guard lock(mutex);
    if (!refusal || member < refusal->first) refusal.emplace(member, std::move(why));
  }
};

// The SHA-256 of the whole file open as `fd`; false when it cannot be read.
bool hash_file(int fd, char* buffer, ContentHash& hash) {
  ContentHasher hasher;
  const bool read = read_runs(fd, {buffer, READ_RUN_BYTES}, [&](std::span<const char> run, off_t) {
    hasher.add(run);
    return true;
  });
  if (!read) return false;
  const auto hashed = hasher.finish();
  if (!hashed) return false;
  hash = *hashed;
  return true;
}

bool before(const timespec& x, const timespec& y) {
  return x.tv_sec < y.tv_sec || (x.tv_sec == y.tv_sec && x.tv_nsec < y.tv_nsec);
}

// Whether `early` holds the hash of the file whose status is now `status`: one file, unchanged
// since before the hash was taken as far as the kernel tells.
bool hashed_early(const EarlyHash& early, const struct stat& status) {
  const struct stat& then = early.status;
  const auto same_time = [](const timespec& x, const timespec& y) {
    return !before(x, y) && !before(y, x);
  };
  return then.st_dev == status.st_dev && then.st_ino == status.st_ino &&
         then.st_size == status.st_size && same_time(then.st_mtim, status.st_mtim) &&
         same_time(then.st_ctim, status.st_ctim) && before(status.st_mtim, early.taken) &&
         before(status.st_ctim, early.taken);
}

// Where, in the file open as `fd`, each content block of `member` already lies: the file is cut
// with the index's bounds, and its blocks matched with the member's by hash and size. False when
// the file cannot be read.
bool find_content_blocks(int fd, const IndexedMember& member, const BlockBounds& bounds,
                         char* buffer, std::vector<std::optional<uint64_t>>& copied_from) {
  std::map<std::pair<ContentHash, uint64_t>, uint64_t> held;  // (hash, size) -> offset
  BlockCutter cutter(bounds);
  ContentHasher hasher;
  std::vector<uint64_t> cuts;
  uint64_t block_start = 0;
  const auto take_cuts = [&](std::span<const char> run, uint64_t run_start) {
    uint64_t hashed_to = run_start;
    for (const uint64_t cut : cuts) {
      hasher.add(run.subspan(hashed_to - run_start, cut - hashed_to));
      if (const auto hash = hasher.finish()) {
        held.try_emplace({*hash, cut - block_start}, block_start);
      }
      block_start = hashed_to = cut;
    }
    hasher.add(run.subspan(hashed_to - run_start));
    cuts.clear();
  };
  const bool read =
      read_runs(fd, {buffer, READ_RUN_BYTES}, [&](std::span<const char> run, off_t at) {
        cutter.feed(run, cuts);
        take_cuts(run, static_cast<uint64_t>(at));
        return true;
      });
  if (!read) return false;
  cutter.finish(cuts);
  if (!cuts.empty()) {
    if (const auto hash = hasher.finish()) {
      held.try_emplace({*hash, cuts.back() - block_start}, block_start);
    }
  }
  copied_from.clear();
  for (const IndexedBlock& block : member.blocks) {
    const auto found = held.find({block.hash, block.size});
    copied_from.push_back(found == held.end() ? std::nullopt : std::optional(found->second));
  }
  return true;
}

// Where a member's file ends once arranged: plugins/updater at the top, or in the updater folder
// that stands there.
std::string settled_path(int folder, const std::string& relative) {
  const std::string updater(UPDATER);
  if (relative != std::string(PLUGINS) + "/" + updater) return relative;
  const UniqueFd into(open_beneath(folder, updater, O_PATH | O_DIRECTORY));
  return into ? updater + "/" + updater : updater;
}

// The status of what stands at `relative` beneath `folder`, a link not followed, and a link's
// target in `target`; false with errno set where it can't be had (ENOENT: nothing stands there).
bool entry_at(int folder, const std::string& relative, struct stat& status, std::string& target) {
  const std::string parent_path = parent_of(relative);
  UniqueFd parent;
  if (!parent_path.empty()) {
    parent = UniqueFd(open_beneath(folder, parent_path, O_PATH | O_DIRECTORY));
    if (!parent) return false;
  }
  const int at = parent ? parent.get() : folder;
  const std::string base = base_of(relative);
  if (fstatat(at, base.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISLNK(status.st_mode)) return true;
  // One byte more than the longest target taken, to tell a longer one.
  std::string read(MOST_LINK_TARGET_BYTES + 1, '\0');
  const ssize_t got = readlinkat(at, base.c_str(), read.data(), read.size());
  if (got < 0) return false;
  read.resize(static_cast<size_t>(got));
  target = std::move(read);
  return true;
}

// Whether the file member at `position` may replace the link that stands where it goes: one that
// the package's links would let stay inside the folder, as a release made it.
bool replaceable_link(const Comparison& comparison, size_t position) {
  const PlannedMember& planned = comparison.members[position];
  struct stat status {};
  std::string target;
  return planned.settled == planned.relative &&
         entry_at(comparison.folder, planned.relative, status, target) && S_ISLNK(status.st_mode) &&
         comparison.links.checked_target(comparison.index.members[position].name, target);
}

// Decides what to do for the link member at `position`: kept where its link stands with its
// target, made where nothing or a file stands.
void compare_link(Comparison& comparison, size_t position) {
  const IndexedMember& member = comparison.index.members[position];
  PlannedMember& planned = comparison.members[position];
  if (planned.settled != planned.relative) {
    comparison.refuse(position, "the updater " + planned.relative + " is a link");
    return;
  }
  if (auto checked = comparison.links.checked_target(position, member.name); !checked) {
    comparison.refuse(position, checked.error().error);
    return;
  }
  struct stat status {};
  std::string target;
  if (!entry_at(comparison.folder, planned.relative, status, target)) {
    if (errno == ENOENT) {
      planned.action = MemberAction::MakeLink;
    } else {
      comparison.refuse(position, "can't read " + planned.relative + ": " + errno_text());
    }
    return;
  }
  if (S_ISLNK(status.st_mode) && target == *member.link) return;  // kept
  if (S_ISDIR(status.st_mode)) {
    comparison.refuse(position, planned.relative + " is a folder");
  } else if (!S_ISLNK(status.st_mode) && !S_ISREG(status.st_mode)) {
    comparison.refuse(position, planned.relative + " is not a regular file");
  } else {
    planned.action = MemberAction::MakeLink;
  }
}

// Decides what to do for the file member at `position`, whose file on disk has been opened as
// `file` (or not, with errno saying why).
void compare_file(Comparison& comparison, size_t position, UniqueFd file, char* buffer) {
  const IndexedMember& member = comparison.index.members[position];
  PlannedMember& planned = comparison.members[position];
  const std::string shown = planned.settled;
  if (!file) {
    if (errno == ENOENT) {
      planned.action = MemberAction::Fetch;
      return;
    }
    const std::string why = "can't read " + shown + ": " + errno_text();
    if (errno == ELOOP && replaceable_link(comparison, position)) {
      planned.action = MemberAction::Fetch;
      planned.over_link = true;
      return;
    }
    comparison.refuse(position, why);
    return;
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0) {
    comparison.refuse(position, "can't read " + shown + ": " + errno_text());
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    comparison.refuse(position, shown + " is not a regular file");
    return;
  }
  const bool own_bits = planned.relative == MAIN_EXECUTABLE;  // the arrangement sets them
  const bool bits_differ = comparison.file_mode && !own_bits &&
                           (status.st_mode & PERMISSION_BITS) != *comparison.file_mode;
  const bool replaced = bits_differ || status.st_uid != geteuid() || status.st_nlink != 1;
  if (!replaced && static_cast<uint64_t>(status.st_size) == member.size) {
    const std::optional<EarlyHash>& early = comparison.early;
    const bool hashed = early && early->relative == planned.settled && hashed_early(*early, status);
    ContentHash hash = hashed ? early->hash : ContentHash{};
    if (!hashed && !hash_file(file.get(), buffer, hash)) {
      comparison.refuse(position, "can't read " + shown + ": " + errno_text());
      return;
    }
    if (hash == member.hash) return;  // kept
  }
  planned.action = MemberAction::Fetch;
  if (replaced || member.blocks.empty()) return;
  if (!find_content_blocks(file.get(), member, comparison.index.bounds, buffer,
                           planned.copied_from)) {
    comparison.refuse(position, "can't read " + shown + ": " + errno_text());
    return;
  }
  if (std::any_of(planned.copied_from.begin(), planned.copied_from.end(),
                  [](const auto& offset) { return offset.has_value(); })) {
    planned.action = MemberAction::Rebuild;
    planned.old_file = std::move(file);
  } else {
    planned.copied_from.clear();
  }
}

// Decides what to do for the member at `position`.
void compare_member(Comparison& comparison, size_t position, char* buffer) {
  PlannedMember& planned = comparison.members[position];
  if (planned.relative.empty()) return;
  const int folder = comparison.folder;
  if (planned.settled != planned.relative) {  // the updater, where the arrangement put it
    const UniqueFd file(open_beneath(folder, planned.settled, O_PATH | O_DIRECTORY));
    if (file) {
      comparison.refuse(position, planned.settled + " is a folder");
      return;
    }
    // One that an arrangement never moved goes as the updater is named: a file, and only a file.
    const UniqueFd left(open_beneath(folder, planned.relative, O_PATH));
    struct stat status {};
    if (!left && errno != ENOENT) {
      comparison.refuse(position, "can't read " + planned.relative + ": " + errno_text());
      return;
    }
    if (left && (fstat(left.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
      comparison.refuse(position, planned.relative + " is not a regular file");
      return;
    }
  }
  if (comparison.index.members[position].link && planned.action != MemberAction::MakeFolder) {
    compare_link(comparison, position);
    return;
  }
  if (planned.action == MemberAction::MakeFolder) {
    const UniqueFd made(open_beneath(folder, planned.relative, O_PATH | O_DIRECTORY));
    if (made) {
      planned.action = MemberAction::Keep;
    } else if (errno != ENOENT) {
      comparison.refuse(position, "can't open folder " + planned.relative + ": " + errno_text());
    }
    return;
  }
  compare_file(comparison, position,
               UniqueFd(open_beneath(folder, planned.settled, O_RDONLY | O_NONBLOCK | O_NOCTTY)),
               buffer);
}

void work(Comparison& comparison) {
  const std::unique_ptr<char[]> buffer(new char[READ_RUN_BYTES]);
  for (size_t position; (position = comparison.next++) < comparison.members.size();) {
    try {
      compare_member(comparison, position, buffer.get());
    } catch (const std::exception& error) {
      comparison.refuse(position, error.what());
    }
  }
}

// Where each member goes, or why the folder can't be planned for: members that go to one place,
// or anything beneath the updater, which the arrangement moves as a whole.
StepOutcome<std::vector<PlannedMember>> place_members(const ReleaseIndex& index, int folder) {
  const std::string updater_member = std::string(PLUGINS) + "/" + std::string(UPDATER);
  std::vector<PlannedMember> members(index.members.size());
  std::set<std::string> settled;
  for (size_t position = 0; position < members.size(); ++position) {
    const Placement placement = place(index.members[position].name);
    PlannedMember& planned = members[position];
    if (placement.relative.empty()) continue;
    if (placement.relative.starts_with(updater_member + "/") ||
        (placement.is_folder && placement.relative == updater_member)) {
      return fail("the updater " + placement.relative + " is a folder");
    }
    planned.relative = placement.relative;
    planned.settled = settled_path(folder, placement.relative);
    if (placement.is_folder) planned.action = MemberAction::MakeFolder;
    if (!settled.insert(planned.settled).second) {
      return fail("two members go to " + planned.settled);
    }
  }
  return members;
}

}  // namespace

std::optional<EarlyHash> hash_ahead(int folder, const std::string& relative) {
  try {
    const UniqueFd file(open_beneath(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    EarlyHash early{relative};
    if (clock_gettime(CLOCK_REALTIME_COARSE, &early.taken) != 0 || !file ||
        fstat(file.get(), &early.status) != 0 || !S_ISREG(early.status.st_mode)) {
      return std::nullopt;
    }
    const std::unique_ptr<char[]> buffer(new char[READ_RUN_BYTES]);
    if (!hash_file(file.get(), buffer.get(), early.hash)) return std::nullopt;
    return early;
  } catch (const std::exception&) {
    return std::nullopt;  // no memory: the plan hashes the file in its turn
  }
}

StepOutcome<UpdatePlan> plan_update(const ReleaseIndex& index, int folder, size_t threads,
                                    const std::optional<EarlyHash>& early) {
  auto members = place_members(index, folder);
  if (!members) return std::unexpected(members.error());
  std::optional<mode_t> file_mode;
  if (const auto mask = file_creation_mask()) file_mode = NEW_FILE_MODE & ~*mask;
  PackageLinks links;
  for (size_t position = 0; position < index.members.size(); ++position) {
    const IndexedMember& member = index.members[position];
    if (member.link) links.add(position, member.name, *member.link);
  }
  Comparison comparison(index, links, folder, file_mode, *members, early);
  {
    std::vector<std::jthread> helpers;
    for (size_t extra = 1; extra < threads; ++extra) {
      try {
        helpers.emplace_back([&comparison] { work(comparison); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the others do its share
      }
    }
    work(comparison);
  }
  if (comparison.refusal) return fail(comparison.refusal->second);
  UpdatePlan plan;
  plan.members = std::move(*members);
  for (size_t position = 0; position < plan.members.size(); ++position) {
    const PlannedMember& planned = plan.members[position];
    const IndexedMember& member = index.members[position];
    if (planned.action == MemberAction::Fetch) plan.fetched_bytes += member.compressed_size;
    for (size_t block = 0; block < planned.copied_from.size(); ++block) {
      if (!planned.copied_from[block]) plan.fetched_bytes += member.blocks[block].compressed_size;
    }
  }
  return plan;
}

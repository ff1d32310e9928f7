#include "steps/unpack/extract.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "steps/base/descriptor_allowance.h"
#include "steps/base/files.h"
#include "steps/base/layout.h"
#include "steps/base/member_paths.h"
#include "steps/unpack/links.h"
#include "steps/unpack/raw_member.h"

namespace {

// However few descriptors the process may open, this many members may be finished ahead of turn.
constexpr size_t MIN_MEMBERS_AHEAD = 8;
// Prepared files are held open by whoever prepares them until taken: the descriptors are shared.
constexpr size_t SHARERS_WITH_PREPARED = 2;

// The folders that members are written into, made beneath the installation folder as they are
// needed. The last one stays open for the members after it, which mostly share it, with every
// folder on the way to it: the next folder is reached from the deepest one they share, not from
// the top. Each is cleared of the temporaries a killed run left in it when first used.
class MemberFolders {
 public:
  MemberFolders(int top, const std::string& shown) : top_(top), shown_(shown) {}

  // A handle on the folder `relative` beneath the top ("" for the top itself), made if missing.
  StepOutcome<int> open(const std::string& relative) {
    if (open_ && relative == relative_) return handle();
    open_ = false;
    std::vector<std::string_view> parts;
    for (std::string_view rest = relative; !rest.empty();) {
      const size_t slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    }
    size_t shared = 0;
    while (shared < way_.size() && shared < parts.size() && way_[shared].name == parts[shared]) {
      ++shared;
    }
    way_.resize(shared);
    for (size_t part = shared; part < parts.size(); ++part) {
      std::string name(parts[part]);
      auto made = make_folders_beneath(handle(), name, shown_ + "/" + relative);
      if (!made) return std::unexpected(made.error());
      way_.push_back({std::move(name), std::move(*made)});
    }
    relative_ = relative;
    open_ = true;
    if (swept_.insert(relative).second) remove_stale_temporaries(handle());
    return handle();
  }

  // Makes the folder `relative` beneath the top, as a folder member asks.
  StepOutcome<void> make(const std::string& relative) {
    auto opened = open(relative);
    if (!opened) return std::unexpected(opened.error());
    return {};
  }

 private:
  // A folder on the way to the last one, open.
  struct Step {
    std::string name;
    UniqueFd handle;
  };

  int handle() const { return way_.empty() ? top_ : way_.back().handle.get(); }

  const int top_;
  const std::string& shown_;
  std::string relative_;   // the folder open at the end of way_, when open_
  std::vector<Step> way_;  // the folders from the top down to it, the top itself left out
  bool open_ = false;
  std::unordered_set<std::string> swept_;
};

// The member's stored name; libzip has read every name once already, so it is there.
std::string member_name(zip_t* archive, size_t index) {
  const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  return name != nullptr ? name : "";
}

// Makes the link member at `index`, stored as `name` and placed at `placement`, once its target
// is shown to stay inside the folder.
StepOutcome<void> make_link(const PackageLinks& links, zip_uint64_t index, const std::string& name,
                            const Placement& placement, MemberFolders& folders,
                            const std::string& shown) {
  const auto target = links.checked_target(index, name);
  if (!target) return std::unexpected(target.error());
  const auto parent = folders.open(parent_of(placement.relative));
  if (!parent) return std::unexpected(parent.error());
  return place_link(*parent, base_of(placement.relative), *target,
                    shown + "/" + placement.relative);
}

// Extracts one member straight to its temporary name and renames it into place.
StepOutcome<void> extract_member(const HeldPackage& package, zip_uint64_t index,
                                 const std::string& name, const PackageLinks& links,
                                 MemberFolders& folders, const std::string& shown,
                                 std::string_view system, RawInflater& inflater) {
  const Placement placement = place(name);
  if (placement.relative.empty()) return {};  // nothing of the path is left to write
  const std::string target = shown + "/" + placement.relative;
  if (placement.is_folder) return folders.make(placement.relative);
  if (links.contains(index)) return make_link(links, index, name, placement, folders, shown);

  const auto parent = folders.open(parent_of(placement.relative));
  if (!parent) return std::unexpected(parent.error());
  return replace_file_in(
      *parent, base_of(placement.relative), target, arranged_mode(placement.relative, system),
      [&](int fd) { return copy_member(package, index, name, target, fd, inflater); });
}

// The processors this process may run on.
size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

// How many threads to inflate with: one per processor up to `most`, and no more than there are
// files to write. Where one is all it may be, the names are not gone through: after the last byte
// of a package unpacked ahead, every member's safe path would be made once more for nothing.
size_t worker_count(const std::vector<std::string>& names, size_t most) {
  if (most <= 1) return 1;
  const auto files = std::count_if(names.begin(), names.end(), [](const std::string& name) {
    const Placement placement = place(name);
    return !placement.is_folder && !placement.relative.empty();
  });
  return std::clamp<size_t>(static_cast<size_t>(files), 1,
                            std::max<size_t>(1, std::min(most, usable_processors())));
}

// An extraction on several threads. Each takes the next member in archive order and writes a file
// member into a nameless file; the members are then given their names strictly in archive order,
// by whichever thread finishes the member whose turn it is. So what is visible under its final
// name always appears in archive order, and a failure at member k leaves exactly the members
// before k in place: later members' nameless files vanish when they are closed. Each thread reads
// the members raw from the package through an inflater of its own, and their names through an
// archive of its own, since a libzip archive serves one thread.
class Extraction {
 public:
  Extraction(const HeldPackage& package, int folder, const std::string& shown,
             std::string_view system, size_t ahead, const PreparedFile& prepared,
             const PackageLinks& links, const PackageRead& read)
      : package_(package),
        folder_(folder),
        shown_(shown),
        ahead_(ahead),
        prepared_(prepared),
        links_(links),
        read_(read),
        system_(system),
        slots_(package.entries.size()),
        end_(package.entries.size()),
        folders_(folder, shown) {}
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // Extracts every member using `archive` on this thread and, on `workers` - 1 more threads, an
  // archive each opened over the package. Yields the first failure in archive order.
  StepOutcome<void> run(zip_t* archive, size_t workers);

 private:
  enum class State : unsigned char { Working, Written, Failed };
  struct Slot {
    UniqueFd file;  // a written file member's nameless file, until it is named
    State state = State::Working;
  };
  // The earliest member whose writing failed, and why.
  struct WriteFailure {
    size_t index;
    std::string error;
  };

  void work(zip_t* archive, RawInflater& inflater);
  std::optional<size_t> claim();
  StepOutcome<UniqueFd> write_member(zip_t* archive, size_t index, RawInflater& inflater);
  void hand_in(zip_t* archive, size_t index, StepOutcome<UniqueFd> written);
  void tell_if_read(std::unique_lock<std::mutex>& lock);
  StepOutcome<void> name_member(zip_t* archive, size_t index, UniqueFd file,
                                const std::optional<std::string>& write_error);

  const HeldPackage& package_;    // what the members are read from
  const int folder_;              // the installation folder's handle
  const std::string& shown_;      // its path, for error records
  const size_t ahead_;            // members that may be claimed beyond the one whose turn it is
  const PreparedFile& prepared_;  // files made before the extraction, where there are any
  const PackageLinks& links_;     // the link members, made in their turn from the central directory
  const PackageRead& read_;       // told when no member is read any more, where given
  // What the files' bits are arranged for.
  const std::string_view system_;

  std::mutex mutex_;
  std::condition_variable turn_taken_;
  std::vector<Slot> slots_;
  size_t next_claim_ = 0;  // the next member no thread has taken yet
  size_t writing_ = 0;     // members taken and not yet handed in
  bool read_told_ = false;
  size_t next_turn_ = 0;  // the next member to be given its name
  size_t end_;            // no member from here on is taken: past the end, or past a failure
  bool naming_ = false;   // a thread is giving members their names
  std::optional<WriteFailure> write_failure_;
  std::optional<ErrorRecord> failure_;
  MemberFolders folders_;  // used by the naming thread only
};

// The helpers' archives and inflaters are made here, on the calling thread, where memory that
// the download let go of can be used again.
StepOutcome<void> Extraction::run(zip_t* archive, size_t workers) {
  std::vector<ZipArchive> archives;
  std::vector<std::unique_ptr<RawInflater>> inflaters;
  std::vector<std::jthread> threads;
  inflaters.push_back(std::make_unique<RawInflater>());
  for (size_t extra = 1; extra < workers; ++extra) {
    auto own = open_archive(package_.runs.pieces, false);  // checked when the first archive opened
    if (!own) break;  // the package opened once already: carry on with fewer threads
    archives.push_back(std::move(*own));
    inflaters.push_back(std::make_unique<RawInflater>());
    try {
      threads.emplace_back([this, helper = archives.back().get(),
                            inflater = inflaters.back().get()] { work(helper, *inflater); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: carry on with fewer
    }
  }
  work(archive, *inflaters.front());
  for (std::jthread& thread : threads) thread.join();
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void Extraction::work(zip_t* archive, RawInflater& inflater) {
  while (const auto index = claim())
    hand_in(archive, *index, write_member(archive, *index, inflater));
}

std::optional<size_t> Extraction::claim() {
  std::unique_lock lock(mutex_);
  turn_taken_.wait(lock, [&] { return next_claim_ >= end_ || next_claim_ < next_turn_ + ahead_; });
  if (next_claim_ >= end_) return std::nullopt;
  ++writing_;
  return next_claim_++;
}

// Writes a file member into a nameless file and yields it; none for members that write no file.
StepOutcome<UniqueFd> Extraction::write_member(zip_t* archive, size_t index,
                                               RawInflater& inflater) {
  const std::string name = member_name(archive, index);
  try {
    const Placement placement = place(name);
    if (placement.relative.empty() || placement.is_folder) return UniqueFd();  // made in turn
    // A link is made in its turn from what the central directory says, never from a file that
    // stands for the member as a regular file.
    if (links_.contains(index)) return UniqueFd();
    if (prepared_) {
      if (UniqueFd ready = prepared_(index)) return ready;
    }
    const std::string target = shown_ + "/" + placement.relative;
    UniqueFd file(open_nameless_file(folder_));
    if (!file) return fail("can't write " + target + ": " + errno_text());
    auto copied = copy_member(package_, index, name, target, file.get(), inflater);
    if (!copied) return std::unexpected(copied.error());
    return file;
  } catch (const std::exception& error) {
    return fail("can't extract member " + name + ": " + error.what());
  }
}

// Records a finished member and, unless another thread is at it, names every member whose turn
// has come. Names are given outside the lock, one member at a time, in archive order.
void Extraction::hand_in(zip_t* archive, size_t index, StepOutcome<UniqueFd> written) {
  std::unique_lock lock(mutex_);
  if (written) {
    slots_[index] = {std::move(*written), State::Written};
  } else {
    slots_[index].state = State::Failed;
    if (!write_failure_ || index < write_failure_->index) {
      write_failure_ = WriteFailure{index, std::move(written.error().error)};
    }
    end_ = std::min(end_, index + 1);  // members after a failure are never named
  }
  --writing_;
  tell_if_read(lock);
  if (naming_) return;  // the naming thread will come to this member
  naming_ = true;
  while (next_turn_ < end_ && slots_[next_turn_].state != State::Working) {
    const size_t turn = next_turn_;
    UniqueFd file = std::move(slots_[turn].file);
    std::optional<std::string> write_error;
    if (slots_[turn].state == State::Failed) write_error = write_failure_->error;
    lock.unlock();
    StepOutcome<void> named = name_member(archive, turn, std::move(file), write_error);
    lock.lock();
    if (!named) {
      failure_ = named.error();
      end_ = turn;
      tell_if_read(lock);
    }
    ++next_turn_;
    turn_taken_.notify_all();
  }
  naming_ = false;
}

// Tells the caller, once, when no member is being written and none will be claimed again; the
// lock is let go of meanwhile.
void Extraction::tell_if_read(std::unique_lock<std::mutex>& lock) {
  if (read_told_ || writing_ > 0 || next_claim_ < end_) return;
  read_told_ = true;
  if (!read_) return;
  lock.unlock();
  read_();
  lock.lock();
}

// Makes a folder member, or gives a file member's nameless file its name; the file is closed
// once named or given up. A member whose writing failed fails here, in its turn, after its folder
// is made, as it would one at a time.
StepOutcome<void> Extraction::name_member(zip_t* archive, size_t index, UniqueFd file,
                                          const std::optional<std::string>& write_error) {
  const std::string name = member_name(archive, index);
  try {
    const Placement placement = place(name);
    if (placement.relative.empty()) return {};
    const std::string target = shown_ + "/" + placement.relative;
    if (placement.is_folder) return folders_.make(placement.relative);
    if (links_.contains(index)) return make_link(links_, index, name, placement, folders_, shown_);
    const auto parent = folders_.open(parent_of(placement.relative));
    if (!parent) return std::unexpected(parent.error());
    if (write_error) return fail(*write_error);
    return publish_file(file.get(), *parent, base_of(placement.relative), target,
                        arranged_mode(placement.relative, system_));
  } catch (const std::exception& error) {
    return fail("can't extract member " + name + ": " + error.what());
  }
}

// The package with its central directory, which the members are read from; fails only when there
// is no memory for it.
StepOutcome<HeldPackage> read_raw(PackagePieces package, zip_t* archive) {
  try {
    return hold_package(package, archive);
  } catch (const std::exception& error) {
    return fail(std::string("can't read the package's central directory: ") + error.what());
  }
}

}  // namespace

StepOutcome<void> extract_members(zip_t* archive, PackagePieces package, int folder,
                                  const std::string& shown, size_t threads,
                                  const PreparedFile& prepared, std::string_view system,
                                  const PackageRead& read) {
  if (!nameless_files_work(folder)) {
    return extract_in_order(archive, package, folder, shown, system);
  }
  size_t members = 0;
  size_t workers = 1;
  {
    // The names are read through each thread's own archive; the list is only checked and counted.
    auto names = member_names(archive);
    if (!names) return std::unexpected(names.error());
    members = names->size();
    workers = worker_count(*names, threads);
  }
  const auto held = read_raw(package, archive);
  if (!held) return std::unexpected(held.error());
  const auto links = read_package_links(archive, *held);
  if (!links) return std::unexpected(links.error());
  // Members finished ahead of their turn stay open until named.
  const DescriptorAllowance allowance(members + DescriptorAllowance::KEPT_FREE);
  const size_t ahead = allowance.share(prepared ? SHARERS_WITH_PREPARED : 1, MIN_MEMBERS_AHEAD);
  Extraction extraction(*held, folder, shown, system, ahead, prepared, *links, read);
  return extraction.run(archive, workers);
}

// An exception (no memory for a name, say) fails the member it met, as on the threaded path,
// instead of ending the program.
StepOutcome<void> extract_in_order(zip_t* archive, PackagePieces package, int folder,
                                   const std::string& shown, std::string_view system) {
  auto names = member_names(archive);
  if (!names) return std::unexpected(names.error());
  const auto held = read_raw(package, archive);
  if (!held) return std::unexpected(held.error());
  const auto links = read_package_links(archive, *held);
  if (!links) return std::unexpected(links.error());
  RawInflater inflater;
  MemberFolders folders(folder, shown);
  for (size_t index = 0; index < names->size(); ++index) {
    const std::string& name = (*names)[index];
    try {
      auto extracted = extract_member(*held, index, name, *links, folders, shown, system, inflater);
      if (!extracted) return extracted;
    } catch (const std::exception& error) {
      return fail("can't extract member " + name + ": " + error.what());
    }
  }
  return {};
}

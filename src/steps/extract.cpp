#include "steps/extract.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "steps/files.h"

namespace {

// Inflated bytes are written in chunks of this size: as fast as larger ones in the install
// benchmark, and each thread holds one.
constexpr size_t READ_CHUNK_BYTES = 64 * 1024;
// Descriptors left to the rest of the program while finished members wait for their turn.
constexpr rlim_t DESCRIPTORS_KEPT_FREE = 128;
// However few descriptors the process may open, this many members may be finished ahead of turn.
constexpr size_t MIN_MEMBERS_AHEAD = 8;
// Room kept free beyond the members' own blocks, for the folders' entries and the file system's
// bookkeeping.
constexpr uint64_t FREE_SPACE_MARGIN_BYTES = 64 * 1024;

// An uninitialised buffer for inflated bytes, made once per thread: zeroing it would be wasted.
using ReadBuffer = std::unique_ptr<char[]>;
ReadBuffer make_read_buffer() { return std::make_unique_for_overwrite<char[]>(READ_CHUNK_BYTES); }

// The size the member declares for its inflated bytes; fails when libzip cannot tell it.
StepOutcome<zip_uint64_t> declared_size(zip_t* archive, zip_uint64_t index,
                                        const std::string& name) {
  zip_stat_t status;
  zip_stat_init(&status);
  if (zip_stat_index(archive, index, 0, &status) != 0 || (status.valid & ZIP_STAT_SIZE) == 0) {
    return fail("can't read member " + name + ": " + zip_strerror(archive));
  }
  return status.size;
}

// Copies the member's inflated bytes into `fd`, chunk by chunk; libzip checks the CRC at the end.
// libzip does not hold a member to its declared size, so the bytes are counted here: a member
// that inflates past it fails before the excess is written.
StepOutcome<void> copy_member(zip_t* archive, zip_uint64_t index, const std::string& name,
                              const std::string& target, int fd, char* buffer) {
  const auto declared = declared_size(archive, index, name);
  if (!declared) return std::unexpected(declared.error());
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> member(zip_fopen_index(archive, index, 0),
                                                            &zip_fclose);
  if (!member) return fail("can't read member " + name + ": " + zip_strerror(archive));
  for (zip_uint64_t written = 0;;) {
    const zip_int64_t got = zip_fread(member.get(), buffer, READ_CHUNK_BYTES);
    if (got < 0) return fail("can't read member " + name + ": " + zip_file_strerror(member.get()));
    if (got == 0) return {};
    written += static_cast<zip_uint64_t>(got);
    if (written > *declared) {
      return fail("can't read member " + name + ": it holds more than the " +
                  std::to_string(*declared) + " bytes it declares");
    }
    if (!write_all(fd, buffer, static_cast<size_t>(got))) {
      return fail("can't write " + target + ": " + errno_text());
    }
  }
}

// Where a member goes: its path inside the folder (empty when nothing of it is left to write) and
// whether it is a folder.
struct Placement {
  std::string relative;
  bool is_folder = false;
};

Placement place(const std::string& name) { return {safe_member_path(name), name.ends_with('/')}; }

// a + b, or the largest value where the sum would not fit: declared sizes may be anything.
uint64_t saturating_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The room `size` bytes take in whole blocks of `block` bytes.
uint64_t in_blocks(uint64_t size, uint64_t block) {
  return saturating_sum(size / block * block, size % block != 0 ? block : 0);
}

// The folder part of a relative path; empty for a path at the top.
std::string parent_of(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// The last part of a relative path.
std::string base_of(const std::string& relative) {
  return relative.substr(relative.rfind('/') + 1);
}

// The folders that members are written into, made beneath the installation folder as they are
// needed. The last one stays open for the members after it, which mostly share it, and each is
// cleared of the temporaries a killed run left in it when first used.
class MemberFolders {
 public:
  MemberFolders(int top, const std::string& shown) : top_(top), shown_(shown) {}

  // A handle on the folder `relative` beneath the top ("" for the top itself), made if missing.
  StepOutcome<int> open(const std::string& relative) {
    if (open_ && relative == relative_) return handle();
    open_ = false;
    if (relative.empty()) {
      last_ = UniqueFd();
    } else {
      auto made = make_folders_beneath(top_, relative, shown_ + "/" + relative);
      if (!made) return std::unexpected(made.error());
      last_ = std::move(*made);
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
  int handle() const { return last_ ? last_.get() : top_; }

  const int top_;
  const std::string& shown_;
  std::string relative_;  // the folder open as last_, when open_
  UniqueFd last_;         // none for the top
  bool open_ = false;
  std::unordered_set<std::string> swept_;
};

// Extracts one member straight to its temporary name and renames it into place.
StepOutcome<void> extract_member(zip_t* archive, zip_uint64_t index, const std::string& name,
                                 MemberFolders& folders, const std::string& shown, char* buffer) {
  const Placement placement = place(name);
  if (placement.relative.empty()) return {};  // nothing of the path is left to write
  const std::string target = shown + "/" + placement.relative;
  if (placement.is_folder) return folders.make(placement.relative);

  const auto parent = folders.open(parent_of(placement.relative));
  if (!parent) return std::unexpected(parent.error());
  return replace_file_in(*parent, base_of(placement.relative), target, std::nullopt, [&](int fd) {
    return copy_member(archive, index, name, target, fd, buffer);
  });
}

// One member after another on the calling thread: for file systems without nameless files.
StepOutcome<void> extract_in_order(zip_t* archive, const std::vector<std::string>& names,
                                   int folder, const std::string& shown) {
  const ReadBuffer buffer = make_read_buffer();
  MemberFolders folders(folder, shown);
  for (size_t index = 0; index < names.size(); ++index) {
    auto extracted = extract_member(archive, index, names[index], folders, shown, buffer.get());
    if (!extracted) return extracted;
  }
  return {};
}

// Raises the soft limit on open files up to the hard one for its lifetime, so that members
// finished ahead of their turn can all stay open, and puts the old limit back after.
class DescriptorAllowance {
 public:
  explicit DescriptorAllowance(size_t wanted) {
    if (getrlimit(RLIMIT_NOFILE, &earlier_) != 0) return;
    rlimit raised = earlier_;
    raised.rlim_cur = std::max(earlier_.rlim_cur, std::min<rlim_t>(raised.rlim_max, wanted));
    if (raised.rlim_cur > earlier_.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      raised_ = true;
      current_ = raised.rlim_cur;
    } else {
      current_ = earlier_.rlim_cur;
    }
  }
  ~DescriptorAllowance() {
    if (raised_) setrlimit(RLIMIT_NOFILE, &earlier_);
  }
  DescriptorAllowance(const DescriptorAllowance&) = delete;
  DescriptorAllowance& operator=(const DescriptorAllowance&) = delete;

  // How many members may be finished and held open ahead of their turn.
  size_t members_ahead() const {
    const rlim_t spare = current_ > DESCRIPTORS_KEPT_FREE ? current_ - DESCRIPTORS_KEPT_FREE : 0;
    return std::max<size_t>(MIN_MEMBERS_AHEAD, static_cast<size_t>(spare));
  }

 private:
  rlimit earlier_{};
  rlim_t current_ = 0;
  bool raised_ = false;
};

// The processors this process may run on.
size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

// How many threads to inflate with: one per processor up to `most`, and no more than there are
// files to write.
size_t worker_count(const std::vector<std::string>& names, size_t most) {
  const auto files = std::count_if(names.begin(), names.end(), [](const std::string& name) {
    const Placement placement = place(name);
    return !placement.is_folder && !placement.relative.empty();
  });
  return std::clamp<size_t>(static_cast<size_t>(files), 1,
                            std::max<size_t>(1, std::min(most, usable_processors())));
}

// The member's stored name; libzip has read every name once already, so it is there.
std::string member_name(zip_t* archive, size_t index) {
  const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  return name != nullptr ? name : "";
}

// An extraction on several threads. Each takes the next member in archive order and writes a file
// member into a nameless file; the members are then given their names strictly in archive order,
// by whichever thread finishes the member whose turn it is. So what is visible under its final
// name always appears in archive order, and a failure at member k leaves exactly the members
// before k in place: later members' nameless files vanish when they are closed. Each thread reads
// through an archive of its own, names included, since a libzip archive serves one thread.
class Extraction {
 public:
  Extraction(size_t members, int folder, const std::string& shown, size_t ahead,
             const PreparedFile& prepared)
      : folder_(folder),
        shown_(shown),
        ahead_(ahead),
        prepared_(prepared),
        slots_(members),
        end_(members),
        folders_(folder, shown) {}
  ~Extraction() {
    for (const Slot& slot : slots_) {
      if (slot.fd >= 0) close(slot.fd);
    }
  }
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // Extracts every member using `archive` on this thread and, on `workers` - 1 more threads, an
  // archive each opened over `package`. Yields the first failure in archive order.
  StepOutcome<void> run(std::span<const char> package, zip_t* archive, size_t workers);

 private:
  enum class State : unsigned char { Working, Written, Failed };
  struct Slot {
    int fd = -1;  // a written file member's nameless file, until it is named
    State state = State::Working;
  };
  // The earliest member whose writing failed, and why.
  struct WriteFailure {
    size_t index;
    std::string error;
  };

  void work(zip_t* archive, char* buffer);
  std::optional<size_t> claim();
  StepOutcome<int> write_member(zip_t* archive, size_t index, char* buffer);
  void hand_in(zip_t* archive, size_t index, StepOutcome<int> written);
  StepOutcome<void> name_member(zip_t* archive, size_t index, int fd,
                                const std::optional<std::string>& write_error);

  const int folder_;              // the installation folder's handle
  const std::string& shown_;      // its path, for error records
  const size_t ahead_;            // members that may be claimed beyond the one whose turn it is
  const PreparedFile& prepared_;  // files made before the extraction, where there are any

  std::mutex mutex_;
  std::condition_variable turn_taken_;
  std::vector<Slot> slots_;
  size_t next_claim_ = 0;  // the next member no thread has taken yet
  size_t next_turn_ = 0;   // the next member to be given its name
  size_t end_;             // no member from here on is taken: past the end, or past a failure
  bool naming_ = false;    // a thread is giving members their names
  std::optional<WriteFailure> write_failure_;
  std::optional<ErrorRecord> failure_;
  MemberFolders folders_;  // used by the naming thread only
};

// The helpers' archives and buffers are made here, on the calling thread, where memory that the
// download let go of can be used again.
StepOutcome<void> Extraction::run(std::span<const char> package, zip_t* archive, size_t workers) {
  std::vector<ZipArchive> archives;
  std::vector<ReadBuffer> buffers;
  std::vector<std::jthread> threads;
  buffers.push_back(make_read_buffer());
  for (size_t extra = 1; extra < workers; ++extra) {
    auto own = open_archive(package);
    if (!own) break;  // the package opened once already: carry on with fewer threads
    archives.push_back(std::move(*own));
    buffers.push_back(make_read_buffer());
    try {
      threads.emplace_back([this, helper = archives.back().get(), buffer = buffers.back().get()] {
        work(helper, buffer);
      });
    } catch (const std::system_error&) {
      break;  // no thread to be had: carry on with fewer
    }
  }
  work(archive, buffers.front().get());
  for (std::jthread& thread : threads) thread.join();
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void Extraction::work(zip_t* archive, char* buffer) {
  while (const auto index = claim())
    hand_in(archive, *index, write_member(archive, *index, buffer));
}

std::optional<size_t> Extraction::claim() {
  std::unique_lock lock(mutex_);
  turn_taken_.wait(lock, [&] { return next_claim_ >= end_ || next_claim_ < next_turn_ + ahead_; });
  if (next_claim_ >= end_) return std::nullopt;
  return next_claim_++;
}

// Writes a file member into a nameless file and yields it; -1 for members that write no file.
StepOutcome<int> Extraction::write_member(zip_t* archive, size_t index, char* buffer) {
  const std::string name = member_name(archive, index);
  try {
    const Placement placement = place(name);
    if (placement.relative.empty() || placement.is_folder) return -1;  // made in turn
    if (prepared_) {
      if (const int ready = prepared_(index); ready >= 0) return ready;
    }
    const std::string target = shown_ + "/" + placement.relative;
    UniqueFd file(open_nameless_file(folder_));
    if (!file) return fail("can't write " + target + ": " + errno_text());
    auto copied = copy_member(archive, index, name, target, file.get(), buffer);
    if (!copied) return std::unexpected(copied.error());
    return file.release();
  } catch (const std::exception& error) {
    return fail("can't extract member " + name + ": " + error.what());
  }
}

// Records a finished member and, unless another thread is at it, names every member whose turn
// has come. Names are given outside the lock, one member at a time, in archive order.
void Extraction::hand_in(zip_t* archive, size_t index, StepOutcome<int> written) {
  std::unique_lock lock(mutex_);
  if (written) {
    slots_[index] = {*written, State::Written};
  } else {
    slots_[index].state = State::Failed;
    if (!write_failure_ || index < write_failure_->index) {
      write_failure_ = WriteFailure{index, std::move(written.error().error)};
    }
    end_ = std::min(end_, index + 1);  // members after a failure are never named
  }
  if (naming_) return;  // the naming thread will come to this member
  naming_ = true;
  while (next_turn_ < end_ && slots_[next_turn_].state != State::Working) {
    const size_t turn = next_turn_;
    const int fd = std::exchange(slots_[turn].fd, -1);
    std::optional<std::string> write_error;
    if (slots_[turn].state == State::Failed) write_error = write_failure_->error;
    lock.unlock();
    StepOutcome<void> named = name_member(archive, turn, fd, write_error);
    lock.lock();
    if (!named) {
      failure_ = named.error();
      end_ = turn;
    }
    ++next_turn_;
    turn_taken_.notify_all();
  }
  naming_ = false;
}

// Makes a folder member, or gives a file member's nameless file `fd` its name. A member whose
// writing failed fails here, in its turn, after its folder is made, as it would one at a time.
StepOutcome<void> Extraction::name_member(zip_t* archive, size_t index, int fd,
                                          const std::optional<std::string>& write_error) {
  const UniqueFd file(fd);  // closed once named or given up
  const std::string name = member_name(archive, index);
  try {
    const Placement placement = place(name);
    if (placement.relative.empty()) return {};
    const std::string target = shown_ + "/" + placement.relative;
    if (placement.is_folder) return folders_.make(placement.relative);
    const auto parent = folders_.open(parent_of(placement.relative));
    if (!parent) return std::unexpected(parent.error());
    if (write_error) return fail(*write_error);
    return publish_file(file.get(), *parent, base_of(placement.relative), target);
  } catch (const std::exception& error) {
    return fail("can't extract member " + name + ": " + error.what());
  }
}

}  // namespace

StepOutcome<ZipArchive> open_archive(std::span<const char> bytes) {
  // libzip takes no bytes at all for a new, empty archive; as a package they are a broken answer.
  if (bytes.empty()) return fail("can't open the package as a ZIP archive: Not a zip archive");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("can't open the package as a ZIP archive: " + text);
  }
  // The consistency checks refuse members whose headers disagree, that reach past the central
  // directory, or that repeat a name: among them, many entries sharing one stream.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("can't open the package as a ZIP archive: " + text);
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

StepOutcome<std::vector<std::string>> member_names(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
    if (name == nullptr) {
      return fail("can't read the name of member " + std::to_string(index) + ": " +
                  zip_strerror(archive));
    }
    names.emplace_back(name);
  }
  return names;
}

std::string format_member_list(const std::vector<std::string>& names) {
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += '\'';
    list += names[i];
    list += '\'';
  }
  list += ']';
  return list;
}

std::string safe_member_path(std::string_view name) {
  std::string path;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != "." && part != "..") {
      if (!path.empty()) path += '/';
      path += part;
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return path;
}

StepOutcome<void> check_room(std::span<const char> package, const std::string& folder,
                             uint64_t reclaimable) {
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  auto names = member_names(archive->get());
  if (!names) return std::unexpected(names.error());
  struct statvfs disk {};
  std::filesystem::path existing = folder;
  while (statvfs(existing.c_str(), &disk) != 0) {
    if (errno != ENOENT || !existing.has_relative_path()) {
      return fail("can't unpack the package into " + folder + ": " + errno_text());
    }
    existing = existing.parent_path();
  }
  const uint64_t block = disk.f_frsize > 0 ? disk.f_frsize : 1;
  uint64_t needed = FREE_SPACE_MARGIN_BYTES;
  for (size_t index = 0; index < names->size(); ++index) {
    const Placement placement = place((*names)[index]);
    if (placement.relative.empty()) continue;
    const auto size = placement.is_folder ? StepOutcome<zip_uint64_t>(block)
                                          : declared_size(archive->get(), index, (*names)[index]);
    if (!size) return std::unexpected(size.error());
    needed = saturating_sum(needed, in_blocks(*size, block));
  }
  const uint64_t free_bytes =
      saturating_sum(static_cast<uint64_t>(disk.f_bavail) * block, reclaimable);
  if (needed > free_bytes) {
    return fail("can't unpack the package into " + folder + ": it needs " + std::to_string(needed) +
                " bytes and " + std::to_string(free_bytes) + " are free");
  }
  return {};
}

StepOutcome<void> extract_members(std::span<const char> package, const std::string& folder,
                                  size_t threads) {
  const auto handle = open_folder(folder);
  if (!handle) return std::unexpected(handle.error());
  return extract_members(package, handle->get(), folder, threads);
}

StepOutcome<void> extract_members(std::span<const char> package, int folder,
                                  const std::string& shown, size_t threads,
                                  const PreparedFile& prepared) {
  auto archive = open_archive(package);
  if (!archive) return std::unexpected(archive.error());
  size_t members = 0;
  size_t workers = 1;
  {
    // The names are read through each thread's own archive; the list is only checked and counted.
    auto names = member_names(archive->get());
    if (!names) return std::unexpected(names.error());
    if (!nameless_files_work(folder)) {
      return extract_in_order(archive->get(), *names, folder, shown);
    }
    members = names->size();
    workers = worker_count(*names, threads);
  }
  const DescriptorAllowance allowance(members + DESCRIPTORS_KEPT_FREE);
  const size_t ahead = allowance.members_ahead();
  Extraction extraction(members, folder, shown,
                        prepared ? std::max(MIN_MEMBERS_AHEAD, ahead / 2) : ahead, prepared);
  return extraction.run(package, archive->get(), workers);
}

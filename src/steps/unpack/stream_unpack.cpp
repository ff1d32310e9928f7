#include "steps/unpack/stream_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "steps/base/files.h"
#include "steps/unpack/crc32.h"
#include "steps/unpack/extract.h"
#include "steps/unpack/inflate.h"
#include "steps/unpack/write_budget.h"

namespace {

// A reader that has caught up with the arriving bytes waits for this many more of its member (or
// the rest of it) before going on: a fraction of a millisecond's unpacking, where waking for
// every piece received cost the readers more than a tenth of their time.
constexpr uint64_t WAKE_FOR_BYTES = 256 * 1024;
// Of the descriptors the allowance leaves, the readers hold at most half, and the extraction that
// takes their files over the other half; at least this many however low the limit.
constexpr size_t DESCRIPTOR_SHARERS = 2;
constexpr size_t MIN_FILES_HELD = 8;
constexpr uint64_t ST_BLOCKS_UNIT_BYTES = 512;  // what stat counts st_blocks in

// Whether the member's bytes can be inflated into a file as they come.
bool streamable(const LocalHeader& local) {
  return (local.flags & zip_flag::ENCRYPTED) == 0 &&
         (local.method == zip_method::STORED || local.method == zip_method::DEFLATED) &&
         !local.name.ends_with('/') && !safe_member_path(local.name).empty();
}

// Whether the reader's member is the one the central directory describes.
bool agrees(const CentralEntry& central, const LocalHeader& local) {
  return central.header_offset == local.offset && central.name == local.name &&
         central.method == local.method && central.compressed_size == local.compressed_size &&
         central.size == local.size && central.crc == local.crc &&
         (central.flags & (zip_flag::ENCRYPTED | zip_flag::DATA_DESCRIPTOR)) == 0;
}

// Writes a member's bytes into its nameless file, counting them against the declared size and
// the budget, and summing their CRC-32 as they are written. Each write holds `room_change` shared,
// so that none lands while the free space is being checked, yet the readers' writes go side by
// side; they take from the budget one at a time, under `budget_taking`, where `in_flight` counts
// what the writes allowed and not yet done cost, so that a measurement meanwhile leaves it out.
class MemberOutput {
 public:
  MemberOutput(int fd, uint64_t declared, const ArrivingBytes& bytes, WriteBudget& budget,
               std::shared_mutex& room_change, std::mutex& budget_taking, uint64_t& in_flight)
      : fd_(fd),
        left_(declared),
        bytes_(bytes),
        budget_(budget),
        room_change_(room_change),
        budget_taking_(budget_taking),
        in_flight_(in_flight) {}
  bool write(const char* data, size_t size) {
    if (size > left_) return false;  // more than the header declared: not the member it claims
    left_ -= size;
    crc_ = add_crc32(crc_, {data, size});
    uint64_t cost = 0;
    bool written = false;
    {
      std::shared_lock<std::shared_mutex> writing;
      bool allowed = false;
      {
        const std::lock_guard taking(budget_taking_);
        writing = std::shared_lock(room_change_);
        allowed = budget_.take(written_, size, bytes_.received(), fd_, in_flight_);
        if (allowed) cost = budget_.cost(written_, size);
        in_flight_ += cost;
      }
      written_ += size;
      written = allowed && write_all(fd_, data, size);
    }
    // Told after the hold is let go of: settle holds the budget's lock while it waits for the room.
    const std::lock_guard taking(budget_taking_);
    in_flight_ -= cost;
    return written;
  }
  bool complete(uint32_t crc) const { return left_ == 0 && crc_ == crc; }
  uint64_t left() const { return left_; }

 private:
  int fd_;
  uint64_t left_;
  uint64_t written_ = 0;
  uint32_t crc_ = 0;
  const ArrivingBytes& bytes_;
  WriteBudget& budget_;
  std::shared_mutex& room_change_;
  std::mutex& budget_taking_;
  uint64_t& in_flight_;
};

// A shared hold on `room_change`, taken under `budget_taking`: settle holds that lock while it
// waits for its exclusive hold, so readers that write without pause never keep it out.
std::shared_lock<std::shared_mutex> enter_room(std::shared_mutex& room_change,
                                               std::mutex& budget_taking) {
  const std::lock_guard taking(budget_taking);
  return std::shared_lock(room_change);
}

// The disk space the open file `fd` occupies; 0 when it cannot be told.
uint64_t occupied_bytes(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return 0;
  return static_cast<uint64_t>(status.st_blocks) * ST_BLOCKS_UNIT_BYTES;
}

// Copies a stored member's `size` bytes from `offset` into `output` as they arrive.
bool copy_stored(ArrivingBytes& bytes, uint64_t offset, uint64_t size, MemberOutput& output) {
  while (size > 0) {
    const std::span<const char> stretch =
        bytes.wait_stretch(offset, std::min(size, WAKE_FOR_BYTES));
    if (stretch.empty()) return false;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(stretch.size(), size));
    if (!output.write(stretch.data(), piece)) return false;
    offset += piece;
    size -= piece;
  }
  return true;
}

// Inflates the deflated member of `size` bytes at `offset` into `output` as its bytes arrive. The
// stream must end exactly with its last compressed byte.
bool inflate_deflated(ArrivingBytes& bytes, uint64_t offset, uint64_t size, MemberOutput& output,
                      RawInflater& inflater) {
  if (!inflater.start()) return false;
  const InflatedSink written = [&output](std::span<const char> inflated) {
    return output.write(inflated.data(), inflated.size());
  };
  while (size > 0) {
    const std::span<const char> stretch =
        bytes.wait_stretch(offset, std::min(size, WAKE_FOR_BYTES));
    if (stretch.empty()) return false;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(stretch.size(), size));
    if (inflater.inflate(stretch.first(piece), output.left(), written) != InflateStep::Taken) {
      return false;
    }
    offset += piece;
    size -= piece;
  }
  return inflater.ended();  // else the compressed bytes ran out before the stream's end
}

}  // namespace

Speculation::Speculation(ArrivingBytes& bytes, const std::string& folder)
    : bytes_(bytes),
      allowance_(RLIM_INFINITY),
      folder_(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
      budget_(folder_.get()),
      most_held_(allowance_.share(DESCRIPTOR_SHARERS, MIN_FILES_HELD)),
      thread_([this] { run(); }) {}

Speculation::~Speculation() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  bytes_.stop();
  if (thread_.joinable()) thread_.join();
}

// The reader goes on meanwhile, but writes nothing, nor gives a file up, while the room is
// counted and checked: what is counted is exactly what the kept files occupy then.
StepOutcome<void> Speculation::settle(const std::vector<std::optional<CentralEntry>>& entries,
                                      const RoomCheck& check) {
  std::map<uint64_t, const CentralEntry*> listed;
  std::vector<uint64_t> offsets;
  for (const auto& entry : entries) {
    if (!entry) continue;
    listed.emplace(entry->header_offset, &*entry);
    offsets.push_back(entry->header_offset);
  }
  std::ranges::sort(offsets);
  const std::lock_guard taking(budget_taking_);
  const std::lock_guard writing(room_change_);
  Occupied held;
  {
    const std::lock_guard lock(mutex_);
    const auto kept = [&listed](const LocalHeader& local) {
      const auto found = listed.find(local.offset);
      return found != listed.end() && agrees(*found->second, local);
    };
    for (auto& [offset, member] : made_) {
      if (!member.file) continue;
      if (kept(member.local)) {
        held.bytes += member.occupied;
        ++held.files;
      } else {
        member.file = UniqueFd();  // no entry will take it: its room goes back now
        --held_;
      }
    }
    for (const Writing& writing : writing_) {
      if (writing.local != nullptr && kept(*writing.local)) {
        held.bytes += occupied_bytes(writing.fd);
        ++held.files;
      }
    }
    listed_ = std::move(offsets);
  }
  room_.notify_all();
  return check(held);
}

size_t Speculation::left_to_inflate(const std::vector<std::optional<CentralEntry>>& entries) {
  const std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::ranges::count_if(entries, [&](const auto& entry) {
    if (!entry) return true;
    if (entry->name.ends_with('/') || safe_member_path(entry->name).empty()) return false;
    const auto made = made_.find(entry->header_offset);
    const bool has_file = made != made_.end() && made->second.file;
    return !has_file && !worked_on(entry->header_offset);
  }));
}

void Speculation::wait() {
  std::unique_lock lock(mutex_);
  progressed_.wait(lock, [&] { return ended_; });
}

UniqueFd Speculation::take(const CentralEntry& entry) {
  std::unique_lock lock(mutex_);
  progressed_.wait(lock, [&] { return ended_ || !worked_on(entry.header_offset); });
  const auto made = made_.find(entry.header_offset);
  if (made == made_.end()) {
    // Not reached yet, or passed over: the caller unpacks it, and the reader will not.
    if (!ended_) left_to_caller_.insert(entry.header_offset);
    return UniqueFd();
  }
  if (!agrees(entry, made->second.local) || !made->second.file) return UniqueFd();
  --held_;
  room_.notify_all();
  return std::move(made->second.file);
}

bool Speculation::worked_on(uint64_t offset) const {
  return std::ranges::find(working_on_, std::optional(offset)) != working_on_.end();
}

// The first reader starts the others and waits for them. Without a thread for another reader, its
// members are left to the extraction.
void Speculation::run() {
  try {
    std::array<Reader, SPECULATIVE_READERS> readers;
    std::vector<std::jthread> others;
    for (size_t turn = 0; turn < readers.size(); ++turn) {
      readers[turn].turn = turn;
      if (turn == 0) continue;
      try {
        others.emplace_back([this, &reader = readers[turn]] { read(reader); });
      } catch (const std::system_error&) {
        break;
      }
    }
    read(readers.front());
  } catch (const std::exception&) {  // out of memory: what is made so far still serves
  }
  const std::lock_guard lock(mutex_);
  working_on_ = {};
  ended_ = true;
  progressed_.notify_all();
}

// Goes through the headers in order and unpacks the members of the reader's turn. An exception
// (no memory) ends this reader alone: its members are left to the extraction.
void Speculation::read(Reader& reader) {
  try {
    for (uint64_t offset = 0, ordinal = 0; unpack_next(reader, offset, ordinal); ++ordinal) {
    }
  } catch (const std::exception&) {
  }
  const std::lock_guard lock(mutex_);
  working_on_[reader.turn].reset();
  progressed_.notify_all();
}

// Reads the local header at `offset`, of the member `ordinal` in the package, and unpacks the
// member if it is of the reader's turn and suits; moves `offset` to the next header. False when
// the reader is done: no further header, or none it can find.
bool Speculation::unpack_next(Reader& reader, uint64_t& offset, uint64_t ordinal) {
  if (budget_.spent()) return false;  // the rest is left to the extraction after the last byte
  const ReadArchive read = [this](uint64_t at, char* into, size_t size) {
    return bytes_.read_exact(at, into, size);
  };
  auto header = read_local_header(read, offset);
  if (!header) return false;
  const LocalHeader& local = *header;
  if ((local.flags & zip_flag::DATA_DESCRIPTOR) != 0) return false;  // where it ends is unknown
  if (local.compressed_size > UINT64_MAX - local.data_offset) return false;
  offset = local.data_offset + local.compressed_size;
  if (ordinal % SPECULATIVE_READERS != reader.turn || !streamable(local) ||
      !begin_member(reader, local.offset)) {
    return true;
  }
  UniqueFd file = make_file();
  const bool whole = file && unpack_member(reader, local, file.get());
  end_member(reader, local, file, whole);
  return true;
}

// A nameless file for the next member, where the budget allows one more; none otherwise. The file
// is made before it is counted, outside the lock: the other reader may measure the free inodes in
// between and so count it twice, but never miss it, as it did when counted before it was made.
// Making it under the lock instead held up the other reader's writes for every file made.
UniqueFd Speculation::make_file() {
  UniqueFd file(open_nameless_file(folder_.get()));
  if (!file) return file;
  bool counted = false;
  {
    const std::lock_guard taking(budget_taking_);
    const std::shared_lock making(room_change_);
    counted = budget_.take_file(bytes_.received(), folder_.get(), in_flight_);
  }
  return counted ? std::move(file) : UniqueFd();
}

// Writes the member's inflated bytes into `fd`; whether they are exactly those the local header
// describes.
bool Speculation::unpack_member(Reader& reader, const LocalHeader& local, int fd) {
  {
    const std::lock_guard lock(mutex_);
    writing_[reader.turn] = {&local, fd};
  }
  MemberOutput output(fd, local.size, bytes_, budget_, room_change_, budget_taking_, in_flight_);
  bool written = false;
  if (local.method == zip_method::STORED) {
    written = local.compressed_size == local.size &&
              copy_stored(bytes_, local.data_offset, local.compressed_size, output);
  } else {
    written =
        inflate_deflated(bytes_, local.data_offset, local.compressed_size, output, reader.inflater);
  }
  return written && output.complete(local.crc);
}

// Marks the member at `offset` as being worked on, unless the caller has taken it over. Waits
// while the reader holds as many files as it may, until the caller takes some.
bool Speculation::begin_member(const Reader& reader, uint64_t offset) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return held_ < most_held_ || stopping_; });
  if (stopping_ || left_to_caller_.contains(offset)) return false;
  if (listed_ && !std::ranges::binary_search(*listed_, offset)) return false;  // none would take it
  working_on_[reader.turn] = offset;
  return true;
}

// Keeps the member's file when it is whole, with the room it takes, told here so that settle need
// not ask the system about every file after the last byte; any other is closed here, never while
// settle counts and checks the room.
void Speculation::end_member(const Reader& reader, const LocalHeader& local, UniqueFd& file,
                             bool whole) {
  const uint64_t occupied = whole ? occupied_bytes(file.get()) : 0;
  const auto giving_up = enter_room(room_change_, budget_taking_);
  const std::lock_guard lock(mutex_);
  writing_[reader.turn] = Writing();
  if (whole) {
    made_.emplace(local.offset, StreamedMember{local, std::move(file), occupied});  // new
    ++held_;
  } else {
    file = UniqueFd();
  }
  working_on_[reader.turn].reset();
  progressed_.notify_all();
}

PreparedFile speculated_files(Speculation& speculation,
                              const std::vector<std::optional<CentralEntry>>& entries) {
  return [&speculation, &entries](size_t index) {
    try {
      return entries[index] ? speculation.take(*entries[index]) : UniqueFd();
    } catch (const std::exception&) {  // no room to record it: the member is inflated instead
      return UniqueFd();
    }
  };
}

// Unpacking a ZIP package speculatively while its bytes arrive: a thread reads the local file
// headers in order and inflates each member, as its data comes in, into a nameless file. Once the
// whole package is there, the central directory decides which of those files are used.
#pragma once

#include <zip.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "steps/base/descriptor_allowance.h"
#include "steps/base/files.h"
#include "steps/base/step_outcome.h"
#include "steps/unpack/arriving_bytes.h"
#include "steps/unpack/central_directory.h"
#include "steps/unpack/extract.h"
#include "steps/unpack/inflate.h"
#include "steps/unpack/write_budget.h"
#include "steps/unpack/zip_records.h"

/// What the speculative reader made of one member: its local header and the nameless file that
/// holds its inflated bytes, whose size and CRC-32 matched the local header's.
struct StreamedMember {
  LocalHeader local;      // as the member's local header states it
  UniqueFd file;          // the nameless file, the Speculation's until taken
  uint64_t occupied = 0;  // the disk space the file took once written; 0 when it cannot be told
};

/// Threads that unpack members speculatively while the package arrives: each walks the local
/// headers and unpacks the members whose turn is its own, one in SPECULATIVE_READERS, so that a
/// large member being inflated as it arrives holds up only its own reader. Members with a data
/// descriptor end the speculation (their end is unknown until they are inflated); encrypted
/// members, methods other than stored and deflated, and folders are passed over. What they write is
/// bounded by a WriteBudget: the file or write it refuses leaves its member, and every one after,
/// to the extraction after the last byte. The soft limit on open files is raised to the hard one
/// for the object's whole life, since its files stay open until taken and named; the readers hold
/// at most half the descriptors it allows, and wait for files to be taken beyond that. Every
/// nameless file not taken vanishes when the object goes.
class Speculation {
 public:
  /// How many readers share the members: the package's bytes arrive on one core, and on a fast
  /// link one reader alone falls behind them. Two, however many cores there are: with ISA-L one
  /// reader inflates about three times as fast as 1 Gbit/s delivers, and a large member is
  /// inflated by its one reader whatever their number. Four measured no better on the realistic
  /// package (bench/results.md) and hold more memory and descriptors.
  static constexpr size_t SPECULATIVE_READERS = 2;

  /// Starts reading `bytes` on threads of its own, making nameless files in the existing
  /// `folder`, which must lie on the file system the members end up on (or publishing copies).
  Speculation(ArrivingBytes& bytes, const std::string& folder);
  /// Stops the reader, waits for it and closes every file not taken.
  ~Speculation();
  Speculation(const Speculation&) = delete;
  Speculation& operator=(const Speculation&) = delete;

  /// After the last byte is published and finished: the nameless file holding the member that
  /// `entry` describes, when the reader made one whose local header agrees with the entry in
  /// offset, name, method, sizes and CRC-32; the caller owns it then. Waits while the reader works
  /// on that member; a member it has not reached yet is left to the caller (none) and passed
  /// over. Each file is given out once.
  UniqueFd take(const CentralEntry& entry);

  /// Checks the free space given the disk space that files made for the package occupy.
  using RoomCheck = std::function<StepOutcome<void>(const Occupied& reclaimable)>;

  /// After the last byte, with the central directory's `entries` (empty ones match nothing):
  /// closes every file made for a member that no entry agrees with, and from then on makes files
  /// only for members at the offsets the entries name. Then runs `check` with what the files kept,
  /// and the one being written, occupy (their count, and their bytes: 0 for a file that cannot be
  /// told): extracting their members will not take it again. A file a reader has just made and
  /// not yet counted is taken room, never free room. The reader writes nothing while
  /// `check` runs, so the free space it sees stays put. Yields what `check` yields.
  StepOutcome<void> settle(const std::vector<std::optional<CentralEntry>>& entries,
                           const RoomCheck& check);

  /// After settle: how many of the file members that `entries` describe have no file made, nor
  /// one being made; the extraction after the last byte inflates them (an empty entry counts).
  size_t left_to_inflate(const std::vector<std::optional<CentralEntry>>& entries);

  /// Waits for the reader to end; for tests and the fuzzer, which look at every result.
  void wait();
  /// The members made so far, by local header offset; read only after wait().
  const std::map<uint64_t, StreamedMember>& made() const { return made_; }

 private:
  // The member a reader is writing, and its file, which the reader owns.
  struct Writing {
    const LocalHeader* local = nullptr;
    int fd = -1;
  };
  // What one reader goes through the headers with.
  struct Reader {
    size_t turn = 0;       // it unpacks the members whose ordinal leaves this remainder
    RawInflater inflater;  // its members' streams, one after another
  };

  void run();
  void read(Reader& reader);
  bool unpack_next(Reader& reader, uint64_t& offset, uint64_t ordinal);
  bool unpack_member(Reader& reader, const LocalHeader& local, int fd);
  bool begin_member(const Reader& reader, uint64_t offset);
  UniqueFd make_file();
  void end_member(const Reader& reader, const LocalHeader& local, UniqueFd& file, bool whole);
  bool worked_on(uint64_t offset) const;

  ArrivingBytes& bytes_;
  // Declared before every file it makes room for, so that it goes after them.
  const DescriptorAllowance allowance_;
  const UniqueFd folder_;   // where nameless files are made; -1 when it could not be opened
  WriteBudget budget_;      // taken from under budget_taking_
  const size_t most_held_;  // nameless files the readers may hold before waiting for takers

  std::mutex mutex_;
  std::condition_variable progressed_;
  std::map<uint64_t, StreamedMember> made_;
  std::set<uint64_t> left_to_caller_;  // members the caller took over before the reader got there
  // Once settled, the local header offsets the central directory lists, in order: only the
  // members there are made.
  std::optional<std::vector<uint64_t>> listed_;
  std::array<Writing, SPECULATIVE_READERS> writing_;  // each reader's, by turn
  // Held shared while a file grows or is given up, so that the readers write side by side, and
  // exclusively while the free space is counted and checked.
  std::shared_mutex room_change_;
  // Held while a reader takes from the budget or enters room_change_, and by settle while it waits
  // to hold room_change_ alone.
  std::mutex budget_taking_;
  uint64_t in_flight_ = 0;  // what writes the budget allowed and not yet done cost; under it
  // The local header offsets of the members being inflated, one place for each reader.
  std::array<std::optional<uint64_t>, SPECULATIVE_READERS> working_on_;
  bool ended_ = false;  // every reader is done
  bool stopping_ = false;
  size_t held_ = 0;  // nameless files made and not yet taken
  std::condition_variable room_;
  std::jthread thread_;  // the first reader, which starts and waits for the others
};

/// The files `speculation` made for the members that the central directory's `entries` describe,
/// as extract_members takes them; a member without one is inflated.
PreparedFile speculated_files(Speculation& speculation,
                              const std::vector<std::optional<CentralEntry>>& entries);

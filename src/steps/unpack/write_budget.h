// How much the speculative readers may write ahead of the package's last byte. Until the central
// directory has arrived nothing they write is checked against the free space, so what they write
// is bounded as it is written instead: by the bytes received so far, and by the room and the
// inodes the file system can spare for it.
#pragma once

#include <atomic>
#include <cstdint>

/// What a file system has free for an unprivileged user, as one measurement finds it.
struct FreeRoom {
  uint64_t bytes = 0;
  uint64_t inodes = 0;
  bool counts_inodes = false;    // false where the file system reports no inodes (btrfs, say)
  uint64_t allocation_unit = 0;  // the bytes it allocates at a time
};

/// What files already made for the package take on its file system: the allocation units of their
/// data, and how many they are (each an inode and WriteBudget::FILE_COST_BYTES).
struct Occupied {
  uint64_t bytes = 0;
  uint64_t files = 0;
};

/// What is kept free for the user's other programs.
struct Reserve {
  uint64_t bytes = 0;
  uint64_t inodes = 0;
};

/// Counts what the files written ahead really cost the file system, each file its size rounded up
/// to the allocation unit plus FILE_COST_BYTES and one inode, and refuses the file or the write
/// that would pass a bound: a cost of more than INFLATION_BOUND times the bytes received so far (or
/// than SMALL_START_BYTES, whichever is more), or more room or inodes than the file system can give
/// while keeping its reserve free. Once it refuses, it refuses for good. take_file() and take()
/// are serialised by their callers; spent() may be asked from any thread.
class WriteBudget {
 public:
  /// Real packages stay far below this: past the first 4 MiB, what the benchmark packages cost the
  /// file system up to any member's end is at most 3.1 times the bytes before it (many-small, whose
  /// files of 1 to 6 KiB each take whole allocation units; 1.8 for the realistic one), and their
  /// most compressible sizeable member inflates 3.2 times. Six times that leaves room for a package
  /// of text, while a package of deflated zeros, which inflates a thousandfold, is stopped at a
  /// fiftieth of what it claims.
  static constexpr uint64_t INFLATION_BOUND = 20;
  /// Allowed whatever has arrived: the ratio says little about the first few kilobytes, out of
  /// which the first inflate buffers of a compressible member come.
  static constexpr uint64_t SMALL_START_BYTES = uint64_t{4} << 20;
  /// What a file costs beyond the allocation units of its data: its inode where the file system
  /// makes inodes as it goes (XFS, btrfs), its entry in its folder once named, the record of where
  /// its data lies (an extent, an indirect block).
  static constexpr uint64_t FILE_COST_BYTES = 1024;

  /// The reserve kept on a file system that had `free` at the start.
  static Reserve reserve_for(const FreeRoom& free);

  /// A budget for writing on the file system of the open `folder` (any descriptor, O_PATH
  /// included), whose free room is measured now; one that cannot be measured allows nothing.
  explicit WriteBudget(int folder);

  /// Whether one more file may be made in `folder` now that `received` bytes of the package are
  /// in; its inode and FILE_COST_BYTES are counted when so. `in_flight`: as for take().
  bool take_file(uint64_t received, int folder, uint64_t in_flight = 0);
  /// Whether `size` more bytes may be written into the open file `fd`, which holds `held` bytes,
  /// now that `received` bytes of the package are in; the allocation units they add (cost()) are
  /// counted when so. `in_flight`: what writes allowed earlier cost that have not reached the file
  /// system yet, which a measurement of its free room made now does not count as free.
  bool take(uint64_t held, uint64_t size, uint64_t received, int fd, uint64_t in_flight = 0);
  /// The allocation units that `size` more bytes add to a file that holds `held` bytes.
  uint64_t cost(uint64_t held, uint64_t size) const;
  /// Whether it has refused a file or a write: the readers stop working ahead.
  bool spent() const { return spent_.load(std::memory_order_relaxed); }

 private:
  bool charge(uint64_t cost, uint64_t files, uint64_t received, int fd, uint64_t in_flight);
  void measure(int fd, uint64_t in_flight);

  Reserve reserve_;
  uint64_t allocation_unit_ = 1;
  bool counts_inodes_ = false;
  // What may be spent before the reserve, as last measured less what was spent since.
  uint64_t room_bytes_ = 0;
  uint64_t room_inodes_ = 0;
  uint64_t bytes_since_measure_ = 0;
  uint64_t files_since_measure_ = 0;
  uint64_t spent_bytes_ = 0;
  std::atomic<bool> spent_{false};
};

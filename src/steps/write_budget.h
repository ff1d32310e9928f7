// How much the speculative readers may write ahead of the package's last byte. Until the central
// directory has arrived nothing they write is checked against the free space, so what they write
// is bounded as it is written instead: by the bytes received so far, and by the room the file
// system can spare for it.
#pragma once

#include <atomic>
#include <cstdint>

/// Counts the bytes really written ahead and refuses the write that would pass either bound: more
/// than INFLATION_BOUND times the bytes received so far (or than SMALL_START_BYTES, whichever is
/// more), or more than the file system can take while keeping its reserve free for the user's
/// other programs. Once it refuses, it refuses for good. take() is serialised by its callers;
/// spent() may be asked from any thread.
class WriteBudget {
 public:
  /// Real packages stay far below this: unpacked up to any member's end, the benchmark packages
  /// hold at most 2.5 times the bytes before it (many-small, near its start; 1.7 over the whole of
  /// the realistic one), and their most compressible sizeable member inflates 3.2 times. Six times
  /// that leaves room for a package of text, while a package of deflated zeros, which inflates a
  /// thousandfold, is stopped at a fiftieth of what it claims.
  static constexpr uint64_t INFLATION_BOUND = 20;
  /// Allowed whatever has arrived: the ratio says little about the first few kilobytes, out of
  /// which the first inflate buffers of a compressible member come.
  static constexpr uint64_t SMALL_START_BYTES = uint64_t{4} << 20;

  /// A budget for writing on the file system of the open `folder` (any descriptor, O_PATH
  /// included), whose free space is measured now; one that cannot be measured allows nothing.
  explicit WriteBudget(int folder);

  /// Whether `size` more bytes may be written into the open file `fd` now that `received` bytes
  /// of the package are in; they are counted when so.
  bool take(uint64_t size, uint64_t received, int fd);
  /// Whether it has refused a write: the readers stop working ahead.
  bool spent() const { return spent_.load(std::memory_order_relaxed); }

 private:
  void measure(int fd);

  uint64_t reserve_ = 0;        // free space left to the user's other programs
  uint64_t room_ = 0;           // what may be written before the reserve, as last measured
  uint64_t since_measure_ = 0;  // bytes written since the free space was last measured
  uint64_t written_ = 0;
  std::atomic<bool> spent_{false};
};

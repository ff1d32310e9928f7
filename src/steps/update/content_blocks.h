// Content-defined blocks: a stream of bytes cut where its content says, so that an edit moves
// only the cuts near it. The maker cuts large members into blocks with it; the installer cuts the
// files on disk with the same bounds to find the blocks it already holds. A gear hash in the
// FastCDC manner, with normalised chunking: a cut is harder to meet before the aim than after it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "steps/update/release_index.h"

/// The largest content block the chunker makes, and so the largest buffer one needs.
inline constexpr uint64_t MOST_CONTENT_BLOCK_BYTES = 16 * 1024 * 1024;

/// Whether a chunker takes `bounds`: 0 < least <= aim <= most <= MOST_CONTENT_BLOCK_BYTES.
bool usable_bounds(const BlockBounds& bounds);

/// Cuts a stream of bytes, fed in runs of any size, into blocks of `least` to `most` bytes (the
/// last may be shorter) of `aim` bytes on average. The same bytes and bounds give the same cuts
/// whatever the runs they come in.
class BlockCutter {
 public:
  /// Starts a stream; `bounds` must be usable_bounds.
  explicit BlockCutter(const BlockBounds& bounds);
  /// Reads `bytes`, the stream's next run, and appends to `cuts` the end of each block that
  /// ends in it, as an offset from the stream's start.
  void feed(std::span<const char> bytes, std::vector<uint64_t>& cuts);
  /// Ends the stream: appends to `cuts` the end of its last block, when bytes are left after
  /// the last cut. The cutter then starts a new stream.
  void finish(std::vector<uint64_t>& cuts);

 private:
  BlockBounds bounds_;
  uint64_t below_aim_mask_;  // more bits than the aim's: cuts are rarer before it
  uint64_t past_aim_mask_;   // fewer: and likelier after it
  uint64_t hash_ = 0;
  uint64_t in_block_ = 0;  // bytes read since the last cut
  uint64_t offset_ = 0;    // bytes read since the stream started
};

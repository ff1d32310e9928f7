#include "steps/update/content_blocks.h"

#include <algorithm>
#include <array>
#include <bit>

namespace {

// The gear table is part of the index's format: a maker and an installer built apart must cut
// alike, so it is generated here from a fixed seed, never from anything of the machine's.
constexpr uint64_t GEAR_SEED = 0x7461'7665'6e61'6364;  // "tavenacd"
constexpr size_t GEAR_ENTRIES = 256;
// Normalised chunking: the masks hold this many bits more before the aim and fewer after it,
// which narrows the spread of block sizes around the aim.
constexpr int NORMALISATION_BITS = 2;
constexpr int HASH_BITS = 64;

// splitmix64's next value after `state`, which it advances.
constexpr uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e37'79b9'7f4a'7c15);
  z = (z ^ (z >> 30)) * 0xbf58'476d'1ce4'e5b9;
  z = (z ^ (z >> 27)) * 0x94d0'49bb'1331'11eb;
  return z ^ (z >> 31);
}

constexpr std::array<uint64_t, GEAR_ENTRIES> make_gear() {
  std::array<uint64_t, GEAR_ENTRIES> gear{};
  uint64_t state = GEAR_SEED;
  for (uint64_t& entry : gear) entry = splitmix64(state);
  return gear;
}

constexpr std::array<uint64_t, GEAR_ENTRIES> GEAR = make_gear();

// A mask of the hash's top `bits` bits: the gear hash shifts left, so its top bits depend on the
// most bytes (up to the last 64), its bottom bit on the last byte alone.
uint64_t top_bits(int bits) {
  bits = std::clamp(bits, 0, HASH_BITS);
  return bits == 0 ? 0 : ~uint64_t{0} << (HASH_BITS - bits);
}

// The bits a hash must have clear for a cut to come every `aim` bytes on average.
int aim_bits(uint64_t aim) { return static_cast<int>(std::bit_width(aim)) - 1; }

}  // namespace

bool usable_bounds(const BlockBounds& bounds) {
  return bounds.least > 0 && bounds.least <= bounds.aim && bounds.aim <= bounds.most &&
         bounds.most <= MOST_CONTENT_BLOCK_BYTES;
}

BlockCutter::BlockCutter(const BlockBounds& bounds)
    : bounds_(bounds),
      below_aim_mask_(top_bits(aim_bits(bounds.aim) + NORMALISATION_BITS)),
      past_aim_mask_(top_bits(aim_bits(bounds.aim) - NORMALISATION_BITS)) {}

// The state lives in locals while the run is read: stores to members through `this` could alias
// the bytes read, and would be made and read again for every byte.
void BlockCutter::feed(std::span<const char> bytes, std::vector<uint64_t>& cuts) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = begin + bytes.size();
  const auto* next = begin;
  uint64_t hash = hash_;
  uint64_t in_block = in_block_;
  while (next < end) {
    const auto left = static_cast<uint64_t>(end - next);
    bool cut = false;
    if (in_block < bounds_.least) {
      // No block ends before `least` bytes: those are skipped without hashing.
      const uint64_t skipped = std::min(bounds_.least - in_block, left);
      next += skipped;
      in_block += skipped;
    } else {
      // The k-th byte of a block is held to the stricter mask while k < aim.
      const bool below_aim = in_block + 1 < bounds_.aim;
      const uint64_t mask = below_aim ? below_aim_mask_ : past_aim_mask_;
      const uint64_t room = std::min((below_aim ? bounds_.aim - 1 : bounds_.most) - in_block, left);
      const auto* const stop = next + room;
      const auto* const start = next;
      while (next < stop) {
        hash = (hash << 1) + GEAR[*next++];
        if ((hash & mask) == 0) {
          cut = true;
          break;
        }
      }
      in_block += static_cast<uint64_t>(next - start);
    }
    if (cut || in_block >= bounds_.most) {
      cuts.push_back(offset_ + static_cast<uint64_t>(next - begin));
      in_block = 0;
      hash = 0;
    }
  }
  hash_ = hash;
  in_block_ = in_block;
  offset_ += bytes.size();
}

void BlockCutter::finish(std::vector<uint64_t>& cuts) {
  if (in_block_ > 0) cuts.push_back(offset_);
  in_block_ = 0;
  hash_ = 0;
  offset_ = 0;
}

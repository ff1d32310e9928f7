#include "steps/unpack/inflate.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>

namespace {

// ISA-L counts its input in 32-bit units; larger runs are fed in pieces of at most this size.
constexpr size_t MOST_INPUT_AT_ONCE = UINT32_MAX;
constexpr uint32_t BITS_PER_BYTE = 8;

}  // namespace

// ISA-L's state (about 87 KB), reused for every stream of this inflater.
struct RawInflater::Stream {
  inflate_state isal{};
};

RawInflater::RawInflater() = default;
RawInflater::~RawInflater() = default;

StepOutcome<void> RawInflater::start() {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(PIECE_BYTES);
  if (!stream_) stream_ = std::make_unique<Stream>();
  ended_ = false;
  isal_inflate_init(&stream_->isal);
  stream_->isal.crc_flag = ISAL_DEFLATE;  // raw deflate: no header, no trailer, no checksum
  return {};
}

// Each piece of input is inflated until ISA-L has taken all of it and has room left over in the
// buffer: it may hold up to a buffer's worth back for want of room, which comes out before the
// next piece goes in. A call after output that exactly filled the buffer may make no progress (it
// needs more input to see the block's end): that is no failure.
InflateStep RawInflater::inflate(std::span<const char> compressed, uint64_t most,
                                 const InflatedSink& sink) {
  inflate_state& isal = stream_->isal;
  do {
    if (ended_) return compressed.empty() ? InflateStep::Taken : InflateStep::Refused;
    const size_t piece = std::min(compressed.size(), MOST_INPUT_AT_ONCE);
    isal.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(compressed.data()));
    isal.avail_in = static_cast<uint32_t>(piece);
    compressed = compressed.subspan(piece);
    for (;;) {
      isal.next_out = reinterpret_cast<uint8_t*>(buffer_.get());
      isal.avail_out = static_cast<uint32_t>(PIECE_BYTES);
      if (isal_inflate(&isal) != ISAL_DECOMP_OK) return InflateStep::Refused;
      const size_t produced = PIECE_BYTES - isal.avail_out;
      if (produced > most) return InflateStep::Refused;
      most -= produced;
      if (produced > 0 && !sink({buffer_.get(), produced})) return InflateStep::SinkStopped;
      if (isal.block_state == ISAL_BLOCK_FINISH) {
        ended_ = true;
        // It reads up to 8 bytes ahead into its bit buffer: whole bytes there lie past the end.
        if (isal.avail_in + isal.read_in_length / BITS_PER_BYTE != 0) return InflateStep::Refused;
        break;
      }
      if (isal.avail_out == 0) continue;  // more may be held back: give it fresh room
      if (isal.avail_in != 0) return InflateStep::Refused;  // it can make nothing more of it
      break;                                                // every byte of the piece taken
    }
  } while (!compressed.empty());
  return InflateStep::Taken;
}

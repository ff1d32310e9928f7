#include "steps/unpack/inflate.h"

#include <zlib.h>

#include <algorithm>

namespace {

constexpr int RAW_DEFLATE_WINDOW_BITS = -MAX_WBITS;  // negative: no zlib header or trailer
// zlib counts its input in 32-bit units; larger runs are fed in pieces of this size.
constexpr size_t MOST_INPUT_AT_ONCE = size_t{1} << 30;

}  // namespace

// zlib's stream, ended with the object once set up.
struct RawInflater::Stream {
  z_stream zlib{};
  bool ready = false;
  ~Stream() {
    if (ready) inflateEnd(&zlib);
  }
};

RawInflater::RawInflater() : stream_(std::make_unique<Stream>()) {}
RawInflater::~RawInflater() = default;

StepOutcome<void> RawInflater::start() {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(PIECE_BYTES);
  ended_ = false;
  if (!stream_->ready) {
    if (inflateInit2(&stream_->zlib, RAW_DEFLATE_WINDOW_BITS) != Z_OK) {
      return fail("zlib could not start inflating");
    }
    stream_->ready = true;
    return {};
  }
  if (inflateReset(&stream_->zlib) != Z_OK) return fail("zlib could not start over");
  return {};
}

// Each piece of input is inflated until zlib has taken all of it and has room left over in the
// buffer: output it holds back for want of room comes out before the next piece goes in.
InflateStep RawInflater::inflate(std::span<const char> compressed, uint64_t most,
                                 const InflatedSink& sink) {
  z_stream& zlib = stream_->zlib;
  do {
    if (ended_) return compressed.empty() ? InflateStep::Taken : InflateStep::Refused;
    const size_t piece = std::min(compressed.size(), MOST_INPUT_AT_ONCE);
    zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zlib.avail_in = static_cast<uInt>(piece);
    compressed = compressed.subspan(piece);
    do {
      zlib.next_out = reinterpret_cast<Bytef*>(buffer_.get());
      zlib.avail_out = static_cast<uInt>(PIECE_BYTES);
      const int status = ::inflate(&zlib, Z_NO_FLUSH);
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
        return InflateStep::Refused;
      }
      const size_t produced = PIECE_BYTES - zlib.avail_out;
      if (produced > most) return InflateStep::Refused;
      most -= produced;
      if (produced > 0 && !sink({buffer_.get(), produced})) return InflateStep::SinkStopped;
      if (status == Z_STREAM_END) {
        ended_ = true;
        if (zlib.avail_in > 0) return InflateStep::Refused;  // bytes after the stream's end
        break;
      }
      if (status == Z_BUF_ERROR && produced == 0 && zlib.avail_in > 0) {
        return InflateStep::Refused;  // zlib can make nothing more of it
      }
    } while (zlib.avail_in > 0 || zlib.avail_out == 0);
  } while (!compressed.empty());
  return InflateStep::Taken;
}

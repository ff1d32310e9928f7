// The one raw inflate loop: a stream's bytes in any pieces come out whole, and what is not the
// stream declared is refused.
#include "steps/unpack/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Negative window bits make zlib write bare deflate data, with no zlib header or checksum around
// it; 15 is the largest window, 32 KiB.
constexpr int RAW_DEFLATE_WINDOW_BITS = -15;
constexpr int MEMORY_LEVEL = 8;
constexpr size_t ODD_PIECE_BYTES = 7;
// Zeros deflate a thousandfold: one small piece of input holds many buffers of output.
constexpr size_t ZEROS_BYTES = 16 * RawInflater::PIECE_BYTES + 3;

// `bytes` deflated raw, as ZIP members hold them.
std::string deflated(const std::string& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, RAW_DEFLATE_WINDOW_BITS, MEMORY_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib can't deflate");
  }
  // deflateBound must come after deflateInit2, since it depends on those settings. With that much
  // room, one deflate call with Z_FINISH can end the stream, and the unused tail is cut off below.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  // Checked only after deflateEnd, so that zlib's state is freed on the throwing path too.
  if (status != Z_STREAM_END) throw std::runtime_error("zlib can't finish");
  return out;
}

struct Inflated {
  // Taken lets the loop in inflate_in_pieces begin, and stays the result when there is no input at
  // all.
  InflateStep step = InflateStep::Taken;
  std::string bytes;
  bool ended = false;
};

// `compressed` inflated in pieces of `piece` bytes, allowed `most` bytes out.
Inflated inflate_in_pieces(RawInflater& inflater, const std::string& compressed, size_t piece,
                           uint64_t most) {
  Inflated result;
  // Every stream needs its own start, because the tests pass one inflater through many streams,
  // refused and unfinished ones included.
  if (!inflater.start()) throw std::runtime_error("zlib can't start");
  const InflatedSink sink = [&result](std::span<const char> inflated) {
    result.bytes.append(inflated.data(), inflated.size());
    return true;
  };
  // A piece of SIZE_MAX gives one round: substr clamps it to what is there, and `at` goes from 0
  // to SIZE_MAX, which ends the loop before it could wrap.
  for (size_t at = 0; at < compressed.size() && result.step == InflateStep::Taken; at += piece) {
    const std::string_view next = std::string_view(compressed).substr(at, piece);
    // What earlier pieces gave out is taken off, so `most` bounds the whole stream and not each
    // piece. The subtraction is unsigned and relies on the sink never getting more than was
    // allowed.
    result.step = inflater.inflate(next, most - result.bytes.size(), sink);
  }
  result.ended = inflater.ended();
  return result;
}

}  // namespace

TEST(RawInflate, InflatesAStreamInAnyPiecesAndSaysWhereItEnds) {
  const std::string text = "a member's text, a member's text, and more of it";
  const std::string zeros(ZEROS_BYTES, '\0');
  struct Case {
    std::string what;
    std::string inflated;
    size_t piece;
  };
  const std::vector<Case> cases = {
      {"odd pieces", text, ODD_PIECE_BYTES},
      {"one piece", text, SIZE_MAX},
      {"one piece of many buffers", zeros, SIZE_MAX},
      {"pieces of many buffers each", zeros, ODD_PIECE_BYTES},
  };
  RawInflater inflater;
  for (const Case& c : cases) {
    // The allowance is exactly the inflated size, so a stream that fills it to the last byte must
    // still be taken and seen to end.
    const Inflated result =
        inflate_in_pieces(inflater, deflated(c.inflated), c.piece, c.inflated.size());
    EXPECT_EQ(result.step, InflateStep::Taken) << c.what;
    EXPECT_TRUE(result.bytes == c.inflated) << c.what;  // not printed: megabytes of zeros
    EXPECT_TRUE(result.ended) << c.what;
  }
}

TEST(RawInflate, RefusesWhatIsNotTheStreamDeclared) {
  const std::string text(3 * RawInflater::PIECE_BYTES, 't');
  const std::string stream = deflated(text);
  struct Case {
    std::string what;
    std::string compressed;
    uint64_t most;
    InflateStep step;
    bool ended;
  };
  // `step` and `ended` are separate answers. A stream cut short is Taken, as each piece of it is
  // valid, and only `ended` shows the loss; a trailing byte is Refused although the stream did
  // end. The 0xff bytes fail at once: their first block has the reserved type 3.
  const std::vector<Case> cases = {
      {"more bytes out than declared", stream, text.size() - 1, InflateStep::Refused, false},
      {"bytes after the stream's end", stream + "x", text.size(), InflateStep::Refused, true},
      {"no deflate at all", std::string(64, '\xff'), text.size(), InflateStep::Refused, false},
      {"a stream cut short", stream.substr(0, stream.size() / 2), text.size(), InflateStep::Taken,
       false},
  };
  RawInflater inflater;
  for (const Case& c : cases) {
    const Inflated result = inflate_in_pieces(inflater, c.compressed, ODD_PIECE_BYTES, c.most);
    EXPECT_EQ(result.step, c.step) << c.what;
    EXPECT_EQ(result.ended, c.ended) << c.what;
  }
  // Started again, the same inflater takes a whole stream after all of them.
  EXPECT_EQ(inflate_in_pieces(inflater, stream, SIZE_MAX, text.size()).bytes.size(), text.size());
}

TEST(RawInflate, StopsWhereTheSinkRefuses) {
  RawInflater inflater;
  ASSERT_TRUE(inflater.start());
  size_t calls = 0;
  // The sink returns true on its first call (1 < 2) and false on its second, so a count of exactly
  // 2 shows that it isn't called again after refusing.
  const auto step = inflater.inflate(deflated(std::string(ZEROS_BYTES, '\0')), ZEROS_BYTES,
                                     [&calls](std::span<const char>) { return ++calls < 2; });
  EXPECT_EQ(step, InflateStep::SinkStopped);
  EXPECT_EQ(calls, 2U);
}

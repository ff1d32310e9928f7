// Inflating raw deflate streams (no zlib header or trailer), as ZIP members and content blocks
// hold them, piece by piece as their compressed bytes come: the readers working ahead and the
// update share it. The inflater behind it is named in inflate.cpp alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "steps/base/step_outcome.h"

/// Takes the next inflated bytes; false stops the inflating.
using InflatedSink = std::function<bool(std::span<const char> inflated)>;

/// How inflating the next compressed bytes went.
enum class InflateStep {
  Taken,        // every byte taken; the stream goes on, or has just ended
  Refused,      // not deflate, more bytes out of it than allowed, or bytes after its end
  SinkStopped,  // the sink refused inflated bytes
};

/// One raw deflate stream after another, inflated through one buffer.
class RawInflater {
 public:
  /// Inflated bytes go to the sink in pieces of at most this many, out of one buffer of that size.
  /// Larger pieces save no time worth their memory: a 120 MB member takes under 2,000 writes.
  static constexpr size_t PIECE_BYTES = 64 * 1024;

  RawInflater();
  ~RawInflater();
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  /// Begins a new stream, whatever the last one left. Fails with "zlib could not start
  /// inflating" when the first stream can't be set up, "zlib could not start over" when a later
  /// one can't; throws std::bad_alloc when there is no memory for the buffer.
  StepOutcome<void> start();
  /// Inflates `compressed`, the stream's next bytes, into `sink`: Refused when they are not
  /// deflate, inflate to more than `most` bytes, or go on past the stream's end.
  InflateStep inflate(std::span<const char> compressed, uint64_t most, const InflatedSink& sink);
  /// Whether the stream has reached its end: one that has not when its compressed bytes are
  /// all in ends short.
  bool ended() const { return ended_; }

 private:
  struct Stream;  // the inflater's own state
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<char[]> buffer_;
  bool ended_ = false;
};

// Fetching runs of the package's bytes by range requests on the run's one connection: near runs
// merged, many runs to a request, and the answers (one part, or multipart/byteranges) read with
// every claim bounded before it is believed.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "steps/base/settings.h"
#include "steps/base/step_outcome.h"

/// Runs closer than this are asked for as one, the bytes between them fetched and dropped: a
/// part of a multipart answer costs some 100 bytes of head, a local header between two members
/// some 80, and every request one round trip.
inline constexpr uint64_t MERGE_GAP_BYTES = 1024;
/// The longest Range header sent: servers refuse long request heads (nginx at 8 KiB a line).
inline constexpr size_t MOST_RANGE_HEADER_BYTES = 4000;
/// The longest head of one part of a multipart answer, or of what comes before its first part.
inline constexpr size_t MOST_PART_HEAD_BYTES = 1024;

/// `size` bytes of the package from `offset`.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t size = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

/// What a Content-Range "bytes <first>-<last>/<total>" says.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};

/// The byte range a Content-Range value gives; none where it says anything else, or first > last.
std::optional<ContentRange> parse_content_range(std::string_view value);

/// Takes bytes of the package that arrived for a run asked for, at `offset`; each run's bytes
/// come once, in order, and runs in the order asked. Yields false to stop the fetch.
using RangeSink = std::function<bool(uint64_t offset, std::span<const char> bytes)>;

/// `ranges` (sorted by offset, not overlapping) with those less than MERGE_GAP_BYTES apart made
/// one.
std::vector<ByteRange> merge_near(std::span<const ByteRange> ranges);

/// The Range header values ("bytes=a-b,c-d") that ask for `ranges` (sorted, not overlapping),
/// as many runs to one as fit MOST_RANGE_HEADER_BYTES.
std::vector<std::string> range_headers(std::span<const ByteRange> ranges);

/// Fetches the bytes of `ranges` (sorted by offset, not overlapping, within `package_size`) of
/// the package at `url` into `sink`, on `connection` with the options of every request (see
/// transfer.h), near runs merged and many to a request. After the first answer, `url` becomes
/// the address it came from, redirects followed. Fails, saying why, when the transfer fails, when
/// the server does not answer 206 (a server that ignores ranges answers 200), when an answer's
/// Content-Range gives another total than `package_size`, bytes outside what was asked or no
/// run at all, when the answers' ETags differ, when a multipart answer departs from its form or
/// its bounds, when bytes asked for never come, and when the sink yields false.
StepOutcome<void> fetch_ranges(CURL* connection, std::string& url, const std::string& roots,
                               const TransferLimits& limits, uint64_t package_size,
                               std::span<const ByteRange> ranges, const RangeSink& sink);

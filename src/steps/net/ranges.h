// Fetching runs of the package's bytes by range requests on the run's one connection: over
// HTTP/2 one run a request, side by side; over HTTP/1.1 near runs merged, many runs to a request
// where the server answers them as multipart/byteranges, fewer or one where it does not; the
// answers (one part, or multipart/byteranges) read with every claim bounded before it is
// believed.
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

/// What one round trip is worth in bytes on the link updates are made for, 50 Mbit/s with 40 ms
/// round trips: 6.25 MB/s for 0.04 s. A request that a merge saves, or that an update costs
/// beyond the one request of the whole package, is priced at this.
inline constexpr uint64_t ROUND_TRIP_BYTES = 250000;
/// The runs a full request carries: a 4,000-byte Range header holds some 250 runs of 7-digit
/// offsets ("1234567-1239999,").
inline constexpr uint64_t RUNS_IN_A_FULL_REQUEST = 250;
/// Runs closer than this are asked for as one where the server answers many to a request, the
/// bytes between them fetched and dropped: merging two saves a run's room in the header, a
/// full request's round trip shared by its runs, 1,000 bytes (a part's head, some 100 bytes,
/// and a local header between two members, some 80, are far less).
inline constexpr uint64_t MERGE_GAP_BYTES = ROUND_TRIP_BYTES / RUNS_IN_A_FULL_REQUEST;
/// Runs closer than this are asked for as one where every run costs a request of its own, one
/// after another: a merge saves a whole round trip. Where those requests go out side by side
/// (fetch_ranges_parallel), the round trip is shared by the requests under way at once: 2,500
/// bytes over HTTP/2 (100 streams), some 41,700 over HTTP/1.1 (6 connections).
inline constexpr uint64_t SINGLE_RANGE_MERGE_GAP_BYTES = ROUND_TRIP_BYTES;
/// The most runs the first request carries, before the server has shown what it answers: as
/// many as the servers with the lowest limits answer in full (lighttpd sends 10 parts at most).
inline constexpr size_t FIRST_REQUEST_RANGES = 10;
/// The longest Range header sent: servers refuse long request heads (nginx at 8 KiB a line).
inline constexpr size_t MOST_RANGE_HEADER_BYTES = 4000;
/// The longest head of one part of a multipart answer, or of what comes before its first part.
inline constexpr size_t MOST_PART_HEAD_BYTES = 1024;
/// The most bytes taken after a multipart answer's closing delimiter (its epilogue).
inline constexpr size_t MOST_EPILOGUE_BYTES = 1024;
/// The most bytes between the runs asked that an answer may carry (a server may join near
/// ranges into one part): no more than the round trip that asking again would cost.
inline constexpr uint64_t MOST_UNASKED_BYTES = ROUND_TRIP_BYTES;
/// The most bytes read of the body of an answer that refuses a range request, to keep the
/// connection for the next request; a longer body ends the transfer.
inline constexpr size_t MOST_REFUSAL_BODY_BYTES = 16 * 1024;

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

/// `ranges` (sorted by offset, not overlapping) with those less than `gap` apart made one.
std::vector<ByteRange> merge_near(std::span<const ByteRange> ranges,
                                  uint64_t gap = MERGE_GAP_BYTES);

/// The Range header values ("bytes=a-b,c-d") that ask for `ranges` (sorted, not overlapping),
/// as many runs to one as fit MOST_RANGE_HEADER_BYTES.
std::vector<std::string> range_headers(std::span<const ByteRange> ranges);

/// What an answer to a range request says of itself before its body.
struct RangeAnswerHead {
  long status = 0;
  std::string content_type;
  std::string content_range;
  std::string etag;
  std::string accept_ranges;
};

/// How an answer to a range request ended.
struct RangeAnswerEnd {
  /// The status, where the answer does not serve the ranges (anything but 206, or a 206 of one
  /// part that joins runs more than MOST_UNASKED_BYTES apart); 0 where it did.
  long refused_status = 0;
  /// Whether a refusal says the server serves ranges at all (Accept-Ranges: bytes).
  bool serves_ranges = false;
};

/// Reads one answer to a request for `asked` (runs sorted, not overlapping) of a package of
/// `package_size` bytes, its head `head` and its body in `pieces` as they arrived, handing the
/// bytes of `runs` (sorted, not overlapping) that continue those already handed on to `sink`:
/// each byte once, in order; bytes past a gap in what came are left to be asked again. An answer
/// that is not a 206 is a refusal, its body unread. Fails, saying why, on what fetch_ranges
/// refuses in an answer. The core of fetch_ranges's reading, without a connection.
StepOutcome<RangeAnswerEnd> read_range_answer(const RangeAnswerHead& head,
                                              std::span<const ByteRange> asked,
                                              uint64_t package_size,
                                              std::span<const std::span<const char>> pieces,
                                              std::span<const ByteRange> runs,
                                              const RangeSink& sink);

/// Fetches the bytes of `ranges` (sorted by offset, not overlapping, within `package_size`) of
/// the package at `url` into `sink`, on `connection` with the options of every request (see
/// transfer.h). Where `connection`'s last answer came over HTTP/2, each run is a request of its
/// own, all side by side (fetch_ranges_parallel). Otherwise the first request carries at most
/// FIRST_REQUEST_RANGES runs; while the server answers in full, later ones as many as a header
/// holds. An answer of fewer parts than asked (its parts taken), of one part for several runs, or
/// a refusal of several runs (200, 400, 413, 416, 431, 501, or one part joining them with too
/// much between), lowers the runs a request for the rest of the fetch, down to one, near runs
/// merged by what a request then costs; what did not come is asked for again, and at one range a
/// request, all of it side by side (fetch_ranges_parallel). After the first answer, `url` becomes
/// the address it came from, redirects followed. Fails, saying why, when the transfer fails, when a
/// request for one run is refused, or a 200 to the first request does not offer ranges at all (no
/// Accept-Ranges: bytes), when what the fetch cost and the rest would cost pass what the whole
/// package costs (bytes, and ROUND_TRIP_BYTES a request), when an answer's Content-Range gives
/// another total than `package_size`, bytes outside what was asked, when an answer passes what was
/// asked (its bytes, a head a part, an epilogue), when the answers' ETags differ, when a multipart
/// answer departs from its form, when bytes asked for never come, and when the sink yields false.
StepOutcome<void> fetch_ranges(CURL* connection, std::string& url, const std::string& roots,
                               const TransferLimits& limits, uint64_t package_size,
                               std::span<const ByteRange> ranges, const RangeSink& sink);

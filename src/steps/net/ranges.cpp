#include "steps/net/ranges.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <string_view>

#include "steps/base/text.h"
#include "steps/net/parallel_ranges.h"
#include "steps/net/transfer.h"

namespace {

constexpr std::string_view RANGE_UNIT = "bytes=";
constexpr std::string_view CONTENT_RANGE_UNIT = "bytes ";
constexpr std::string_view MULTIPART_TYPE = "multipart/byteranges";
constexpr std::string_view BOUNDARY_PARAMETER = "boundary=";
constexpr std::string_view DELIMITER_DASHES = "--";
constexpr std::string_view LINE_END = "\r\n";
constexpr std::string_view HEAD_END = "\r\n\r\n";
constexpr std::string_view CONTENT_RANGE_HEADER = "content-range:";
constexpr size_t MOST_BOUNDARY_BYTES = 70;  // the longest boundary MIME allows

// The bytes asked for, each run delivered to the sink once and in order, runs in the order asked,
// over as many answers as they take: bytes that continue what was delivered are handed on, bytes
// past a gap in what came are left to be asked for again, and the bytes between runs that were
// merged are dropped.
class Delivery {
 public:
  Delivery(std::span<const ByteRange> runs, const RangeSink& sink) : runs_(runs), sink_(sink) {
    skip_empty_runs();
  }

  // Hands the bytes of `bytes`, which lie at `offset`, that continue the runs delivered to the
  // sink. False when bytes delivered come again, or the sink refuses them.
  bool deliver(uint64_t offset, std::span<const char> bytes) {
    const uint64_t end = offset + bytes.size();
    auto run = std::upper_bound(runs_.begin(), runs_.end(), offset,
                                [](uint64_t at, const ByteRange& r) { return at < r.offset; });
    if (run != runs_.begin()) --run;
    for (; run != runs_.end() && run->offset < end; ++run) {
      const uint64_t from = std::max(offset, run->offset);
      const uint64_t to = std::min(end, run->offset + run->size);
      if (from >= to) continue;
      const size_t index = static_cast<size_t>(run - runs_.begin());
      const uint64_t next = run->offset + delivered_;
      if (index < cursor_ || (index == cursor_ && from < next)) return false;  // bytes again
      if (index > cursor_ || from > next) continue;  // past a gap: asked for again later
      if (!sink_(from, bytes.subspan(from - offset, to - from))) return false;
      delivered_ += to - from;
      total_ += to - from;
      if (delivered_ == run->size) {
        ++cursor_;
        delivered_ = 0;
        skip_empty_runs();
      }
    }
    return true;
  }

  // The pieces of the runs not delivered yet, in order.
  std::vector<ByteRange> missing() const {
    std::vector<ByteRange> pieces;
    for (size_t run = cursor_; run < runs_.size(); ++run) {
      const uint64_t done = run == cursor_ ? delivered_ : 0;
      if (runs_[run].size > done)
        pieces.push_back({runs_[run].offset + done, runs_[run].size - done});
    }
    return pieces;
  }

  // Whether every byte of the runs within `range` has been delivered.
  bool covers(const ByteRange& range) const {
    if (cursor_ == runs_.size()) return true;
    return runs_[cursor_].offset + delivered_ >= range.offset + range.size;
  }

  // The bytes delivered so far.
  uint64_t total() const { return total_; }

 private:
  void skip_empty_runs() {
    while (cursor_ < runs_.size() && runs_[cursor_].size == 0) ++cursor_;
  }

  std::span<const ByteRange> runs_;
  const RangeSink& sink_;
  size_t cursor_ = 0;       // the first run not delivered in full
  uint64_t delivered_ = 0;  // of it
  uint64_t total_ = 0;
};

std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The boundary of a multipart/byteranges Content-Type, quoted or not; empty for any other type.
std::string multipart_boundary(const std::string& type) {
  const std::string lower = lowercase(type);
  if (!lower.starts_with(MULTIPART_TYPE)) return {};
  const size_t parameter = lower.find(BOUNDARY_PARAMETER);
  if (parameter == std::string::npos) return {};
  std::string boundary = type.substr(parameter + BOUNDARY_PARAMETER.size());
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  return boundary.size() <= MOST_BOUNDARY_BYTES ? boundary : std::string();
}

// One range request's answer as it arrives: judged by its head, then read as one part or as the
// parts of a multipart/byteranges body, within what the request could bring. An answer that is
// not a 206 is a refusal: its body, a package for a 200, is not read.
class RangeAnswer {
 public:
  RangeAnswer(std::span<const ByteRange> asked, uint64_t package_size,
              const std::optional<std::string>& etag, Delivery& delivery)
      : asked_(asked),
        first_(asked.front().offset),
        end_(asked.back().offset + asked.back().size),
        most_bytes_(most_answer_bytes(asked)),
        package_size_(package_size),
        etag_(etag),
        delivery_(delivery) {}

  // On the head, before any byte of the body.
  bool judge(const RangeAnswerHead& head) {
    started_ = true;
    if (head.status != HTTP_PARTIAL_CONTENT) {
      end_state_.refused_status = head.status;
      end_state_.serves_ranges = lowercase(head.accept_ranges).find(RANGES_UNIT) != npos;
      return head.status != HTTP_OK;  // a 200 carries the package: given up at once
    }
    seen_etag_ = head.etag;
    if (etag_ && *etag_ != seen_etag_) return refuse("the package changed between two answers");
    boundary_ = multipart_boundary(head.content_type);
    if (!boundary_.empty()) return true;
    if (!start_part(head.content_range)) return false;
    // One part joining runs far apart brings more than asking again costs: given up at its head.
    if (unasked_bytes(next_, next_ + left_) > MOST_UNASKED_BYTES) {
      end_state_ = {HTTP_PARTIAL_CONTENT, true};
      return false;
    }
    return true;
  }

  bool started() const { return started_; }

  // Takes the next bytes of the body; false to stop the transfer.
  bool take_body(std::span<const char> bytes) {
    received_ += bytes.size();
    if (refused()) return received_ <= MOST_REFUSAL_BODY_BYTES;
    if (received_ > most_bytes_) {
      return refuse("the answer passed the " + std::to_string(most_bytes_) +
                    " bytes its request could bring");
    }
    return take(bytes);
  }

  // After the transfer: whether the answer was read to its end.
  bool finish() {
    if (refused()) return true;
    if (boundary_.empty() ? left_ != 0 : state_ != State::Done) {
      return refuse("the answer ended before the bytes it announced");
    }
    return true;
  }

  // Whether the answer refused the ranges rather than serving them.
  bool refused() const { return end_state_.refused_status != 0; }
  const RangeAnswerEnd& end_state() const { return end_state_; }
  const std::string& failure() const { return failure_; }
  const std::string& etag() const { return seen_etag_; }

 private:
  enum class State { Delimiter, Head, Body, Done };
  static constexpr size_t npos = std::string::npos;
  static constexpr std::string_view RANGES_UNIT = "bytes";

  // The bytes asked, what a server may join between them, a head for each part and the one
  // before the first, and the epilogue.
  static uint64_t most_answer_bytes(std::span<const ByteRange> asked) {
    uint64_t bytes = MOST_UNASKED_BYTES + MOST_EPILOGUE_BYTES;
    for (const ByteRange& range : asked) bytes += range.size + MOST_PART_HEAD_BYTES;
    return bytes + MOST_PART_HEAD_BYTES;
  }

  bool refuse(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  // Whether [first, last] lies within what this request asked for and meets one of its runs.
  bool asked_for(uint64_t first, uint64_t last) const {
    if (first < first_ || last >= end_) return false;
    auto range = std::upper_bound(asked_.begin(), asked_.end(), first,
                                  [](uint64_t at, const ByteRange& r) { return at < r.offset; });
    if (range != asked_.begin() && std::prev(range)->offset + std::prev(range)->size > first) {
      return true;
    }
    return range != asked_.end() && range->offset <= last;
  }

  // The bytes of [from, to) that this request did not ask for.
  uint64_t unasked_bytes(uint64_t from, uint64_t to) const {
    uint64_t asked = 0;
    for (const ByteRange& range : asked_) {
      const uint64_t start = std::max(from, range.offset);
      const uint64_t end = std::min(to, range.offset + range.size);
      if (start < end) asked += end - start;
    }
    return to - from - asked;
  }

  // A part's Content-Range: within what this request asked for, of the package the index names.
  bool start_part(const std::string& value) {
    const auto range = parse_content_range(value);
    if (!range) return refuse("an answer's Content-Range is not a byte range: " + value);
    if (range->total != package_size_) {
      return refuse("the package has " + std::to_string(range->total) + " bytes, its index says " +
                    std::to_string(package_size_));
    }
    if (!asked_for(range->first, range->last)) {
      return refuse("the server sent bytes that were not asked for");
    }
    next_ = range->first;
    left_ = range->last - range->first + 1;
    state_ = State::Body;
    return true;
  }

  bool take(std::span<const char> bytes) {
    while (!bytes.empty()) {
      if (state_ == State::Body) {
        const size_t run = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
        if (run == 0) return refuse("the server sent more than the bytes it announced");
        if (!delivery_.deliver(next_, bytes.first(run))) {
          return refuse("the bytes of a range came twice, out of order, or were refused");
        }
        next_ += run;
        left_ -= run;
        bytes = bytes.subspan(run);
        if (left_ == 0 && !boundary_.empty()) state_ = State::Delimiter;
        continue;
      }
      if (state_ == State::Done) {  // an epilogue is allowed and dropped, up to its bound
        epilogue_ += bytes.size();
        if (epilogue_ > MOST_EPILOGUE_BYTES) {
          return refuse("the answer goes on past its closing delimiter");
        }
        return true;
      }
      const size_t room = MOST_PART_HEAD_BYTES - pending_.size();
      const size_t run = std::min(room, bytes.size());
      pending_.append(bytes.data(), run);
      bytes = bytes.subspan(run);
      const size_t before = pending_.size();
      if (!read_pending()) return false;
      if (pending_.size() == before && pending_.size() >= MOST_PART_HEAD_BYTES) {
        return refuse("a part's head is longer than " + std::to_string(MOST_PART_HEAD_BYTES) +
                      " bytes");
      }
    }
    return true;
  }

  // Reads delimiters and part heads out of the pending bytes, as far as they go.
  bool read_pending() {
    for (;;) {
      if (state_ == State::Delimiter) {
        const std::string delimiter = std::string(DELIMITER_DASHES) + boundary_;
        const size_t at = pending_.find(delimiter);
        const size_t after = at + delimiter.size();
        if (at == npos || pending_.size() < after + 2) return true;
        const std::string_view follows = std::string_view(pending_).substr(after, 2);
        if (follows == DELIMITER_DASHES) {
          state_ = State::Done;
          const std::string epilogue = pending_.substr(after + 2);
          pending_.clear();
          return epilogue.empty() || take(epilogue);
        }
        if (follows != LINE_END)
          return refuse("a multipart delimiter is not followed by a line end");
        pending_.erase(0, after + LINE_END.size());
        state_ = State::Head;
        continue;
      }
      if (state_ == State::Head) {
        // The head ends at the blank line; one without headers ends at once.
        const bool empty_head = pending_.starts_with(LINE_END);
        const size_t end = empty_head ? 0 : pending_.find(HEAD_END);
        if (end == npos) return true;
        const std::string head = pending_.substr(0, end);
        const std::string rest =
            pending_.substr(end + (empty_head ? LINE_END.size() : HEAD_END.size()));
        if (!start_part(part_content_range(head))) return false;
        pending_.clear();
        // What followed the head is the part's body: handed back through take.
        return rest.empty() || take(rest);
      }
      return true;
    }
  }

  // The Content-Range value in a part's head, or empty.
  static std::string part_content_range(const std::string& head) {
    size_t start = 0;
    while (start <= head.size()) {
      const size_t end = std::min(head.find(LINE_END, start), head.size());
      const std::string line = head.substr(start, end - start);
      if (lowercase(line).starts_with(CONTENT_RANGE_HEADER)) {
        return line.substr(CONTENT_RANGE_HEADER.size());
      }
      start = end + LINE_END.size();
    }
    return {};
  }

  const std::span<const ByteRange> asked_;
  const uint64_t first_;       // the first byte this request asked for
  const uint64_t end_;         // past the last
  const uint64_t most_bytes_;  // the longest body the request could bring
  const uint64_t package_size_;
  const std::optional<std::string>& etag_;  // the first answer's ETag, after the first answer
  Delivery& delivery_;
  bool started_ = false;
  RangeAnswerEnd end_state_;
  std::string boundary_;  // empty: the answer is one part
  State state_ = State::Delimiter;
  std::string pending_;    // a delimiter or part head being read, at most MOST_PART_HEAD_BYTES
  uint64_t next_ = 0;      // the offset of the part's next byte
  uint64_t left_ = 0;      // the part's bytes still to come
  uint64_t received_ = 0;  // the body's bytes so far
  uint64_t epilogue_ = 0;  // after the closing delimiter
  std::string failure_;
  std::string seen_etag_;
};

// The head of the answer on `handle`, as far as a range answer's reading needs it.
RangeAnswerHead answer_head(CURL* handle) {
  RangeAnswerHead head;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
  head.content_type = answer_header(handle, "Content-Type");
  head.content_range = answer_header(handle, "Content-Range");
  head.etag = answer_header(handle, "ETag");
  head.accept_ranges = answer_header(handle, "Accept-Ranges");
  return head;
}

// A RangeAnswer fed by libcurl.
struct CurlRangeAnswer {
  CURL* handle;
  RangeAnswer& answer;

  static size_t receive(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<CurlRangeAnswer*>(user);
    const size_t bytes = size * count;
    try {
      if (!self.answer.started() && !self.answer.judge(answer_head(self.handle))) {
        return CURL_WRITEFUNC_ERROR;
      }
      return self.answer.take_body({data, bytes}) ? bytes : CURL_WRITEFUNC_ERROR;
    } catch (const std::exception& error) {  // never thrown through libcurl
      self.failure = error.what();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  std::string failure;  // what was thrown while reading
};

// "a-b" for a run.
std::string range_text(const ByteRange& range) {
  return std::to_string(range.offset) + "-" + std::to_string(range.offset + range.size - 1);
}

// The statuses with which servers refuse several ranges in one request while serving one: the
// whole file (S3-style stores, Apache past MaxRanges), a bad request (Google-style storage), too
// long a head, not satisfiable (Varnish, an object store past 50), not implemented.
bool refuses_several(long status) {
  constexpr long REFUSING[] = {HTTP_OK, 400, 413, 416, 431, 501};
  return std::find(std::begin(REFUSING), std::end(REFUSING), status) != std::end(REFUSING);
}

// What the server has shown it answers, kept for the rest of the fetch.
struct Learned {
  size_t most_ranges = FIRST_REQUEST_RANGES;  // the runs the next request may carry
  size_t proven = 0;                          // the most runs one answer brought in full
  bool limited = false;                       // a refusal or a short answer set most_ranges
  long http_version = 0;                      // CURL_HTTP_VERSION_* of the last answer

  // Whether the rest goes one range a request, many requests side by side.
  bool single_ranges() const { return limited && most_ranges == 1; }

  // The single-range requests that go out side by side: HTTP/2 streams, or HTTP/1.1 connections.
  uint64_t side_by_side() const {
    return http_version >= CURL_HTTP_VERSION_2_0 ? MOST_RANGE_REQUESTS_IN_FLIGHT
                                                 : MOST_HTTP1_CONNECTIONS;
  }

  // The gap below which runs are merged: a round trip shared by the runs a request carries, or by
  // the single-range requests that go out side by side.
  uint64_t merge_gap() const {
    if (!limited) return MERGE_GAP_BYTES;
    if (single_ranges()) return SINGLE_RANGE_MERGE_GAP_BYTES / side_by_side();
    return ROUND_TRIP_BYTES / most_ranges;
  }

  // The runs of `merged` the next request asks for, as many as allowed and fit a header.
  size_t next_count(size_t merged) const {
    return std::min(merged, limited || proven == 0 ? most_ranges : merged);
  }

  // After an answer that brought `complete` of the `asked` runs in full.
  void answered(size_t asked, size_t complete) {
    if (complete == asked) {
      proven = std::max(proven, asked);
      return;
    }
    most_ranges = std::max<size_t>(1, std::min(complete, asked - 1));
    limited = true;
  }

  // From here on, one range a request.
  void one_range_a_request() {
    most_ranges = 1;
    limited = true;
  }

  // After a refusal of `asked` runs, more than one.
  void refused(size_t asked) {
    most_ranges = proven == 0 ? 1 : std::min(asked - 1, std::max(proven, asked / 2));
    limited = true;
  }
};

// The round trips that fetching `merged` takes, as `learned` allows.
uint64_t requests_for(std::span<const ByteRange> merged, const Learned& learned) {
  if (merged.empty()) return 0;
  if (learned.single_ranges()) {
    return (merged.size() + learned.side_by_side() - 1) / learned.side_by_side();
  }
  const size_t first = learned.next_count(merged.size());
  const std::span<const ByteRange> after = merged.subspan(first);
  uint64_t requests = range_headers(merged.first(first)).size();
  if (learned.limited)
    return requests + (after.size() + learned.most_ranges - 1) / learned.most_ranges;
  return requests + range_headers(after).size();
}

// What fetching `merged` costs, in bytes: its bytes and a round trip's a request.
uint64_t cost_of(std::span<const ByteRange> merged, const Learned& learned) {
  uint64_t bytes = 0;
  for (const ByteRange& range : merged) bytes += range.size;
  return bytes + requests_for(merged, learned) * ROUND_TRIP_BYTES;
}

// What "the server answered ... with status" says of a refusal.
std::unexpected<ErrorRecord> refused_with(long status) {
  return fail("the server answered a range request with status " + std::to_string(status));
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  if (!value.starts_with(CONTENT_RANGE_UNIT)) return std::nullopt;
  value.remove_prefix(CONTENT_RANGE_UNIT.size());
  const auto first = take_decimal(value);
  if (!first || !value.starts_with('-')) return std::nullopt;
  value.remove_prefix(1);
  const auto last = take_decimal(value);
  if (!last || !value.starts_with('/')) return std::nullopt;
  value.remove_prefix(1);
  const auto total = take_decimal(value);
  if (!total || !value.empty() || *first > *last) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::vector<ByteRange> merge_near(std::span<const ByteRange> ranges, uint64_t gap) {
  std::vector<ByteRange> merged;
  for (const ByteRange& range : ranges) {
    if (range.size == 0) continue;
    if (!merged.empty()) {
      ByteRange& last = merged.back();
      const uint64_t last_end = last.offset + last.size;
      if (range.offset <= last_end + gap) {
        last.size = std::max(last_end, range.offset + range.size) - last.offset;
        continue;
      }
    }
    merged.push_back(range);
  }
  return merged;
}

std::vector<std::string> range_headers(std::span<const ByteRange> ranges) {
  std::vector<std::string> headers;
  std::string header;
  for (const ByteRange& range : ranges) {
    const std::string text = range_text(range);
    if (!header.empty() && header.size() + 1 + text.size() > MOST_RANGE_HEADER_BYTES) {
      headers.push_back(std::move(header));
      header.clear();
    }
    header += header.empty() ? std::string(RANGE_UNIT) : ",";
    header += text;
  }
  if (!header.empty()) headers.push_back(std::move(header));
  return headers;
}

StepOutcome<RangeAnswerEnd> read_range_answer(const RangeAnswerHead& head,
                                              std::span<const ByteRange> asked,
                                              uint64_t package_size,
                                              std::span<const std::span<const char>> pieces,
                                              std::span<const ByteRange> runs,
                                              const RangeSink& sink) {
  if (asked.empty()) return fail("no range was asked for");
  Delivery delivery(runs, sink);
  const std::optional<std::string> etag;
  RangeAnswer answer(asked, package_size, etag, delivery);
  bool going = answer.judge(head);
  for (size_t piece = 0; going && piece < pieces.size(); ++piece) {
    going = answer.take_body(pieces[piece]);
  }
  if (!answer.failure().empty()) return fail(answer.failure());
  if (answer.refused()) return answer.end_state();
  if (!answer.finish()) return fail(answer.failure());
  return answer.end_state();
}

StepOutcome<void> fetch_ranges(CURL* connection, std::string& url, const std::string& roots,
                               const TransferLimits& limits, uint64_t package_size,
                               std::span<const ByteRange> ranges, const RangeSink& sink) {
  for (const ByteRange& range : ranges) {
    if (range.offset + range.size > package_size) return fail("a range lies past the package");
  }
  Delivery delivery(ranges, sink);
  std::optional<std::string> etag;
  Learned learned;
  // Over HTTP/2, as the connection's last answer (the index's) came, runs go one range a request
  // from the start: the requests are streams of one connection, side by side, so they take no
  // more round trips than one answer of many parts would. A server that answers several ranges
  // with the whole file (object stores do) is then never asked to; given up, such an answer's
  // stream leaves the connection open, carrying whatever the server had already sent.
  curl_easy_getinfo(connection, CURLINFO_HTTP_VERSION, &learned.http_version);
  if (learned.http_version >= CURL_HTTP_VERSION_2_0) learned.one_range_a_request();
  uint64_t spent = 0;  // the bytes received and the requests made so far, in bytes
  for (std::vector<ByteRange> missing = delivery.missing(); !missing.empty();
       missing = delivery.missing()) {
    const std::vector<ByteRange> merged = merge_near(missing, learned.merge_gap());
    // What the fetch has cost and what the rest would, against the whole package's bytes and its
    // one request: past that, the whole package is cheaper.
    if (spent + cost_of(merged, learned) > package_size + ROUND_TRIP_BYTES) {
      return fail("asking for the rest by ranges would cost more than the whole package");
    }
    if (learned.single_ranges()) {
      // One range a request: the rest side by side, each answer checked for exactly its run.
      ParallelShape shape;
      shape.server_version = learned.http_version;
      auto parallel = fetch_ranges_parallel(
          url, roots, limits, package_size, merged,
          [&](uint64_t offset, std::span<const char> bytes) {
            return delivery.deliver(offset, bytes);
          },
          shape);
      if (!parallel) return std::unexpected(parallel.error());
      if (!delivery.missing().empty()) return fail("the server left out bytes that were asked for");
      return {};
    }
    const std::string header =
        range_headers(std::span(merged).first(learned.next_count(merged.size()))).front();
    // The runs this header asks for: as many as it lists.
    const size_t count = static_cast<size_t>(std::count(header.begin(), header.end(), ',')) + 1;
    const std::span<const ByteRange> asked = std::span(merged).first(count);
    const uint64_t delivered_before = delivery.total();
    curl_easy_reset(connection);
    char error_buffer[CURL_ERROR_SIZE] = "";
    RangeAnswer answer(asked, package_size, etag, delivery);
    CurlRangeAnswer fed{connection, answer, {}};
    CURLcode code = configure_request(connection, url, roots, limits, &CurlRangeAnswer::receive,
                                      &fed, error_buffer);
    const std::string range = header.substr(RANGE_UNIT.size());
    if (code == CURLE_OK) code = curl_easy_setopt(connection, CURLOPT_RANGE, range.c_str());
    if (code == CURLE_OK) code = curl_easy_perform(connection);
    curl_easy_setopt(connection, CURLOPT_ERRORBUFFER, nullptr);
    curl_off_t received = 0;
    curl_easy_getinfo(connection, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(connection, CURLINFO_HTTP_VERSION, &learned.http_version);
    spent += static_cast<uint64_t>(std::max<curl_off_t>(received, 0)) + ROUND_TRIP_BYTES;
    // An answer without a body (a 416, say) is judged once it is over.
    if (code == CURLE_OK && !answer.started()) answer.judge(answer_head(connection));
    if (!fed.failure.empty()) return fail(fed.failure);
    if (!answer.failure().empty()) return fail(answer.failure());
    if (answer.refused()) {
      const RangeAnswerEnd& end = answer.end_state();
      // A 200 to the first request from a server that offers no ranges at all: it has none.
      const bool ignores_ranges =
          end.refused_status == HTTP_OK && !end.serves_ranges && learned.proven == 0;
      const bool too_wide = end.refused_status == HTTP_PARTIAL_CONTENT;
      if (count == 1 || ignores_ranges || !(too_wide || refuses_several(end.refused_status))) {
        return refused_with(end.refused_status);
      }
      learned.refused(count);
      continue;
    }
    if (code != CURLE_OK) {
      return fail(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
    }
    if (!answer.finish()) return fail(answer.failure());
    if (!etag) etag = answer.etag();
    char* address = nullptr;
    curl_easy_getinfo(connection, CURLINFO_EFFECTIVE_URL, &address);
    if (address != nullptr) url = address;
    if (delivery.total() == delivered_before && count == 1) {
      return fail("the server left out bytes that were asked for");
    }
    const size_t complete = static_cast<size_t>(std::count_if(
        asked.begin(), asked.end(), [&](const ByteRange& r) { return delivery.covers(r); }));
    learned.answered(count, complete);
  }
  return {};
}

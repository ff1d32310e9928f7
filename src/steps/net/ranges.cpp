#include "steps/net/ranges.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <optional>
#include <string_view>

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

// The bytes asked for, each run delivered to the sink once and in order, wherever in the answers
// they come; the bytes between runs that were merged are dropped.
class Delivery {
 public:
  Delivery(std::span<const ByteRange> ranges, const RangeSink& sink)
      : ranges_(ranges), delivered_(ranges.size()), sink_(sink) {}

  // Hands the parts of `bytes`, which lie at `offset`, that runs asked for to the sink.
  bool deliver(uint64_t offset, std::span<const char> bytes) {
    const uint64_t end = offset + bytes.size();
    auto run = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                                [](uint64_t at, const ByteRange& r) { return at < r.offset; });
    if (run != ranges_.begin()) --run;
    for (; run != ranges_.end() && run->offset < end; ++run) {
      const uint64_t from = std::max(offset, run->offset);
      const uint64_t to = std::min(end, run->offset + run->size);
      if (from >= to) continue;
      uint64_t& delivered = delivered_[static_cast<size_t>(run - ranges_.begin())];
      if (from != run->offset + delivered) return false;  // bytes again, or out of order
      if (!sink_(from, bytes.subspan(from - offset, to - from))) return false;
      delivered += to - from;
    }
    return true;
  }

  // Whether every byte asked for has come.
  bool complete() const {
    for (size_t run = 0; run < ranges_.size(); ++run) {
      if (delivered_[run] != ranges_[run].size) return false;
    }
    return true;
  }

 private:
  std::span<const ByteRange> ranges_;
  std::vector<uint64_t> delivered_;
  const RangeSink& sink_;
};

std::optional<uint64_t> leading_number(std::string_view& text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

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

// One range request's answer as it arrives: judged on its first bytes, then read as one part or
// as the parts of a multipart/byteranges body.
class RangeAnswer {
 public:
  RangeAnswer(CURL* handle, std::span<const ByteRange> asked, uint64_t package_size,
              const std::optional<std::string>& etag, Delivery& delivery)
      : handle_(handle),
        first_(asked.front().offset),
        end_(asked.back().offset + asked.back().size),
        package_size_(package_size),
        etag_(etag),
        delivery_(delivery) {}

  static size_t receive(char* data, size_t size, size_t count, void* user) {
    auto& answer = *static_cast<RangeAnswer*>(user);
    const size_t bytes = size * count;
    try {
      if (!answer.started_ && !answer.judge()) return CURL_WRITEFUNC_ERROR;
      return answer.take({data, bytes}) ? bytes : CURL_WRITEFUNC_ERROR;
    } catch (const std::exception& error) {  // never thrown through libcurl
      answer.failure_ = error.what();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  // After the transfer: whether the answer was judged and read to its end.
  bool finish() {
    if (!started_ && !judge()) return false;
    if (boundary_.empty() ? left_ != 0 : state_ != State::Done) {
      return refuse("the answer ended before the bytes it announced");
    }
    return true;
  }

  const std::string& failure() const { return failure_; }
  const std::string& etag() const { return seen_etag_; }

 private:
  enum class State { Delimiter, Head, Body, Done };

  bool refuse(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  bool judge() {
    started_ = true;
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (status != HTTP_PARTIAL_CONTENT) {
      return refuse("the server answered a range request with status " + std::to_string(status));
    }
    seen_etag_ = answer_header(handle_, "ETag");
    if (etag_ && *etag_ != seen_etag_) return refuse("the package changed between two answers");
    boundary_ = multipart_boundary(answer_header(handle_, "Content-Type"));
    if (!boundary_.empty()) return true;
    return start_part(answer_header(handle_, "Content-Range"));
  }

  // A part's Content-Range: within what this request asked for, of the package the index names.
  bool start_part(const std::string& value) {
    const auto range = parse_content_range(value);
    if (!range) return refuse("an answer's Content-Range is not a byte range: " + value);
    if (range->total != package_size_) {
      return refuse("the package has " + std::to_string(range->total) + " bytes, its index says " +
                    std::to_string(package_size_));
    }
    if (range->first < first_ || range->last >= end_) {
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
      if (state_ == State::Done) return true;  // an epilogue is allowed and dropped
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
        if (at == std::string::npos || pending_.size() < after + 2) return true;
        const std::string_view follows = std::string_view(pending_).substr(after, 2);
        if (follows == DELIMITER_DASHES) {
          state_ = State::Done;
          pending_.clear();
          return true;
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
        if (end == std::string::npos) return true;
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

  CURL* handle_;
  const uint64_t first_;  // the first byte this request asked for
  const uint64_t end_;    // past the last
  const uint64_t package_size_;
  const std::optional<std::string>& etag_;  // the first answer's ETag, after the first answer
  Delivery& delivery_;
  bool started_ = false;
  std::string boundary_;  // empty: the answer is one part
  State state_ = State::Delimiter;
  std::string pending_;  // a delimiter or part head being read, at most MOST_PART_HEAD_BYTES
  uint64_t next_ = 0;    // the offset of the part's next byte
  uint64_t left_ = 0;    // the part's bytes still to come
  std::string failure_;
  std::string seen_etag_;
};

// "a-b" for a run.
std::string range_text(const ByteRange& range) {
  return std::to_string(range.offset) + "-" + std::to_string(range.offset + range.size - 1);
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
    value.remove_suffix(1);
  if (!value.starts_with(CONTENT_RANGE_UNIT)) return std::nullopt;
  value.remove_prefix(CONTENT_RANGE_UNIT.size());
  const auto first = leading_number(value);
  if (!first || !value.starts_with('-')) return std::nullopt;
  value.remove_prefix(1);
  const auto last = leading_number(value);
  if (!last || !value.starts_with('/')) return std::nullopt;
  value.remove_prefix(1);
  const auto total = leading_number(value);
  if (!total || !value.empty() || *first > *last) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::vector<ByteRange> merge_near(std::span<const ByteRange> ranges) {
  std::vector<ByteRange> merged;
  for (const ByteRange& range : ranges) {
    if (range.size == 0) continue;
    if (!merged.empty()) {
      ByteRange& last = merged.back();
      const uint64_t last_end = last.offset + last.size;
      if (range.offset <= last_end + MERGE_GAP_BYTES) {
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

StepOutcome<void> fetch_ranges(CURL* connection, std::string& url, const std::string& roots,
                               const TransferLimits& limits, uint64_t package_size,
                               std::span<const ByteRange> ranges, const RangeSink& sink) {
  const std::vector<ByteRange> merged = merge_near(ranges);
  for (const ByteRange& range : merged) {
    if (range.offset + range.size > package_size) return fail("a range lies past the package");
  }
  Delivery delivery(ranges, sink);
  std::optional<std::string> etag;
  size_t first = 0;
  for (const std::string& header : range_headers(merged)) {
    // The runs this header asks for: as many as it lists.
    const size_t count = static_cast<size_t>(std::count(header.begin(), header.end(), ',')) + 1;
    const std::span<const ByteRange> asked = std::span(merged).subspan(first, count);
    first += count;
    curl_easy_reset(connection);
    char error_buffer[CURL_ERROR_SIZE] = "";
    RangeAnswer answer(connection, asked, package_size, etag, delivery);
    CURLcode code = configure_request(connection, url, roots, limits, &RangeAnswer::receive,
                                      &answer, error_buffer);
    const std::string range = header.substr(RANGE_UNIT.size());
    if (code == CURLE_OK) code = curl_easy_setopt(connection, CURLOPT_RANGE, range.c_str());
    if (code == CURLE_OK) code = curl_easy_perform(connection);
    curl_easy_setopt(connection, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK || !answer.finish()) {
      if (!answer.failure().empty()) return fail(answer.failure());
      return fail(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
    }
    if (!etag) etag = answer.etag();
    char* address = nullptr;
    curl_easy_getinfo(connection, CURLINFO_EFFECTIVE_URL, &address);
    if (address != nullptr) url = address;
  }
  if (!delivery.complete()) return fail("the server left out bytes that were asked for");
  return {};
}

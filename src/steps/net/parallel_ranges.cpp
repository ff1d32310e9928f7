#include "steps/net/parallel_ranges.h"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "steps/net/transfer.h"

namespace {

// How long a wait for the sockets lasts at most before libcurl is driven again: a request it
// left waiting for a connection has no timer of its own to end the wait.
constexpr int POLL_MILLISECONDS = 100;

struct CurlMultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;

// What the requests of one fetch share: the runs, where their bytes go, and what the first answer
// said of the package.
struct Fetch {
  std::span<const ByteRange> ranges;
  const RangeSink& sink;
  uint64_t package_size = 0;
  size_t next = 0;                    // the first run not yet wholly handed to the sink
  std::optional<std::string> etag{};  // the first answer's
  std::string address{};              // where the first answer came from; empty: none yet
  long http_version = 0;              // CURL_HTTP_VERSION_* of the first answer; 0: none yet
};

// The CURL_HTTP_VERSION_* the host speaks: as the fetch's first answer came, else as `shape` says
// it last answered; 0 where neither tells.
long host_version(const ParallelShape& shape, long first_answer) {
  return first_answer != 0 ? first_answer : shape.server_version;
}

// Whether the requests go over HTTP/1.1 alone: asked so, or so the host is known to answer.
bool speaks_http1_only(const ParallelShape& shape, long first_answer) {
  const long version = host_version(shape, first_answer);
  return !shape.http2 || (version != 0 && version < CURL_HTTP_VERSION_2_0);
}

// One run's request on a handle of its own: its answer judged on its first bytes, then its bytes
// handed to the sink while its run is the next to be delivered, and held until then otherwise.
class RunRequest {
 public:
  RunRequest(Fetch& fetch, size_t run) : fetch_(fetch), run_(run), asked_(fetch.ranges[run]) {}
  ~RunRequest() { detach(); }
  RunRequest(const RunRequest&) = delete;
  RunRequest& operator=(const RunRequest&) = delete;

  // Sets the request up on a new handle and adds it to `multi`; libcurl's words where it can't.
  std::optional<std::string> start(CURLM* multi, const std::string& url, const std::string& roots,
                                   const TransferLimits& limits, const ParallelShape& shape) {
    handle_.reset(curl_easy_init());
    if (!handle_) return "libcurl could not start a transfer";
    CURL* handle = handle_.get();
    const std::string range =
        std::to_string(asked_.offset) + "-" + std::to_string(asked_.offset + asked_.size - 1);
    CURLcode code =
        configure_request(handle, url, roots, limits, &RunRequest::receive, this, error_buffer_);
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_RANGE, range.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    // Offered by ALPN, so that a server without HTTP/2 is asked in HTTP/1.1 on the same socket.
    // Until the host is known to speak HTTP/1.1 only, each request waits for a connection being
    // made to say whether it multiplexes, rather than opening one of its own; past that, waiting
    // would make the connections one after another, each request held until the last one made
    // is open.
    set(CURLOPT_HTTP_VERSION,
        static_cast<long>(shape.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PIPEWAIT, speaks_http1_only(shape, fetch_.http_version) ? 0L : 1L);
    if (shape.connections != nullptr) set(CURLOPT_SHARE, shape.connections);
    if (code != CURLE_OK) return words(code);
    const CURLMcode added = curl_multi_add_handle(multi, handle);
    if (added != CURLM_OK) return curl_multi_strerror(added);
    multi_ = multi;
    return std::nullopt;
  }

  // After the transfer ended with `code`: whether the answer was judged and brought all of the
  // run. Leaves the handle, keeping what is held.
  bool finish(CURLcode code, ParallelCost& cost) {
    long connections = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_NUM_CONNECTS, &connections);
    cost.connections += connections;
    const bool whole =
        code == CURLE_OK && (started_ || judge()) &&
        (received_ == asked_.size || refuse("the answer ended before the bytes it announced"));
    if (!whole && failure_.empty()) failure_ = words(code);
    detach();
    handle_.reset();
    done_ = true;
    return whole;
  }

  // Hands what is held to the sink, now that the run is the next to be delivered.
  bool hand_on_held() {
    const std::string held = std::move(held_);
    held_.clear();
    return held.empty() || hand_on(asked_.offset, held);
  }

  bool done() const { return done_; }
  const std::string& failure() const { return failure_; }

 private:
  static size_t receive(char* data, size_t size, size_t count, void* user) {
    auto& request = *static_cast<RunRequest*>(user);
    const size_t bytes = size * count;
    try {
      if (!request.started_ && !request.judge()) return CURL_WRITEFUNC_ERROR;
      return request.take({data, bytes}) ? bytes : CURL_WRITEFUNC_ERROR;
    } catch (const std::exception& error) {  // never thrown through libcurl
      request.failure_ = error.what();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  bool refuse(std::string why) {
    if (failure_.empty()) failure_ = std::move(why);
    return false;
  }

  std::string words(CURLcode code) const {
    return error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
  }

  // The answer's head: a 206 of exactly the run, of the package the index describes, with the
  // first answer's ETag.
  bool judge() {
    started_ = true;
    CURL* handle = handle_.get();
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != HTTP_PARTIAL_CONTENT) {
      return refuse("the server answered a range request with status " + std::to_string(status));
    }
    const std::string etag = answer_header(handle, "ETag");
    if (fetch_.etag && *fetch_.etag != etag) {
      return refuse("the package changed between two answers");
    }
    const std::string value = answer_header(handle, "Content-Range");
    const auto range = parse_content_range(value);
    if (!range) return refuse("an answer's Content-Range is not a byte range: " + value);
    if (range->total != fetch_.package_size) {
      return refuse("the package has " + std::to_string(range->total) + " bytes, its index says " +
                    std::to_string(fetch_.package_size));
    }
    const uint64_t end = asked_.offset + asked_.size;
    if (range->first < asked_.offset || range->last >= end) {
      return refuse("the server sent bytes that were not asked for");
    }
    if (range->first != asked_.offset || range->last + 1 != end) {
      return refuse("the server left out bytes that were asked for");
    }
    if (!fetch_.etag) fetch_.etag = etag;
    if (fetch_.http_version == 0)
      curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &fetch_.http_version);
    if (fetch_.address.empty()) {
      char* address = nullptr;
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &address);
      if (address != nullptr) fetch_.address = address;
    }
    return true;
  }

  bool take(std::span<const char> bytes) {
    if (bytes.size() > asked_.size - received_) {
      return refuse("the server sent more than the bytes it announced");
    }
    const uint64_t at = asked_.offset + received_;
    received_ += bytes.size();
    if (fetch_.next != run_) {
      held_.append(bytes.data(), bytes.size());
      return true;
    }
    return hand_on(at, bytes);
  }

  bool hand_on(uint64_t offset, std::span<const char> bytes) {
    return fetch_.sink(offset, bytes) ||
           refuse("the bytes of a range came twice, out of order, or were refused");
  }

  void detach() {
    if (multi_ != nullptr) curl_multi_remove_handle(multi_, handle_.get());
    multi_ = nullptr;
  }

  Fetch& fetch_;
  const size_t run_;
  const ByteRange asked_;
  CurlHandle handle_;
  CURLM* multi_ = nullptr;  // the multi the handle is in; none once it left
  char error_buffer_[CURL_ERROR_SIZE] = "";
  bool started_ = false;
  bool done_ = false;
  uint64_t received_ = 0;
  std::string held_;  // bytes that came while an earlier run was still being delivered
  std::string failure_;
};

// The runs' requests and the multi they go through; the requests go before the multi.
class ParallelFetch {
 public:
  ParallelFetch(const std::string& url, const std::string& roots, const TransferLimits& limits,
                const ParallelShape& shape, Fetch& fetch)
      : url_(url), roots_(roots), limits_(limits), shape_(shape), fetch_(fetch) {}

  StepOutcome<ParallelCost> run() {
    multi_.reset(curl_multi_init());
    if (!multi_) return fail("libcurl could not start a transfer");
    CURLM* multi = multi_.get();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, shape_.most_connections);
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                      static_cast<long>(shape_.most_in_flight));
    if (auto failure = start_more()) return fail(*failure);
    while (fetch_.next < fetch_.ranges.size()) {
      int running = 0;
      const CURLMcode performed = curl_multi_perform(multi, &running);
      if (performed != CURLM_OK) return fail(curl_multi_strerror(performed));
      if (auto failure = take_finished()) return fail(*failure);
      if (fetch_.next == fetch_.ranges.size()) break;
      // Before waiting: the slots the finished requests left are filled, so that the wait ends
      // as soon as the new requests can go out.
      if (auto failure = start_more()) return fail(*failure);
      const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, POLL_MILLISECONDS, nullptr);
      if (polled != CURLM_OK) return fail(curl_multi_strerror(polled));
    }
    cost_.http_version = fetch_.http_version;
    return cost_;
  }

 private:
  // The requests that may be in the multi at once: over HTTP/2 the streams, over HTTP/1.1 no
  // more than the connections (libcurl would queue the rest on whichever connection frees first,
  // one after another). Where neither the host's last answer nor a first one has said which, one
  // request goes first to tell.
  size_t most_active() const {
    if (speaks_http1_only(shape_, fetch_.http_version)) {
      return static_cast<size_t>(shape_.most_connections);
    }
    return host_version(shape_, fetch_.http_version) == 0 ? 1 : shape_.most_in_flight;
  }

  // Starts the runs after those started, while few enough are under way and the bytes of the
  // runs not yet delivered stay within what may be held; a run alone may be of any size.
  std::optional<std::string> start_more() {
    while (started_ < fetch_.ranges.size() && requests_.size() < shape_.most_in_flight &&
           active_ < most_active()) {
      const uint64_t size = fetch_.ranges[started_].size;
      if (!requests_.empty() && reserved_bytes_ + size > MOST_HELD_RUN_BYTES) break;
      auto request = std::make_unique<RunRequest>(fetch_, started_);
      const std::string& url = fetch_.address.empty() ? url_ : fetch_.address;
      if (auto failure = request->start(multi_.get(), url, roots_, limits_, shape_)) {
        return failure;
      }
      requests_.emplace(started_, std::move(request));
      reserved_bytes_ += size;
      ++active_;
      ++started_;
      ++cost_.requests;
      cost_.most_under_way = std::max(cost_.most_under_way, active_);
    }
    return std::nullopt;
  }

  // Judges each request that ended, and delivers the runs that are now next in order.
  std::optional<std::string> take_finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      RunRequest* request = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &request);
      --active_;
      if (!request->finish(message->data.result, cost_)) return request->failure();
    }
    return deliver_in_order();
  }

  // Hands the sink the runs completed after the last delivered, in order, and lets the next one
  // under way stream to it directly.
  std::optional<std::string> deliver_in_order() {
    for (;;) {
      const auto next = requests_.find(fetch_.next);
      if (next == requests_.end()) return std::nullopt;
      RunRequest& request = *next->second;
      if (!request.hand_on_held()) return request.failure();
      if (!request.done()) return std::nullopt;
      reserved_bytes_ -= fetch_.ranges[fetch_.next].size;
      requests_.erase(next);
      ++fetch_.next;
    }
  }

  const std::string& url_;
  const std::string& roots_;
  const TransferLimits& limits_;
  const ParallelShape& shape_;
  Fetch& fetch_;
  CurlMulti multi_;
  std::map<size_t, std::unique_ptr<RunRequest>> requests_;  // by run: started, not delivered
  size_t started_ = 0;
  size_t active_ = 0;            // requests in the multi
  uint64_t reserved_bytes_ = 0;  // of the runs started and not yet delivered
  ParallelCost cost_;
};

}  // namespace

StepOutcome<ConnectionShare> open_connection_share() {
  ConnectionShare share(curl_share_init());
  if (!share ||
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    return fail("libcurl could not share connections");
  }
  return share;
}

StepOutcome<ParallelCost> fetch_ranges_parallel(std::string& url, const std::string& roots,
                                                const TransferLimits& limits, uint64_t package_size,
                                                std::span<const ByteRange> ranges,
                                                const RangeSink& sink, const ParallelShape& shape) {
  for (const ByteRange& range : ranges) {
    if (range.size == 0 || range.offset + range.size > package_size) {
      return fail("a range lies past the package");
    }
  }
  Fetch fetch{.ranges = ranges, .sink = sink, .package_size = package_size};
  auto cost = ParallelFetch(url, roots, limits, shape, fetch).run();
  if (cost && !fetch.address.empty()) url = fetch.address;
  return cost;
}

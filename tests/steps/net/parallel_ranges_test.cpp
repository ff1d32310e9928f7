// Single-range requests sent side by side: through the reference nginx over HTTP/2 (streams of
// one connection) and over HTTP/1.1 (a few connections), and through Caddy's file server over
// HTTP/2, every run arriving byte for byte and in the order asked; and, through a scripted server,
// every answer refused that is not exactly the run it was asked for.
#include "steps/net/parallel_ranges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "steps/base/settings.h"
#include "steps/net/transfer.h"
#include "support/loopback_peers.h"
#include "support/pki.h"
#include "support/range_servers.h"
#include "support/reference_server.h"
#include "support/scratch.h"
#include "support/scripted_https.h"

using namespace testing_support;

namespace {

constexpr const char* TARGET = "/installer?mode=dk&op_system=linux";
constexpr size_t PACKAGE_BYTES = 2 * 1024 * 1024;
constexpr size_t SMALL_PACKAGE_BYTES = 100000;
// One long run first, so that the short ones after it arrive before it is done.
constexpr ByteRange LONG_RUN{0, 400000};
constexpr size_t SHORT_RUNS = 99;
constexpr uint64_t SHORT_RUNS_FROM = 500000;
constexpr uint64_t SHORT_RUN_SPACING = 15000;
constexpr auto LOG_LIMIT = std::chrono::seconds(5);
constexpr auto LOG_POLL = std::chrono::milliseconds(20);

std::string package_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>(at * 7 + at / 251);
  return bytes;
}

const std::string PACKAGE = package_bytes(PACKAGE_BYTES);
const std::string SMALL_PACKAGE = package_bytes(SMALL_PACKAGE_BYTES);

// A long run, then short runs of sizes from 1,000 to 5,000 bytes with gaps between them.
std::vector<ByteRange> hundred_runs() {
  std::vector<ByteRange> runs{LONG_RUN};
  for (size_t run = 1; run <= SHORT_RUNS; ++run) {
    runs.push_back({SHORT_RUNS_FROM + run * SHORT_RUN_SPACING, 1000 + (run * 379) % 4000});
  }
  return runs;
}

// What a sink was given, checked against the contract as it comes: each run's bytes in order,
// and the runs in the order asked.
class OrderedRuns {
 public:
  explicit OrderedRuns(std::vector<ByteRange> runs) : runs_(std::move(runs)), got_(runs_.size()) {}

  RangeSink sink() {
    return [this](uint64_t offset, std::span<const char> bytes) {
      while (run_ < runs_.size() && got_[run_].size() == runs_[run_].size) ++run_;
      const bool in_order = run_ < runs_.size() &&
                            offset == runs_[run_].offset + got_[run_].size() &&
                            bytes.size() <= runs_[run_].size - got_[run_].size();
      if (!in_order) {
        out_of_order_ = true;
        return false;
      }
      got_[run_].append(bytes.data(), bytes.size());
      return true;
    };
  }

  // Whether every run came whole, with the package's bytes, and nothing came out of order.
  bool all_arrived(const std::string& package) const {
    if (out_of_order_) return false;
    for (size_t run = 0; run < runs_.size(); ++run) {
      if (got_[run] != package.substr(runs_[run].offset, runs_[run].size)) return false;
    }
    return true;
  }

 private:
  std::vector<ByteRange> runs_;
  std::vector<std::string> got_;
  size_t run_ = 0;
  bool out_of_order_ = false;
};

class FetchRangesParallel : public testing::Test {
 protected:
  FetchRangesParallel() : pki_(make_test_pki(scratch_.path())) {}

  // Fetches the hundred runs from the reference nginx, started unless it runs; yields the cost
  // and what arrived.
  StepOutcome<ParallelCost> fetch_from_nginx(Http2 http2, OrderedRuns& arrived,
                                             const ParallelShape& shape = {}) {
    if (!nginx_) {
      nginx_ = std::make_unique<ReferenceServer>(pki_, scratch_.path() / "nginx", PACKAGE, http2);
    }
    std::string url = nginx_url();
    const std::vector<ByteRange> runs = hundred_runs();
    return fetch_ranges_parallel(url, read_file(pki_.ca_cert), TransferLimits{}, PACKAGE_BYTES,
                                 runs, arrived.sink(), shape);
  }

  // nginx's statuses, once it has logged `count` requests: it logs an answer after its last byte
  // has gone, which may be after the client has it.
  std::vector<std::string> logged_statuses(size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + LOG_LIMIT;
    std::vector<std::string> statuses = nginx_->statuses();
    while (statuses.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(LOG_POLL);
      statuses = nginx_->statuses();
    }
    return statuses;
  }

  std::string nginx_url() const {
    return "https://localhost:" + std::to_string(nginx_->port()) + TARGET;
  }

  ScratchFolder scratch_;
  TestPki pki_;
  std::unique_ptr<ReferenceServer> nginx_;
};

TEST_F(FetchRangesParallel, MultiplexesEveryRunOnOneHttp2Connection) {
  OrderedRuns arrived(hundred_runs());
  const auto cost = fetch_from_nginx(Http2::Offered, arrived);
  ASSERT_TRUE(cost) << cost.error().error;
  EXPECT_TRUE(arrived.all_arrived(PACKAGE));
  EXPECT_EQ(cost->http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(cost->connections, 1);
  EXPECT_EQ(cost->requests, SHORT_RUNS + 1);
  EXPECT_EQ(logged_statuses(SHORT_RUNS + 1), std::vector<std::string>(SHORT_RUNS + 1, "206"));
}

TEST_F(FetchRangesParallel, SpreadsRunsOverAFewHttp1Connections) {
  OrderedRuns arrived(hundred_runs());
  const auto cost = fetch_from_nginx(Http2::Off, arrived);
  ASSERT_TRUE(cost) << cost.error().error;
  EXPECT_TRUE(arrived.all_arrived(PACKAGE));
  EXPECT_EQ(cost->http_version, CURL_HTTP_VERSION_1_1);
  // Six go out at once. On loopback nginx may answer each before the next looks for a
  // connection, and one connection then serves them all; never more than six are opened.
  EXPECT_EQ(cost->most_under_way, static_cast<size_t>(MOST_HTTP1_CONNECTIONS));
  EXPECT_GE(cost->connections, 1);
  EXPECT_LE(cost->connections, MOST_HTTP1_CONNECTIONS);
  EXPECT_EQ(logged_statuses(SHORT_RUNS + 1), std::vector<std::string>(SHORT_RUNS + 1, "206"));
}

// A run's handle that shares its connections lends the one its first request made: no handshake.
TEST_F(FetchRangesParallel, ReusesTheConnectionOfTheRunsHandle) {
  nginx_ = std::make_unique<ReferenceServer>(pki_, scratch_.path() / "nginx", PACKAGE);
  auto share = open_connection_share();
  ASSERT_TRUE(share) << share.error().error;
  std::string url = nginx_url();
  auto connection = open_connection(url);
  ASSERT_TRUE(connection) << connection.error().error;
  ASSERT_EQ(curl_easy_setopt(connection->get(), CURLOPT_SHARE, share->get()), CURLE_OK);
  const ByteRange first[] = {LONG_RUN};
  const auto fetched =
      fetch_ranges(connection->get(), url, read_file(pki_.ca_cert), TransferLimits{}, PACKAGE_BYTES,
                   first, [](uint64_t, std::span<const char>) { return true; });
  ASSERT_TRUE(fetched) << fetched.error().error;

  ParallelShape shape{.connections = share->get()};
  curl_easy_getinfo(connection->get(), CURLINFO_HTTP_VERSION, &shape.server_version);
  OrderedRuns arrived(hundred_runs());
  const auto cost = fetch_from_nginx(Http2::Offered, arrived, shape);
  ASSERT_TRUE(cost) << cost.error().error;
  EXPECT_TRUE(arrived.all_arrived(PACKAGE));
  EXPECT_EQ(cost->http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(cost->connections, 0);
}

TEST_F(FetchRangesParallel, MultiplexesEveryRunOnOneHttp2ConnectionToCaddy) {
  const PackagedServer caddy(PackagedServer::Kind::Caddy, pki_, scratch_.path() / "caddy", PACKAGE);
  std::string url = "https://localhost:" + std::to_string(caddy.port()) + TARGET;
  OrderedRuns arrived(hundred_runs());
  const std::vector<ByteRange> runs = hundred_runs();
  const auto cost = fetch_ranges_parallel(url, read_file(pki_.ca_cert), TransferLimits{},
                                          PACKAGE_BYTES, runs, arrived.sink());
  ASSERT_TRUE(cost) << cost.error().error;
  EXPECT_TRUE(arrived.all_arrived(PACKAGE));
  EXPECT_EQ(cost->http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(cost->connections, 1);
  EXPECT_EQ(cost->requests, SHORT_RUNS + 1);
}

// The run "a-b" a scripted request asks for.
ByteRange asked_run(const std::string& head) {
  const std::string range = header_value(head, "Range");  // "bytes=a-b"
  const uint64_t first = std::stoull(range.substr(range.find('=') + 1));
  const uint64_t last = std::stoull(range.substr(range.find('-') + 1));
  return {first, last - first + 1};
}

std::string content_range(uint64_t first, uint64_t last, size_t total = SMALL_PACKAGE_BYTES) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(total);
}

// A 206 answer with `range` as its Content-Range, `extra` headers, and `body`.
ScriptedAnswer partial(const std::string& range, const std::string& body,
                       const std::string& extra = "") {
  return {"HTTP/1.1 206 Partial Content\r\nContent-Range: " + range + "\r\n" + extra +
              "Content-Length: " + std::to_string(body.size()) + "\r\n",
          body};
}

ScriptedAnswer exact(const ByteRange& run, const std::string& extra = "") {
  return partial(content_range(run.offset, run.offset + run.size - 1),
                 SMALL_PACKAGE.substr(run.offset, run.size), extra);
}

TEST_F(FetchRangesParallel, RefusesEveryAnswerButExactlyTheRunAsked) {
  const std::vector<ByteRange> runs{{100, 50}, {1000, 200}};
  struct Case {
    const char* what;
    std::function<ScriptedAnswer(const ByteRange&)> answer;
    std::string failure;
  };
  const Case cases[] = {
      {"the whole package",
       [](const ByteRange&) {
         return ScriptedAnswer{
             "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(SMALL_PACKAGE_BYTES) + "\r\n",
             SMALL_PACKAGE};
       },
       "the server answered a range request with status 200"},
      {"a range starting a byte later",
       [](const ByteRange& run) {
         return partial(content_range(run.offset + 1, run.offset + run.size),
                        SMALL_PACKAGE.substr(run.offset + 1, run.size));
       },
       "the server sent bytes that were not asked for"},
      {"a range a byte short",
       [](const ByteRange& run) {
         return partial(content_range(run.offset, run.offset + run.size - 2),
                        SMALL_PACKAGE.substr(run.offset, run.size - 1));
       },
       "the server left out bytes that were asked for"},
      {"another total",
       [](const ByteRange& run) {
         return partial(
             content_range(run.offset, run.offset + run.size - 1, SMALL_PACKAGE_BYTES + 1),
             SMALL_PACKAGE.substr(run.offset, run.size));
       },
       "the package has 100001 bytes, its index says 100000"},
      {"no Content-Range",
       [](const ByteRange& run) {
         return ScriptedAnswer{
             "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(run.size) + "\r\n",
             SMALL_PACKAGE.substr(run.offset, run.size)};
       },
       "an answer's Content-Range is not a byte range: "},
      {"another ETag for the second run",
       [](const ByteRange& run) {
         return exact(run, run.offset == 100 ? "ETag: \"one\"\r\n" : "ETag: \"two\"\r\n");
       },
       "the package changed between two answers"},
      {"more bytes than the range",
       [](const ByteRange& run) {
         return partial(content_range(run.offset, run.offset + run.size - 1),
                        SMALL_PACKAGE.substr(run.offset, run.size + 10));
       },
       "the server sent more than the bytes it announced"},
      {"an answer cut short",
       [](const ByteRange& run) {
         ScriptedAnswer answer = exact(run);
         answer.cut_after = run.size - 10;
         return answer;
       },
       "transfer closed with 10 bytes remaining to read"},
  };
  for (const Case& c : cases) {
    const ScriptedHttpsServer server(
        pki_, [&](const std::string& head) { return c.answer(asked_run(head)); });
    std::string url = server.base_url() + TARGET;
    OrderedRuns arrived(runs);
    const auto cost = fetch_ranges_parallel(url, read_file(pki_.ca_cert), TransferLimits{},
                                            SMALL_PACKAGE_BYTES, runs, arrived.sink());
    ASSERT_FALSE(cost) << c.what;
    EXPECT_EQ(cost.error().error, c.failure) << c.what;
  }
}

TEST_F(FetchRangesParallel, StopsWhenTheSinkRefuses) {
  const ScriptedHttpsServer server(pki_,
                                   [](const std::string& head) { return exact(asked_run(head)); });
  std::string url = server.base_url() + TARGET;
  const std::vector<ByteRange> runs{{100, 50}, {1000, 200}};
  const auto cost =
      fetch_ranges_parallel(url, read_file(pki_.ca_cert), TransferLimits{}, SMALL_PACKAGE_BYTES,
                            runs, [](uint64_t, std::span<const char>) { return false; });
  ASSERT_FALSE(cost);
  EXPECT_EQ(cost.error().error, "the bytes of a range came twice, out of order, or were refused");
}

}  // namespace

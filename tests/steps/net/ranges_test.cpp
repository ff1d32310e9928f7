// Range requests for runs of the package: which runs are merged and how many go in one request,
// and how each answer is read, through a scripted server whose answers are the test's, byte for
// byte: one part, multipart/byteranges in the forms servers send it, and every claim refused
// that lies beyond what was asked or the package's size.
#include "steps/net/ranges.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "steps/base/settings.h"
#include "steps/net/transfer.h"
#include "support/pki.h"
#include "support/range_answers.h"
#include "support/scratch.h"
#include "support/scripted_https.h"

using namespace testing_support;

namespace {

constexpr size_t PACKAGE_BYTES = 100000;
constexpr const char* TARGET = "/installer?mode=dk&op_system=linux";

std::string package_bytes() {
  std::string bytes(PACKAGE_BYTES, '\0');
  for (size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>(at * 7 + at / 251);
  return bytes;
}

const std::string PACKAGE = package_bytes();

std::string content_range(size_t first, size_t last, size_t total = PACKAGE_BYTES) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(total);
}

// A part of a multipart body: its delimiter, head and the package's bytes first to last.
std::string part(size_t first, size_t last, size_t total = PACKAGE_BYTES) {
  return "\r\n--frontier\r\nContent-Type: application/zip\r\nContent-Range: " +
         content_range(first, last, total) + "\r\n\r\n" + PACKAGE.substr(first, last - first + 1);
}

ScriptedAnswer multipart(const std::string& body,
                         const std::string& type = "multipart/byteranges; boundary=frontier") {
  return {"HTTP/1.1 206 Partial Content\r\nContent-Type: " + type +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
          body};
}

ScriptedAnswer single(size_t first, size_t last, size_t total = PACKAGE_BYTES) {
  const std::string body = PACKAGE.substr(first, last - first + 1);
  return {"HTTP/1.1 206 Partial Content\r\nContent-Range: " + content_range(first, last, total) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
          body};
}

// Fetches `ranges` from a server that answers with `answer`; yields the outcome and, by offset,
// what the sink was given.
class FetchRanges : public testing::Test {
 protected:
  FetchRanges() : pki_(make_test_pki(scratch_.path())) {}

  StepOutcome<void> fetch(const std::vector<ByteRange>& ranges, ScriptedAnswer answer) {
    return fetch_from([answer](const std::string&) { return answer; }, PACKAGE_BYTES, ranges);
  }

  // Fetches `ranges` of a package of `size` bytes from a server that answers as `script` says.
  StepOutcome<void> fetch_from(Script script, uint64_t size, const std::vector<ByteRange>& ranges) {
    server_ = std::make_unique<ScriptedHttpsServer>(pki_, std::move(script));
    std::string url = server_->base_url() + TARGET;
    const auto connection = open_connection(url);
    received_.clear();
    return fetch_ranges(connection->get(), url, read_file(pki_.ca_cert), TransferLimits{}, size,
                        ranges, [this](uint64_t offset, std::span<const char> bytes) {
                          received_[offset].append(bytes.data(), bytes.size());
                          return true;
                        });
  }

  // What the sink got for each run, its bytes joined.
  std::map<uint64_t, std::string> joined() const {
    std::map<uint64_t, std::string> runs;
    uint64_t start = 0;
    uint64_t end = 0;
    for (const auto& [offset, bytes] : received_) {
      if (offset != end || runs.empty()) start = offset;
      runs[start] += bytes;
      end = offset + bytes.size();
    }
    return runs;
  }

  ScratchFolder scratch_;
  TestPki pki_;
  std::unique_ptr<ScriptedHttpsServer> server_;
  std::map<uint64_t, std::string> received_;
};

}  // namespace

TEST(MergeNear, MergesRunsCloserThanTheGapAndDropsEmptyOnes) {
  const uint64_t gap = MERGE_GAP_BYTES;
  EXPECT_EQ(merge_near(std::vector<ByteRange>{{0, 10}, {10 + gap, 5}, {16 + 2 * gap, 4}, {0, 0}}),
            (std::vector<ByteRange>{{0, 15 + gap}, {16 + 2 * gap, 4}}));
  EXPECT_EQ(merge_near(std::vector<ByteRange>{{100, 0}, {200, 1}}),
            (std::vector<ByteRange>{{200, 1}}));
}

TEST(RangeHeaders, PutsAsManyRunsInARequestAsItsHeaderHolds) {
  std::vector<ByteRange> many;
  for (uint64_t run = 0; run < 1000; ++run) many.push_back({run * 100000, 10});
  const std::vector<std::string> headers = range_headers(many);
  ASSERT_GT(headers.size(), 1U);
  size_t runs = 0;
  for (const std::string& header : headers) {
    EXPECT_LE(header.size(), MOST_RANGE_HEADER_BYTES);
    EXPECT_TRUE(header.starts_with("bytes=")) << header;
    runs += static_cast<size_t>(std::count(header.begin(), header.end(), ',')) + 1;
  }
  EXPECT_EQ(runs, many.size());
  EXPECT_EQ(range_headers(std::vector<ByteRange>{{5, 1}, {300, 20}}),
            std::vector<std::string>{"bytes=5-5,300-319"});
}

// Every form of answer that carries the runs asked for: each run's bytes reach the sink once.
TEST_F(FetchRanges, TakesTheRunsInEveryFormServersSendThem) {
  const std::vector<ByteRange> two = {{1000, 100}, {50000, 30}};
  struct Case {
    std::string what;
    std::vector<ByteRange> ranges;
    ScriptedAnswer answer;
  };
  const std::vector<Case> cases = {
      {"one run, one part", {{1000, 100}}, single(1000, 1099)},
      {"two parts", two, multipart(part(1000, 1099) + part(50000, 50029) + "\r\n--frontier--\r\n")},
      {"a preamble, an epilogue and a quoted boundary", two,
       multipart(
           "a preamble" + part(1000, 1099) + part(50000, 50029) + "\r\n--frontier--\r\nan epilogue",
           "multipart/byteranges; boundary=\"frontier\"")},
      {"the runs in one part with what lies between", two, single(1000, 50029)},
      {"a part split in two", two,
       multipart(part(1000, 1049) + part(1050, 1099) + part(50000, 50029) +
                 "\r\n--frontier--\r\n")},
  };
  for (const Case& c : cases) {
    const auto outcome = fetch(c.ranges, c.answer);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().error;
    std::map<uint64_t, std::string> expected;
    for (const ByteRange& range : c.ranges) {
      expected[range.offset] = PACKAGE.substr(range.offset, range.size);
    }
    EXPECT_EQ(joined(), expected) << c.what;
    EXPECT_EQ(header_value(server_->heads().at(0), "Range"),
              c.ranges.size() == 1 ? "bytes=1000-1099" : "bytes=1000-1099,50000-50029")
        << c.what;
  }
}

// Whatever departs from what was asked, from the package's size or from the form is refused,
// saying why; so are bytes that never come.
TEST_F(FetchRanges, RefusesWhatWasNotAskedForOrDepartsFromTheForm) {
  const std::vector<ByteRange> two = {{1000, 100}, {50000, 30}};
  const std::string end = "\r\n--frontier--\r\n";
  struct Case {
    std::string what;
    ScriptedAnswer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the whole package",
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(PACKAGE_BYTES) + "\r\n", PACKAGE},
       "the server answered a range request with status 200"},
      {"another package's size", multipart(part(1000, 1099, 99999) + part(50000, 50029) + end),
       "the package has 99999 bytes, its index says 100000"},
      {"bytes before the first asked", multipart(part(900, 1099) + part(50000, 50029) + end),
       "the server sent bytes that were not asked for"},
      // Asking again for the run left out costs a round trip, more than this small package.
      {"a run left out", multipart(part(1000, 1099) + end),
       "asking for the rest by ranges would cost more than the whole package"},
      {"a run twice", multipart(part(1000, 1099) + part(1000, 1099) + part(50000, 50029) + end),
       "the bytes of a range came twice, out of order, or were refused"},
      {"no closing delimiter", multipart(part(1000, 1099) + part(50000, 50029)),
       "the answer ended before the bytes it announced"},
      {"a part head without end",
       multipart(part(1000, 1099) + "\r\n--frontier\r\nX-Padding: " + std::string(2000, 'x')),
       "a part's head is longer than 1024 bytes"},
      {"no Content-Range in a part",
       multipart("\r\n--frontier\r\nContent-Type: application/zip\r\n\r\nabc" + end),
       "an answer's Content-Range is not a byte range: "},
      {"a Content-Range that is no range",
       multipart("\r\n--frontier\r\nContent-Range: bytes "
                 "5-2/100000\r\n\r\n" +
                 end),
       "an answer's Content-Range is not a byte range:  bytes 5-2/100000"},
  };
  for (const Case& c : cases) {
    const auto outcome = fetch(two, c.answer);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().error, c.error) << c.what;
  }
}

namespace {

constexpr size_t LARGE_PACKAGE_BYTES = 4 * 1024 * 1024;

std::string large_package() {
  std::string bytes(LARGE_PACKAGE_BYTES, '\0');
  for (size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>(at * 13 + at / 509);
  return bytes;
}

const std::string LARGE_PACKAGE = large_package();

// `count` runs of `size` bytes, `apart` bytes from one start to the next.
std::vector<ByteRange> spaced_runs(size_t count, uint64_t apart, uint64_t size = 100) {
  std::vector<ByteRange> runs;
  for (size_t run = 0; run < count; ++run) runs.push_back({1000 + run * apart, size});
  return runs;
}

// A first request of `first` runs, then `singles` requests of one.
std::vector<size_t> then_singles(size_t first, size_t singles) {
  std::vector<size_t> counts(singles + 1, 1);
  counts[0] = first;
  return counts;
}

// How many runs each request of `heads` asked for.
std::vector<size_t> ranges_a_request(const std::vector<std::string>& heads) {
  std::vector<size_t> counts;
  for (const std::string& head : heads) counts.push_back(asked_ranges(head).size());
  return counts;
}

}  // namespace

// A server that does not serve several ranges in one request, in each way hosts do it: the rest
// is asked for with fewer ranges a request, down to one, near runs then merged by what a request
// costs, and every run's bytes reach the sink once. What was learned holds for the rest.
TEST_F(FetchRanges, AsksAgainWithFewerRangesWhereSeveralAreNotServed) {
  using Form = SeveralRanges::Form;
  const std::vector<ByteRange> runs = spaced_runs(12, 300000);  // more than a round trip apart
  struct Case {
    std::string what;
    SeveralRanges several;
    std::vector<size_t> counts;  // runs asked, request by request
  };
  const std::vector<Case> cases = {
      // Refused: every run again, alone.
      {"the whole file", {Form::Refused, 200}, then_singles(10, 12)},
      {"400", {Form::Refused, 400}, then_singles(10, 12)},
      {"416", {Form::Refused, 416}, then_singles(10, 12)},
      {"501", {Form::Refused, 501}, then_singles(10, 12)},
      // The first run taken; the parts after a part left out come again, in order.
      {"the first range only", {Form::FirstOnly}, then_singles(10, 11)},
      {"a part left out", {Form::LeaveOut, 0, 1}, then_singles(10, 11)},
      {"the first 3 parts", {Form::FirstParts, 0, 0, 3}, {10, 3, 3, 3}},
      {"every part", {Form::Multipart}, {10, 2}},
  };
  for (const Case& c : cases) {
    const auto outcome = fetch_from(
        [several = c.several](const std::string& head) {
          return ranged_answer(head, LARGE_PACKAGE, several);
        },
        LARGE_PACKAGE_BYTES, runs);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().error;
    std::map<uint64_t, std::string> expected;
    for (const ByteRange& run : runs) expected[run.offset] = LARGE_PACKAGE.substr(run.offset, 100);
    EXPECT_EQ(joined(), expected) << c.what;
    EXPECT_EQ(ranges_a_request(server_->heads()), c.counts) << c.what;
  }
}

// Runs nearer than a round trip's bytes shared by the requests under way at once are one
// request where each run costs a request of its own (over HTTP/1.1, six side by side: some
// 41,700 bytes); where a server answers three parts, a third of a round trip's bytes.
TEST_F(FetchRanges, MergesRunsByWhatARequestCosts) {
  using Form = SeveralRanges::Form;
  const std::vector<ByteRange> runs = spaced_runs(12, 30000);
  for (const SeveralRanges& several :
       {SeveralRanges{Form::Refused, 416}, SeveralRanges{Form::FirstParts, 0, 0, 3}}) {
    ASSERT_TRUE(fetch_from(
        [several](const std::string& head) { return ranged_answer(head, LARGE_PACKAGE, several); },
        LARGE_PACKAGE_BYTES, runs));
    const std::vector<std::string> heads = server_->heads();
    ASSERT_EQ(heads.size(), 2U);
    const auto second = asked_ranges(heads[1]);
    if (several.form == Form::Refused) {
      EXPECT_EQ(second, (std::vector<std::pair<size_t, size_t>>{{1000, 1000 + 11 * 30000 + 99}}));
    } else {
      EXPECT_EQ(second.size(), 1U);  // 9 runs, each less than 250,000 / 3 bytes apart
    }
  }
}

// A server that answers several ranges up to a limit (Apache's MaxRanges, an object store's 50)
// and refuses more: the runs a request are halved until an answer comes, never below what was
// answered in full before, and kept there.
TEST_F(FetchRanges, HalvesTheRangesARequestDownToWhatTheServerAnswers) {
  const std::vector<ByteRange> runs = spaced_runs(60, 50000);
  const auto outcome = fetch_from(
      [](const std::string& head) {
        const SeveralRanges several{asked_ranges(head).size() > 20 ? SeveralRanges::Form::Refused
                                                                   : SeveralRanges::Form::Multipart,
                                    200};
        return ranged_answer(head, LARGE_PACKAGE, several);
      },
      LARGE_PACKAGE_BYTES, runs);
  ASSERT_TRUE(outcome) << outcome.error().error;
  EXPECT_EQ(joined().size(), runs.size());
  EXPECT_EQ(ranges_a_request(server_->heads()),
            (std::vector<size_t>{10, 50, 25, 12, 12, 12, 12, 2}));
}

// A host that serves no ranges at all (a 200 without Accept-Ranges: bytes) costs one request:
// the update then takes the whole package.
TEST_F(FetchRanges, GivesUpAfterOneRequestWhereNoRangeIsServed) {
  for (const size_t runs : {1, 12}) {
    const auto outcome =
        fetch_from([](const std::string&) { return ranged_answer("", LARGE_PACKAGE); },
                   LARGE_PACKAGE_BYTES, spaced_runs(runs, 300000));
    ASSERT_FALSE(outcome) << runs;
    EXPECT_EQ(outcome.error().error, "the server answered a range request with status 200");
    EXPECT_EQ(server_->heads().size(), 1U) << runs;
  }
}

// An answer that goes on past what its request could bring is cut as it passes its bound: junk
// after the closing delimiter, and parts that repeat the bytes between two merged runs.
TEST_F(FetchRanges, CutsAnAnswerPastWhatItsRequestCouldBring) {
  const std::string end = "\r\n--frontier--\r\n";
  std::string repeated;
  for (int again = 0; again < 1000; ++again) repeated += part(1100, 1499);
  struct Case {
    std::string what;
    std::vector<ByteRange> ranges;
    ScriptedAnswer answer;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"junk after the closing delimiter",
       {{1000, 100}, {50000, 30}},
       multipart(part(1000, 1099) + part(50000, 50029) + end + std::string(5000000, 'j')),
       "the answer goes on past its closing delimiter"},
      {"the bytes between merged runs again and again",
       {{1000, 100}, {1500, 100}},
       multipart(part(1000, 1099) + repeated + part(1500, 1599) + end),
       "the answer passed the " +
           std::to_string(600 + MOST_UNASKED_BYTES + MOST_EPILOGUE_BYTES +
                          2 * MOST_PART_HEAD_BYTES) +
           " bytes its request could bring"},
  };
  for (const Case& c : cases) {
    const auto outcome = fetch(c.ranges, c.answer);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().error, c.error) << c.what;
  }
}

// Runs too many for one Range header go in several requests: when the package's ETag changes
// between two answers, the bytes may come from two packages, and the fetch is refused.
TEST_F(FetchRanges, RefusesAnswersWhoseETagChangesBetweenRequests) {
  // The runs lie in the first 2 MB of a package large enough for the requests they take to cost
  // less than the whole of it.
  constexpr uint64_t LARGE_PACKAGE_BYTES = 40'000'000;
  constexpr uint64_t RUNS_END = 2'000'000;
  constexpr uint64_t RUN_SPACING = 4000;  // more than MERGE_GAP_BYTES: no two runs merged
  std::vector<ByteRange> runs;
  for (uint64_t offset = 0; offset + RUN_SPACING < RUNS_END; offset += RUN_SPACING) {
    runs.push_back({offset, 1});
  }
  ASSERT_GT(range_headers(merge_near(runs)).size(), 1U);
  const auto byte_at = [](uint64_t offset) { return static_cast<char>(offset * 13 + 1); };
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "the ETag changes" : "one ETag");
    size_t answered = 0;
    // Each answer one part, from the first byte asked to the last, with the package's ETag.
    server_ = std::make_unique<ScriptedHttpsServer>(pki_, [&](const std::string& head) {
      const std::string range = header_value(head, "Range");
      const uint64_t first = std::stoull(range.substr(range.find('=') + 1));
      const uint64_t last = std::stoull(range.substr(range.rfind('-') + 1));
      std::string body;
      for (uint64_t at = first; at <= last; ++at) body += byte_at(at);
      const std::string etag = changed ? "\"v" + std::to_string(answered++) + "\"" : "\"v\"";
      return ScriptedAnswer{"HTTP/1.1 206 Partial Content\r\nETag: " + etag +
                                "\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                                std::to_string(last) + "/" + std::to_string(LARGE_PACKAGE_BYTES) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                            body};
    });
    std::string url = server_->base_url() + TARGET;
    const auto connection = open_connection(url);
    size_t wrong = 0;
    const auto outcome =
        fetch_ranges(connection->get(), url, read_file(pki_.ca_cert), TransferLimits{},
                     LARGE_PACKAGE_BYTES, runs, [&](uint64_t offset, std::span<const char> bytes) {
                       for (size_t at = 0; at < bytes.size(); ++at) {
                         wrong += bytes[at] != byte_at(offset + at);
                       }
                       return true;
                     });
    EXPECT_EQ(wrong, 0U);
    if (changed) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().error, "the package changed between two answers");
    } else {
      EXPECT_TRUE(outcome) << outcome.error().error;
    }
  }
}

// A server that answers a range with its first bytes alone: the rest goes one range a request,
// each answer checked for exactly its run, and the short answer ends the fetch.
TEST_F(FetchRanges, GivesUpOnAServerThatSendsEachRangeShort) {
  constexpr size_t SENT_A_REQUEST = 1000;
  const auto outcome = fetch_from(
      [](const std::string& head) {
        const auto runs = asked_ranges(head);
        const size_t first = runs.front().first;
        const size_t last = std::min(runs.front().second, first + SENT_A_REQUEST - 1);
        const std::string body = LARGE_PACKAGE.substr(first, last - first + 1);
        return ScriptedAnswer{"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                  std::to_string(first) + "-" + std::to_string(last) + "/" +
                                  std::to_string(LARGE_PACKAGE_BYTES) +
                                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                              body};
      },
      LARGE_PACKAGE_BYTES, {{0, 1000000}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error, "the server left out bytes that were asked for");
  EXPECT_EQ(server_->heads().size(), 2U);
}

#include "steps/net/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/pki.h"
#include "support/scratch.h"

using namespace testing_support;

namespace {

constexpr size_t BODY_BYTES = 5000;
constexpr size_t CHUNK_BYTES = 1000;

// What a sink was told, in order: "restart <announced>", "arrived <bytes>", "finished".
class RecordingSink : public TransferSink {
 public:
  void restart(std::optional<size_t> announced, size_t) override {
    calls.push_back("restart " + (announced ? std::to_string(*announced) : "-"));
    bytes.clear();
  }
  void arrived(const PackageBody&, std::span<const char> run) override {
    bytes.append(run.data(), run.size());
  }
  void finished() override { calls.push_back("finished"); }

  std::vector<std::string> calls;
  std::string bytes;
};

// A server with BODY_BYTES at /sized (its length announced) and at /unsized (chunked).
class FetchInto : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.server().Get("/sized", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(BODY_BYTES, 'x'), "application/zip");
    });
    server_.server().Get("/unsized", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/zip", [](size_t offset, httplib::DataSink& sink) {
            if (offset >= BODY_BYTES) {
              sink.done();
            } else {
              sink.write(std::string(CHUNK_BYTES, 'x').data(), CHUNK_BYTES);
            }
            return true;
          });
    });
    server_.start();
  }

  StepOutcome<long> fetch(const std::string& path, Transfer& transfer, size_t max_body_bytes) {
    auto connection = open_connection(server_.base_url() + path);
    if (!connection) return std::unexpected(connection.error());
    TransferLimits limits;
    limits.max_body_bytes = max_body_bytes;
    return fetch_into(connection->get(), server_.base_url() + path, read_file(pki_.ca_cert), limits,
                      transfer);
  }

  ScratchFolder scratch_;
  TestPki pki_ = make_test_pki(scratch_.path());
  HttpsServer server_{pki_};
};

// The sink sees the answer start, every byte kept in order, and its end; a body cut at what is
// kept ends there as a whole answer, and its bytes after the cut never reach the sink.
TEST_F(FetchInto, HandsTheSinkTheBytesItKeeps) {
  struct Case {
    std::string path;
    size_t most_kept;
    std::string restart;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"/sized", SIZE_MAX, "restart 5000", BODY_BYTES},
      {"/unsized", SIZE_MAX, "restart -", BODY_BYTES},
      {"/sized", 1234, "restart -", 1234},
      {"/unsized", 1234, "restart -", 1234},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    Transfer transfer;
    transfer.sink = &sink;
    transfer.fetched.most_kept = c.most_kept;
    const auto status = fetch(c.path, transfer, 0);
    ASSERT_TRUE(status) << c.path << ": " << status.error().error;
    EXPECT_EQ(*status, HTTP_OK) << c.path;
    EXPECT_EQ(sink.calls, (std::vector<std::string>{c.restart, "finished"})) << c.path;
    EXPECT_EQ(sink.bytes, std::string(c.kept, 'x')) << c.path;
    EXPECT_EQ(transfer.body.joined(), sink.bytes) << c.path;
  }
}

// A body over the limit is refused in words that name what was fetched.
TEST_F(FetchInto, NamesWhatItFetchesWhenTheBodyIsTooLarge) {
  for (const std::string path : {"/sized", "/unsized"}) {
    Transfer transfer;
    transfer.fetched.name = "signature";
    const auto status = fetch(path, transfer, 4096);
    ASSERT_FALSE(status) << path;
    EXPECT_EQ(status.error().error, "can't download " + server_.base_url() + path +
                                        ": the signature of 5000 bytes would not fit in memory "
                                        "(limit 4096 bytes)");
  }
}

}  // namespace

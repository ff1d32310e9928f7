// The download step when the package's transfer ends early: it asks for the rest (or the whole
// again) while each attempt gets further, and installs exactly one package whole or fails as a
// broken transfer always has. The servers are scripted byte for byte, so that each answer, range
// and cut is the test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "package_site.h"
#include "steps/base/settings.h"
#include "steps/download.h"
#include "support/child_process.h"
#include "support/loopback_peers.h"
#include "support/minisign.h"
#include "support/reference_server.h"
#include "support/scripted_https.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr size_t PROGRAM_BYTES = 120000;  // incompressible, so that the package is as large
constexpr auto SHORT_WAIT = std::chrono::milliseconds(10);
constexpr const char* ETAG_A = "\"a-1\"";
constexpr const char* ETAG_B = "\"b-2\"";
constexpr const char* LAST_MODIFIED = "Tue, 02 Jan 2024 03:04:05 GMT";
constexpr size_t WHOLE = std::string::npos;
constexpr auto DRIVER_RUN_LIMIT = std::chrono::seconds(30);
constexpr size_t CHUNK_BYTES = 4096;
constexpr size_t SIGNATURE_CUT = 100;  // where the signature's first transfer drops
// Pauses far enough apart that waiting the first every time falls short of the later ones.
constexpr std::array<std::chrono::milliseconds, 4> RISING_WAITS = {
    std::chrono::milliseconds(20), std::chrono::milliseconds(250), std::chrono::milliseconds(400),
    std::chrono::milliseconds(550)};

// The package laid out as Tavena's, with a program of incompressible bytes made from `seed`.
std::vector<Member> members(unsigned seed) {
  std::mt19937 bytes(seed);
  std::string program(PROGRAM_BYTES, '\0');
  for (char& byte : program) byte = static_cast<char>(bytes());
  std::vector<Member> package = package_members();
  package[0].contents = program;
  return package;
}

std::string validator_header(const std::string& validator) {
  if (validator.empty()) return "";
  return (validator.starts_with('"') ? "ETag: " : "Last-Modified: ") + validator + "\r\n";
}

// 200 with the whole of `zip`, dropped after `cut` bytes.
ScriptedAnswer whole(const std::string& zip, const std::string& validator, size_t cut = WHOLE) {
  return {"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: " +
              std::to_string(zip.size()) + "\r\n" + validator_header(validator),
          zip, cut};
}

// 206 with `zip` from `from` on, dropped after `cut` bytes of it.
ScriptedAnswer rest(const std::string& zip, size_t from, const std::string& validator,
                    size_t cut = WHOLE) {
  return {"HTTP/1.1 206 Partial Content\r\nContent-Type: application/zip\r\nContent-Length: " +
              std::to_string(zip.size() - from) + "\r\nContent-Range: bytes " +
              std::to_string(from) + "-" + std::to_string(zip.size() - 1) + "/" +
              std::to_string(zip.size()) + "\r\n" + validator_header(validator),
          zip.substr(from), cut};
}

// 200 with the whole of `zip` in chunks, its length never announced, dropped after `cut` bytes of
// the chunked body.
ScriptedAnswer unannounced(const std::string& zip, const std::string& validator,
                           size_t cut = WHOLE) {
  std::ostringstream chunked;
  for (size_t from = 0; from < zip.size(); from += CHUNK_BYTES) {
    const std::string chunk = zip.substr(from, CHUNK_BYTES);
    chunked << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
  }
  chunked << "0\r\n\r\n";
  return {"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nTransfer-Encoding: chunked\r\n" +
              validator_header(validator),
          chunked.str(), cut};
}

ScriptedAnswer bodiless(int status) {
  return {"HTTP/1.1 " + std::to_string(status) + " Sorry\r\nContent-Length: 0\r\n", "", WHOLE};
}

// The offset a "Range: bytes=<n>-" asks from, or none.
std::optional<size_t> range_from(const std::string& head) {
  const std::string range = header_value(head, "Range");
  if (!range.starts_with("bytes=")) return std::nullopt;
  return std::stoul(range.substr(6));
}

// How a server with range support answers `head` for `zip`: its rest when the range's If-Range
// names `validator`, else the whole; dropped once the body's absolute byte `cut` is reached.
ScriptedAnswer ranged(const std::string& head, const std::string& zip, const std::string& validator,
                      size_t cut = WHOLE) {
  const auto from = range_from(head);
  if (from && header_value(head, "If-Range") == validator) {
    return rest(zip, *from, validator, cut == WHOLE ? WHOLE : cut - *from);
  }
  return whole(zip, validator, cut);
}

// What a request asked for: its request line's target, its Range and its If-Range.
std::string asked(const std::string& head) {
  const size_t target = head.find(' ') + 1;
  std::string summary = head.substr(target, head.find(' ', target) - target);
  const std::string range = header_value(head, "Range");
  if (!range.empty())
    summary += " Range: " + range + " If-Range: " + header_value(head, "If-Range");
  return summary;
}

std::string retry_line(size_t from, size_t total, size_t attempt,
                       const std::string& fetched = "package") {
  return "resuming the " + fetched + " download at " + std::to_string(from) + " of " +
         std::to_string(total) + " bytes (attempt " + std::to_string(attempt) + " of 5)\n";
}

// A home of its own and a scripted server that URL_CURRENT points at, with short retry waits.
class DownloadResume : public testing::Test {
 protected:
  using Answers = std::function<ScriptedAnswer(const std::string& head, size_t index)>;

  DownloadResume()
      : pki_(make_test_pki(scratch_.path())),
        zip_a_(make_zip(members(1))),
        zip_b_(make_zip(members(2))) {}

  // Serves each request as `answers` says for the request head and its index (from 0).
  void serve(Answers answers) {
    index_ = 0;
    server_ = std::make_unique<ScriptedHttpsServer>(
        pki_, [this, answers](const std::string& head) { return answers(head, index_++); });
    download_from(server_->base_url());
  }

  // Points the run-wide values at `base_url`, a server with this test's certificate.
  void download_from(const std::string& base_url) {
    URL_CURRENT = base_url;
    CA_CURRENT = read_file(pki_.ca_cert);
    PATH_CURRENT.clear();
    KEY_CURRENT.clear();
    LIMITS_CURRENT = TransferLimits{};
    LIMITS_CURRENT.retry_waits.fill(SHORT_WAIT);
  }

  // Runs the download step; its standard error goes to `errors`.
  StepOutcome<std::string> download(std::string* lines, std::string* errors) {
    return run_download(lines, errors);
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> summaries;
    for (const std::string& head : server_->heads()) summaries.push_back(asked(head));
    return summaries;
  }

  // Whether the installation holds exactly the package made from `seed`, byte for byte.
  void expect_installed(unsigned seed, const std::string& what) {
    const fs::path folder = installation_folder(home_.path());
    const std::vector<Member> package = members(seed);
    EXPECT_EQ(tree(folder), (std::vector<std::string>{"plugins/", "tavena-linux_x64", "tavena.svg",
                                                      "uninstaller", "updater"}))
        << what;
    EXPECT_TRUE(read_file(folder / "tavena-linux_x64") == package[0].contents) << what;
    EXPECT_EQ(read_file(folder / "tavena.svg"), package[1].contents) << what;
    EXPECT_EQ(read_file(folder / "updater"), package[3].contents) << what;
  }

  size_t at(double share) const { return static_cast<size_t>(zip_a_.size() * share); }

  std::string address() const { return server_->base_url() + REQUEST_TARGET; }

  ScratchHome home_;
  ScratchFolder scratch_;
  TestPki pki_;
  const std::string zip_a_;
  const std::string zip_b_;
  std::atomic<size_t> index_{0};
  std::unique_ptr<ScriptedHttpsServer> server_;  // last: stopped first
};

}  // namespace

// Dropped at 30 % and at 70 %, however the connection ends and whichever validator the server
// gives: two requests for the rest, and the package installed whole.
TEST_F(DownloadResume, AsksForTheRestAfterEachDrop) {
  struct Case {
    std::string what;
    std::string validator;  // what If-Range must name
    bool reset;
    std::string other_headers = "";
  };
  const std::vector<Case> cases = {
      {"closed, ETag", ETAG_A, false},
      {"reset, ETag", ETAG_A, true},
      {"closed, Last-Modified", LAST_MODIFIED, false},
      {"closed, a weak ETag beside Last-Modified", LAST_MODIFIED, false, "ETag: W/\"w-1\"\r\n"},
  };
  for (const Case& c : cases) {
    const std::vector<size_t> cuts = {at(0.3), at(0.7)};
    serve([&](const std::string& head, size_t index) {
      ScriptedAnswer answer =
          ranged(head, zip_a_, c.validator, index < cuts.size() ? cuts[index] : WHOLE);
      answer.head += c.other_headers;
      answer.reset = c.reset;
      // A reset drops what the client has not read yet: give it the time to read what was sent.
      if (c.reset) answer.hold = std::chrono::milliseconds(200);
      return answer;
    });
    std::string lines;
    std::string errors;
    auto outcome = download(&lines, &errors);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().error;
    EXPECT_EQ(lines, success_lines(installation_folder(home_.path()))) << c.what;
    expect_installed(1, c.what);
    EXPECT_EQ(requests(), (std::vector<std::string>{
                              REQUEST_TARGET,
                              REQUEST_TARGET + (" Range: bytes=" + std::to_string(at(0.3)) +
                                                "- If-Range: " + c.validator),
                              REQUEST_TARGET + (" Range: bytes=" + std::to_string(at(0.7)) +
                                                "- If-Range: " + c.validator)}))
        << c.what;
    EXPECT_EQ(errors, retry_line(at(0.3), zip_a_.size(), 2) + retry_line(at(0.7), zip_a_.size(), 3))
        << c.what;
    fs::remove_all(home_.path() / "Marlun");
  }
}

// A stall past the stall limit ends the attempt as a dropped connection does.
TEST_F(DownloadResume, AsksForTheRestAfterAStall) {
  serve([&](const std::string& head, size_t index) {
    ScriptedAnswer answer = ranged(head, zip_a_, ETAG_A, index == 0 ? at(0.5) : WHOLE);
    answer.hold = std::chrono::seconds(3);
    return answer;
  });
  LIMITS_CURRENT.stall_timeout = std::chrono::seconds(1);
  std::string lines;
  std::string errors;
  auto outcome = download(&lines, &errors);
  ASSERT_TRUE(outcome) << outcome.error().error;
  expect_installed(1, "stall");
  EXPECT_EQ(errors, retry_line(at(0.5), zip_a_.size(), 2));
}

// Whatever the answer to the resumed request, what is installed is one package whole: the one
// held, or the one the server has now, never a mix.
TEST_F(DownloadResume, InstallsOnePackageWholeWhateverTheSecondAnswer) {
  struct Case {
    std::string what;
    Answers answers;
    unsigned installed;  // the seed of the package that must be installed
    std::vector<std::string> requests;
    std::string retries;  // the lines on standard error
  };
  // The retry lines: the rest asked for, the whole asked for again, and a start over after an
  // answer that was no package (the two packages are of the same length).
  const std::string resumed = retry_line(at(0.3), zip_a_.size(), 2);
  const std::string asked_again = retry_line(0, zip_a_.size(), 2);
  const std::string started_over = resumed + retry_line(0, zip_a_.size(), 3);
  const std::string first_range =
      std::string(REQUEST_TARGET) + " Range: bytes=" + std::to_string(at(0.3)) + "- If-Range: ";
  const std::vector<Case> cases = {
      {"the package changed: 200 with the new one",
       [&](const std::string& head, size_t index) {
         return index == 0 ? whole(zip_a_, ETAG_A, at(0.3)) : ranged(head, zip_b_, ETAG_B);
       },
       2,
       {REQUEST_TARGET, first_range + ETAG_A},
       resumed},
      {"a 206 with another ETag: start over",
       [&](const std::string&, size_t index) {
         if (index == 0) return whole(zip_a_, ETAG_A, at(0.3));
         if (index == 1) return rest(zip_b_, at(0.3), ETAG_B);
         return whole(zip_b_, ETAG_B);
       },
       2,
       {REQUEST_TARGET, first_range + ETAG_A, REQUEST_TARGET},
       started_over},
      {"a 206 at another offset, its lengths consistent: start over",
       [&](const std::string& head, size_t index) {
         if (index == 1) return rest(zip_a_, at(0.3) - 1, ETAG_A);
         return ranged(head, zip_a_, ETAG_A, index == 0 ? at(0.3) : WHOLE);
       },
       1,
       {REQUEST_TARGET, first_range + ETAG_A, REQUEST_TARGET},
       started_over},
      {"416: start over",
       [&](const std::string& head, size_t index) {
         if (index == 1) return bodiless(416);
         return ranged(head, zip_a_, ETAG_A, index == 0 ? at(0.3) : WHOLE);
       },
       1,
       {REQUEST_TARGET, first_range + ETAG_A, REQUEST_TARGET},
       started_over},
      {"no range support: the whole again",
       [&](const std::string&, size_t index) {
         return whole(zip_a_, ETAG_A, index == 0 ? at(0.3) : WHOLE);
       },
       1,
       {REQUEST_TARGET, first_range + ETAG_A},
       resumed},
      {"no validator: the whole again, without a range",
       [&](const std::string&, size_t index) {
         return whole(zip_a_, "", index == 0 ? at(0.3) : WHOLE);
       },
       1,
       {REQUEST_TARGET, REQUEST_TARGET},
       asked_again},
      // Asked for again whole, without a range, the request still continues the package: an
      // answer that is not the package starts over from the first address.
      {"no validator, then 404 to the whole asked again: start over",
       [&](const std::string&, size_t index) {
         if (index == 1) return bodiless(404);
         return whole(zip_a_, "", index == 0 ? at(0.3) : WHOLE);
       },
       1,
       {REQUEST_TARGET, REQUEST_TARGET, REQUEST_TARGET},
       asked_again + retry_line(0, zip_a_.size(), 3)},
      // Without an announced length there is no rest to ask for: the whole is asked for again.
      {"no length announced: the whole again, without a range",
       [&](const std::string&, size_t index) {
         return unannounced(zip_a_, ETAG_A, index == 0 ? at(0.3) : WHOLE);
       },
       1,
       {REQUEST_TARGET, REQUEST_TARGET},
       "resuming the package download at 0 of an unknown number of bytes (attempt 2 of 5)\n"},
  };
  for (const Case& c : cases) {
    serve(c.answers);
    std::string lines;
    std::string errors;
    auto outcome = download(&lines, &errors);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().error;
    EXPECT_EQ(lines, success_lines(installation_folder(home_.path()))) << c.what;
    expect_installed(c.installed, c.what);
    EXPECT_EQ(requests(), c.requests) << c.what;
    EXPECT_EQ(errors, c.retries) << c.what;
    fs::remove_all(home_.path() / "Marlun");
  }
}

// Each retry waits its own pause, the first the shortest: the gap before each request is at least
// the pause meant for it.
TEST_F(DownloadResume, WaitsEachRetrysOwnPause) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  serve([&](const std::string& head, size_t index) {
    const std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    return ranged(head, zip_a_, ETAG_A, at(0.1 * static_cast<double>(index + 1)));
  });
  LIMITS_CURRENT.retry_waits = RISING_WAITS;
  std::string lines;
  std::string errors;
  ASSERT_FALSE(download(&lines, &errors));
  const std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), RISING_WAITS.size() + 1);
  for (size_t retry = 0; retry < RISING_WAITS.size(); ++retry) {
    EXPECT_GE(arrivals[retry + 1] - arrivals[retry], RISING_WAITS[retry]) << "retry " << retry + 1;
  }
}

// The rest is asked for where the bytes came from, not through the redirects; when that address
// refuses, the package is asked for again from the start, through them.
TEST_F(DownloadResume, ResumesAtTheFinalAddress) {
  serve([&](const std::string& head, size_t index) {
    if (head.starts_with("GET /hop/")) {
      return ScriptedAnswer{"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: " +
                                server_->base_url() + REQUEST_TARGET + "\r\n",
                            "", WHOLE};
    }
    if (index == 3) return bodiless(404);
    return ranged(head, zip_a_, ETAG_A, index == 1 ? at(0.3) : index == 2 ? at(0.6) : WHOLE);
  });
  URL_CURRENT = server_->base_url() + "/hop";
  std::string lines;
  std::string errors;
  auto outcome = download(&lines, &errors);
  ASSERT_TRUE(outcome) << outcome.error().error;
  expect_installed(1, "redirected");
  const std::string range = std::string(REQUEST_TARGET) + " Range: bytes=";
  EXPECT_EQ(requests(),
            (std::vector<std::string>{std::string("/hop") + REQUEST_TARGET, REQUEST_TARGET,
                                      range + std::to_string(at(0.3)) + "- If-Range: " + ETAG_A,
                                      range + std::to_string(at(0.6)) + "- If-Range: " + ETAG_A,
                                      std::string("/hop") + REQUEST_TARGET, REQUEST_TARGET}));
}

// Retries end when one gets no further than the most ever held, or after five attempts, or when
// a second answer is no part of the package; the step then fails as a broken transfer does.
TEST_F(DownloadResume, GivesUpWhenRetriesStopHelping) {
  struct Case {
    std::string what;
    Answers answers;
    size_t requests;
    std::function<std::string()> error;
  };
  const auto closed_with = [&](size_t held) {
    return [this, held] {
      return "can't download " + address() + ": transfer closed with " +
             std::to_string(zip_a_.size() - held) + " bytes remaining to read";
    };
  };
  const std::vector<Case> cases = {
      {"cut at the same byte each time",
       [&](const std::string& head, size_t) { return ranged(head, zip_a_, ETAG_A, at(0.4)); }, 2,
       closed_with(at(0.4))},
      {"cut at the same byte each time, no range support",
       [&](const std::string&, size_t) { return whole(zip_a_, ETAG_A, at(0.4)); }, 2,
       closed_with(at(0.4))},
      {"a little further each time",
       [&](const std::string& head, size_t index) {
         return ranged(head, zip_a_, ETAG_A, at(0.1 * static_cast<double>(index + 1)));
       },
       5, closed_with(at(0.5))},
      {"gets less than before",
       [&](const std::string& head, size_t index) {
         return ranged(head, zip_a_, "", at(index == 0 ? 0.5 : 0.3));
       },
       2, closed_with(at(0.3))},
      {"416 twice",
       [&](const std::string& head, size_t index) {
         if (index == 1 || index == 3) return bodiless(416);
         return ranged(head, zip_a_, ETAG_A, at(index == 0 ? 0.3 : 0.6));
       },
       4,
       [&] {
         return "can't download " + address() +
                ": the server answered the resumed request with status 416, not the rest of the "
                "package";
       }},
  };
  for (const Case& c : cases) {
    serve(c.answers);
    std::string lines;
    std::string errors;
    auto outcome = download(&lines, &errors);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().error, c.error()) << c.what;
    EXPECT_EQ(lines, "") << c.what;
    EXPECT_EQ(server_->heads().size(), c.requests) << c.what;
    EXPECT_FALSE(fs::exists(home_.path() / "Marlun")) << c.what;
    EXPECT_EQ(PATH_CURRENT, "") << c.what;
  }
}

// Through the reference nginx configuration, over a link that drops the connection twice: the
// server answers the ranges and If-Range with its own ETag, and the package arrives whole.
TEST_F(DownloadResume, ResumesThroughTheReferenceServer) {
  const ReferenceServer nginx(pki_, scratch_.path() / "nginx", zip_a_);
  // Raw bytes of each connection, TLS included: the first ends near 30 %, the second near 70 %.
  const DroppingLink link(nginx.port(), {at(0.3), at(0.4)});
  download_from("https://localhost:" + std::to_string(link.port()));
  std::string lines;
  std::string errors;
  auto outcome = download(&lines, &errors);
  ASSERT_TRUE(outcome) << outcome.error().error;
  EXPECT_EQ(lines, success_lines(installation_folder(home_.path())));
  expect_installed(1, "through nginx");
  EXPECT_EQ(link.connections(), 3U);
  EXPECT_EQ(nginx.statuses(), (std::vector<std::string>{"200", "206", "206"}));
  std::istringstream retries(errors);
  std::string retry;
  for (const char* attempt : {"2", "3"}) {
    ASSERT_TRUE(std::getline(retries, retry));
    EXPECT_TRUE(retry.starts_with("resuming the package download at ")) << retry;
    EXPECT_TRUE(retry.ends_with(" of " + std::to_string(zip_a_.size()) + " bytes (attempt " +
                                attempt + " of 5)"))
        << retry;
    EXPECT_FALSE(retry.starts_with("resuming the package download at 0 ")) << retry;
  }
}

// A signed package: the signature's transfer drops and its rest is asked for, then the package's
// drops on a server that gives no validator, so that the package comes whole again. The hash taken
// as the bytes arrive starts over with it, and each retry's line names what it resumes.
TEST_F(DownloadResume, ResumesASignedPackageAndItsSignature) {
  const MinisignKeys& maker = test_signers().maker;
  const std::string signature = minisign_bytes(maker, scratch_.path(), zip_a_);
  serve([this, signature](const std::string& head, size_t index) {
    switch (index) {
      case 0:
        return whole(signature, ETAG_A, SIGNATURE_CUT);
      case 1:
        return ranged(head, signature, ETAG_A);
      case 2:
        return whole(zip_a_, "", at(0.3));
      default:
        return whole(zip_a_, "");
    }
  });
  KEY_CURRENT = maker.public_key;
  std::string lines;
  std::string errors;
  auto outcome = download(&lines, &errors);
  ASSERT_TRUE(outcome) << outcome.error().error;
  expect_installed(1, "signed");
  const std::string signature_target = "/installer.minisig?mode=dk&op_system=linux";
  EXPECT_EQ(requests(),
            (std::vector<std::string>{signature_target,
                                      signature_target + " Range: bytes=" +
                                          std::to_string(SIGNATURE_CUT) + "- If-Range: " + ETAG_A,
                                      REQUEST_TARGET, REQUEST_TARGET}));
  EXPECT_EQ(errors, retry_line(SIGNATURE_CUT, signature.size(), 2, "signature") +
                        retry_line(0, zip_a_.size(), 2));
}

// The whole run when the retries end: the failure line of a broken transfer, status 1, the
// retry's line on standard error and nothing on disk.
TEST_F(DownloadResume, RunFailsAsABrokenTransferWhenRetriesEnd) {
  serve([&](const std::string& head, size_t) { return ranged(head, zip_a_, ETAG_A, at(0.4)); });
  const fs::path output = scratch_.path() / "output";
  const fs::path errors = scratch_.path() / "errors";
  EXPECT_EQ(run_to_end({.argv = {download_driver(), server_->base_url(), pki_.ca_cert.string()},
                        .output = output,
                        .errors = errors},
                       DRIVER_RUN_LIMIT),
            1);
  EXPECT_EQ(read_file(output), "Failed to download the Tavena version. Error: can't download " +
                                   address() + ": transfer closed with " +
                                   std::to_string(zip_a_.size() - at(0.4)) +
                                   " bytes remaining to read\n");
  EXPECT_EQ(read_file(errors), retry_line(at(0.4), zip_a_.size(), 2));
  EXPECT_EQ(server_->heads().size(), 2U);
  EXPECT_FALSE(fs::exists(home_.path() / "Marlun"));
}

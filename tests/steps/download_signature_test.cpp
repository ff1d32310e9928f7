// The download step with the maker's key built in: the package's minisign signature comes first,
// on the same connection, and nothing is named on disk unless the package matches it. Keys and
// signatures are the minisign tool's, made now.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "package_site.h"
#include "steps/base/settings.h"
#include "steps/download.h"
#include "support/child_process.h"
#include "support/loopback_peers.h"
#include "support/minisign.h"
#include "support/reference_server.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr const char* SIGNATURE_TARGET = "/installer.minisig?mode=dk&op_system=linux";
constexpr const char* INDEX_SIGNATURE_TARGET = "/installer.index.minisig?mode=dk&op_system=linux";
constexpr size_t PROGRAM_BYTES = 120000;  // incompressible, so that the package is as large
constexpr size_t LARGE_PROGRAM_BYTES = 2 * 1024 * 1024 + 12345;  // over several body blocks
constexpr size_t CHUNK_BYTES = 7777;
constexpr auto SHORT_WAIT = std::chrono::milliseconds(10);
constexpr auto DRIVER_RUN_LIMIT = std::chrono::seconds(30);
constexpr const char* NO_FILE_SIZE_LIMIT = "";
constexpr size_t OVERSIZED_SIGNATURE_BYTES = size_t{64} << 20;
constexpr size_t OVERSIZED_CHUNK_BYTES = 64 * 1024;

// The package laid out as Tavena's, with a program of `size` incompressible bytes from `seed`.
std::string package(unsigned seed, size_t size = PROGRAM_BYTES) {
  std::mt19937 bytes(seed);
  std::vector<Member> members = package_members();
  members[0].contents.resize(size);
  for (char& byte : members[0].contents) byte = static_cast<char>(bytes());
  return make_zip(members);
}

PackageSite::Answer content(const std::string& body) {
  return [body](httplib::Response& response) { response.set_content(body, "text/plain"); };
}

PackageSite::Answer refusal(int status) {
  return [status](httplib::Response& response) { response.status = status; };
}

// A home of its own and a package site whose /installer.minisig answers each request in turn as
// the test says (the last answer again for any later one), with the maker's key built in.
class DownloadSignature : public testing::Test {
 protected:
  DownloadSignature() {
    site_.server().Get("/installer.minisig",
                       [this](const httplib::Request&, httplib::Response& response) {
                         const std::lock_guard lock(mutex_);
                         signatures_[std::min(asked_++, signatures_.size() - 1)](response);
                       });
    site_.start();
    KEY_CURRENT = maker_.public_key;
  }

  // Serves `zip` as the package and `signatures` in turn as its signature.
  void serve(const std::string& zip, std::vector<PackageSite::Answer> signatures) {
    site_.answer_package(zip);
    const std::lock_guard lock(mutex_);
    signatures_ = std::move(signatures);
    asked_ = 0;
  }

  std::string sign(const std::string& bytes, SignatureForm form = SignatureForm::Prehashed) {
    return minisign_bytes(maker_, scratch_.path(), bytes, form);
  }

  std::string url() const { return site_.base_url() + REQUEST_TARGET; }
  std::string unverified(const std::string& reason) const {
    return "can't verify the package from " + url() + ": " + reason;
  }
  fs::path folder() const { return installation_folder(home_.path()); }

  const MinisignKeys& maker_ = test_signers().maker;
  const MinisignKeys& other_ = test_signers().other;

  ScratchHome home_;
  ScratchFolder scratch_;
  PackageSite site_;
  std::mutex mutex_;
  std::vector<PackageSite::Answer> signatures_{refusal(404)};
  size_t asked_ = 0;
};

const std::vector<std::string> SIGNATURE_THEN_PACKAGE = {SIGNATURE_TARGET, REQUEST_TARGET};

}  // namespace

// With the package's length announced or not, and a package of one block or several: the
// signature is asked for first and the package installed.
TEST_F(DownloadSignature, InstallsASignedPackage) {
  struct Case {
    std::string what;
    size_t program_bytes;
    bool announced;
  };
  const std::vector<Case> cases = {
      {"one block", PROGRAM_BYTES, true},
      {"several blocks, no length", LARGE_PROGRAM_BYTES, false},
  };
  unsigned seed = 0;
  for (const Case& c : cases) {
    // Each a first installation: over an earlier one, the package's index is asked for first.
    fs::remove_all(home_.path() / "Marlun");
    const std::string zip = package(++seed, c.program_bytes);
    serve(zip, {content(sign(zip))});
    if (!c.announced) site_.answer(chunked_answer(zip, CHUNK_BYTES));
    const size_t before = site_.request_targets().size();
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().error;
    EXPECT_EQ(lines, success_lines(folder())) << c.what;
    EXPECT_EQ(read_file(folder() / "tavena.svg"), package_members()[1].contents) << c.what;
    EXPECT_EQ(read_file(folder() / "tavena-linux_x64").size(), c.program_bytes) << c.what;
    const std::vector<std::string> targets = site_.request_targets();
    EXPECT_EQ(std::vector(targets.begin() + static_cast<ptrdiff_t>(before), targets.end()),
              SIGNATURE_THEN_PACKAGE)
        << c.what;
  }
}

// Each way the package can fail to be shown the maker's: a line a user can pass on, no console
// line, and nothing written. A signature refused or wrong in itself stops the step before the
// package is asked for; a package that does not match has its signature asked for once more.
TEST_F(DownloadSignature, RefusesAPackageThatIsNotShownToBeTheMakers) {
  const std::string zip = package(1);
  std::string changed = zip;
  changed[zip.size() / 3] ^= 1;
  const std::string signature = sign(zip);
  std::string forged = signature;
  const size_t trusted = forged.find("trusted comment: timestamp:") + 27;
  forged[trusted] = forged[trusted] == '1' ? '2' : '1';
  const std::string signature_url = site_.base_url() + SIGNATURE_TARGET;
  const std::string not_minisign =
      "its signature " + signature_url + " is not a minisign signature: ";
  const std::string too_large = not_minisign + "it is larger than 4096 bytes";
  const std::string not_matching =
      "it does not match its signature: it was changed after signing, or the signature is another "
      "package's";
  const std::vector<std::string> asked_again = {SIGNATURE_TARGET, REQUEST_TARGET, SIGNATURE_TARGET};
  struct Case {
    std::string what;
    std::string zip;
    std::vector<PackageSite::Answer> signatures;
    std::string reason;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {"no signature",
       zip,
       {refusal(404)},
       "the server has no signature for it (status 404 for " + signature_url + ")",
       {SIGNATURE_TARGET}},
      {"a signature refused",
       zip,
       {refusal(403)},
       "the server has no signature for it (status 403 for " + signature_url + ")",
       {SIGNATURE_TARGET}},
      {"a page in its place",
       zip,
       {content("<html>Welcome</html>\n")},
       not_minisign + "it does not start with an untrusted comment",
       {SIGNATURE_TARGET}},
      {"an oversized signature",
       zip,
       {content(signature + std::string(4000, '\n'))},
       too_large,
       {SIGNATURE_TARGET}},
      {"an oversized signature of no announced length",
       zip,
       {chunked_answer(std::string(1 << 20, 'x'), CHUNK_BYTES)},
       too_large,
       {SIGNATURE_TARGET}},
      {"another key's signature",
       zip,
       {content(minisign_bytes(other_, scratch_.path(), zip))},
       "it is not signed with the maker's key (it names key " + shown_key_id(other_) +
           ", the maker's is " + shown_key_id(maker_) + ")",
       {SIGNATURE_TARGET}},
      {"a changed trusted comment",
       zip,
       {content(forged)},
       "its signature or trusted comment was changed after signing, or it is not signed with "
       "the maker's key",
       {SIGNATURE_TARGET}},
      {"a package changed by one byte", changed, {content(signature)}, not_matching, asked_again},
      {"a legacy signature",
       zip,
       {content(sign(zip, SignatureForm::Legacy))},
       "its signature is in minisign's legacy form, which is not taken: a legacy signature must "
       "be made again with a current minisign",
       {SIGNATURE_TARGET}},
      {"a signature of the package for another system",
       zip,
       {content(minisign_bytes(maker_, scratch_.path(), zip, SignatureForm::Prehashed,
                               "timestamp:1700000000\tfile:dk-windows.zip\thashed"))},
       "it was signed as another file: its trusted comment does not hold file:dk-linux.zip",
       {SIGNATURE_TARGET}},
      {"another package's signature", zip, {content(sign(package(2)))}, not_matching, asked_again},
      {"no signature when asked again",
       changed,
       {content(signature), refusal(404)},
       "the server has no signature for it (status 404 for " + signature_url + ")",
       asked_again},
  };
  const std::vector<std::string> untouched = tree(home_.path());
  for (const Case& c : cases) {
    serve(c.zip, c.signatures);
    const size_t before = site_.request_targets().size();
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().error, unverified(c.reason)) << c.what;
    EXPECT_EQ(lines, "") << c.what;
    EXPECT_EQ(tree(home_.path()), untouched) << c.what;
    const std::vector<std::string> targets = site_.request_targets();
    EXPECT_EQ(std::vector(targets.begin() + static_cast<ptrdiff_t>(before), targets.end()),
              c.targets)
        << c.what;
  }
}

// A signature answer far larger than a signature may be is read only up to the signature's limit,
// not the package's: the transfer stops soon after, and the server cannot hand over the rest.
TEST_F(DownloadSignature, StopsReadingAnOversizedSignatureAtItsLimit) {
  const auto handed_over = std::make_shared<std::atomic<size_t>>(0);
  const PackageSite::Answer endless = [handed_over](httplib::Response& response) {
    response.set_chunked_content_provider(
        "text/plain", [handed_over](size_t offset, httplib::DataSink& sink) {
          static const std::string chunk(OVERSIZED_CHUNK_BYTES, 'x');
          if (offset >= OVERSIZED_SIGNATURE_BYTES) {
            sink.done();
            return true;
          }
          if (!sink.write(chunk.data(), chunk.size())) return false;
          *handed_over += chunk.size();
          return true;
        });
  };
  serve(package(1), {endless});
  std::string lines;
  auto outcome = run_download(&lines);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error,
            unverified("its signature " + site_.base_url() + SIGNATURE_TARGET +
                       " is not a minisign signature: it is larger than 4096 bytes"));
  // What the connection's buffers took before it closed, far short of the whole.
  EXPECT_LT(handed_over->load(), OVERSIZED_SIGNATURE_BYTES / 4);
  EXPECT_FALSE(fs::exists(home_.path() / "Marlun"));
}

// The installer's run over a package that is not the maker's: the run's failure line, status 1,
// and nothing on disk.
TEST_F(DownloadSignature, TheRunFailsWithTheReasonAndStatusOne) {
  const std::string zip = package(1);
  serve(package(2), {content(sign(zip))});
  const fs::path output = scratch_.path() / "run.log";
  EXPECT_EQ(run_to_end({.argv = {download_driver(), site_.base_url(), site_.pki().ca_cert.string(),
                                 NO_FILE_SIZE_LIMIT, maker_.public_key},
                        .output = output},
                       DRIVER_RUN_LIMIT),
            1);
  EXPECT_EQ(read_file(output),
            "Failed to download the Tavena version. Error: " +
                unverified("it does not match its signature: it was changed after signing, or "
                           "the signature is another package's") +
                "\n");
  EXPECT_FALSE(fs::exists(home_.path() / "Marlun"));
}

// A release put in place between the signature's request and the package's: the package is the
// new one, the first signature the old one's. The signature asked for again matches.
TEST_F(DownloadSignature, TakesTheSignatureAskedForAgainAfterAMismatch) {
  const std::string old_zip = package(1);
  const std::string new_zip = package(2);
  serve(new_zip, {content(sign(old_zip)), content(sign(new_zip))});
  std::string lines;
  auto outcome = run_download(&lines);
  ASSERT_TRUE(outcome) << outcome.error().error;
  EXPECT_EQ(lines, success_lines(folder()));
  EXPECT_EQ(site_.request_targets(),
            (std::vector<std::string>{SIGNATURE_TARGET, REQUEST_TARGET, SIGNATURE_TARGET}));
}

// An earlier installation stays as it was when a changed package arrives: its members were
// unpacked into nameless files as they came, and none of them takes a name.
TEST_F(DownloadSignature, LeavesAnEarlierInstallationAsItWas) {
  const std::string zip = package(1);
  serve(zip, {content(sign(zip))});
  std::string lines;
  ASSERT_TRUE(run_download(&lines));
  const std::vector<std::string> installed = tree(home_.path());
  const std::string program = read_file(folder() / "tavena-linux_x64");
  serve(package(2), {content(sign(zip))});
  auto outcome = run_download(&lines);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().error.starts_with(unverified("it does not match its signature")))
      << outcome.error().error;
  EXPECT_EQ(tree(home_.path()), installed);
  EXPECT_TRUE(read_file(folder() / "tavena-linux_x64") == program);
}

// Built without a key, the step is what it always was: no signature is asked for.
TEST_F(DownloadSignature, WithoutAKeyTakesThePackageUnsigned) {
  KEY_CURRENT.clear();
  serve(package(1), {refusal(404)});
  std::string lines;
  auto outcome = run_download(&lines);
  ASSERT_TRUE(outcome) << outcome.error().error;
  EXPECT_EQ(lines, success_lines(folder()));
  EXPECT_EQ(site_.request_targets(), std::vector<std::string>{REQUEST_TARGET});
}

// Through the reference nginx configuration, over one connection: the signature it serves beside
// the package, and a transfer dropped twice whose resumed answers are hashed on from where they
// went on. Without a signature beside the package, nginx answers 404 and nothing is installed;
// over the installation, the index's signature is asked for, and without one the package comes
// whole.
TEST_F(DownloadSignature, InstallsThroughTheReferenceServer) {
  const std::string zip = package(3);
  const ReferenceServer nginx(site_.pki(), scratch_.path() / "nginx", zip);
  const std::string base = "https://localhost:" + std::to_string(nginx.port());
  URL_CURRENT = base;
  std::string lines;
  auto outcome = run_download(&lines);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().error, "can't verify the package from " + base + REQUEST_TARGET +
                                       ": the server has no signature for it (status 404 for " +
                                       base + SIGNATURE_TARGET + ")");
  EXPECT_FALSE(fs::exists(home_.path() / "Marlun"));

  nginx.publish("dk-linux.zip.minisig", sign(zip));
  outcome = run_download(&lines);
  ASSERT_TRUE(outcome) << outcome.error().error;
  EXPECT_EQ(lines, success_lines(folder()));

  LIMITS_CURRENT.retry_waits.fill(SHORT_WAIT);
  const DroppingLink link(nginx.port(), {zip.size() / 3, zip.size() / 3});
  URL_CURRENT = "https://localhost:" + std::to_string(link.port());
  std::string errors;
  outcome = run_download(&lines, &errors);
  ASSERT_TRUE(outcome) << outcome.error().error;
  EXPECT_EQ(lines, success_lines(folder()));
  EXPECT_EQ(link.connections(), 3U);
  EXPECT_EQ(nginx.targets(),
            (std::vector<std::string>{SIGNATURE_TARGET, SIGNATURE_TARGET, REQUEST_TARGET,
                                      SIGNATURE_TARGET, INDEX_SIGNATURE_TARGET, REQUEST_TARGET,
                                      REQUEST_TARGET, REQUEST_TARGET}));
  EXPECT_EQ(nginx.statuses(),
            (std::vector<std::string>{"404", "200", "200", "200", "404", "200", "206", "206"}));
}

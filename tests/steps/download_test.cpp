/*
 * Runs the download step against HTTPS servers inside the test process and judges it by what it
 * returns, what it prints, which requests arrive and what lies on disk. A fixture gives each test
 * a scratch home and a site; the test sets the site's answer, or changes the step's global
 * settings such as URL_CURRENT and CA_CURRENT, before it calls run_download. Success must leave
 * the arranged installation folder and PATH_CURRENT set. Refusals, broken transfers and bodies
 * that are no archive must leave no Marlun folder in the home. The last test leaves the step out
 * and calls fetch directly to check the limit on the body's size.
 */
#include "steps/download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "package_site.h"
#include "steps/base/settings.h"
#include "steps/net/package_body.h"
#include "steps/net/transfer.h"
#include "support/console_capture.h"
#include "support/fetch.h"
#include "support/https_server.h"
#include "support/package_server.h"
#include "support/scratch.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr int SMALL_MEMBERS = 200;
constexpr size_t ODD_CHUNK_BYTES = 7777;  // pieces that fall across the body's blocks anywhere
constexpr size_t HELD_BYTES = 100;        // the end of the central directory, held back
// Longer than NAMELESS_WAIT, so the watch for a nameless file ends, found or not, before the time
// given to the gate is over.
constexpr std::chrono::milliseconds HOLD_LIMIT{30000};
constexpr std::chrono::milliseconds NAMELESS_WAIT{20000};

// libcurl's words with the measured time taken out: "after 3 ms" reads "after <n> ms".
std::string without_timing(std::string text) {
  // The 7 below is the length of " after ", so only what stands between it and " ms" is replaced:
  // in " after 3 ms" that is one character. Text without both marks comes back unchanged, because
  // a search that starts at npos finds nothing.
  const size_t after = text.find(" after ");
  const size_t ms = text.find(" ms", after);
  if (after != std::string::npos && ms != std::string::npos) {
    text.replace(after + 7, ms - after - 7, "<n>");
  }
  return text;
}

// A home of its own and a package site that the download step is pointed at. The site answers
// /installer as the test says; /hop/installer redirects there, and /downgrade/installer redirects
// to a plain-HTTP server.
class Download : public testing::Test {
 protected:
  // The routes are registered before the servers start, but each handler asks for base_url() only
  // when a request comes in, by which time both servers are running.
  Download() {
    site_.server().Get(
        "/hop/installer", [this](const httplib::Request& request, httplib::Response& response) {
          response.set_redirect(site_.base_url() + "/installer?" + request_query(request));
        });
    site_.server().Get("/downgrade/installer", [this](const httplib::Request& request,
                                                      httplib::Response& response) {
      response.set_redirect(plain_.base_url() + "/installer?" + request_query(request));
    });
    // A real 200 answer, so that a step that did follow the downgrade would fail with another
    // message than the refused protocol, and the test would notice.
    plain_.server().Get("/installer", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("plain", "application/zip");
    });
    site_.start();
    plain_.start();
  }

  void answer(PackageSite::Answer answer) { site_.answer(std::move(answer)); }
  void answer_package(const std::string& zip) { site_.answer_package(zip); }

  fs::path folder() const { return installation_folder(home_.path()); }

  ScratchHome home_;
  ScratchFolder scratch_;  // for roots other than the site's
  PackageSite site_;
  HttpServer plain_;
};

}  // namespace

TEST(PackageAddress, PutsModeAndSystemIntoTheQuery) {
  EXPECT_EQ(package_address("https://h.example:8443", "dk", "linux"),
            "https://h.example:8443/installer?mode=dk&op_system=linux");
}

TEST_F(Download, InstallsThePackageIntoTheInstallationFolder) {
  answer_package(make_zip(package_members()));
  std::string lines;
  auto outcome = run_download(&lines);
  ASSERT_TRUE(outcome) << outcome.error().error;
  EXPECT_EQ(*outcome, folder().string());
  EXPECT_EQ(PATH_CURRENT, folder().string());
  // Exactly one request: this fixture sets no maker's key, so no signature is asked for.
  EXPECT_EQ(site_.request_targets(), std::vector<std::string>{REQUEST_TARGET});
  EXPECT_EQ(lines, success_lines(folder()));
  // The list names nothing under plugins/: the updater is packed as plugins/updater and the
  // arrangement has moved it up, while the folder itself stays.
  EXPECT_EQ(tree(folder()), (std::vector<std::string>{"plugins/", "tavena-linux_x64", "tavena.svg",
                                                      "uninstaller", "updater"}));
  EXPECT_EQ(read_file(folder() / "tavena-linux_x64"), package_members()[0].contents);
  EXPECT_EQ(read_file(folder() / "tavena.svg"), package_members()[1].contents);
  EXPECT_EQ(read_file(folder() / "updater"), package_members()[3].contents);
}

// A package of several of the body's blocks, announced or not, is unpacked while it arrives:
// with its last bytes held back, its members are already files without names beside the
// installation folder, and nothing has a name yet. Then every file comes out byte for byte.
// The roots an installer is built with are the certificates themselves: the file they came from
// is not needed where it runs.
TEST_F(Download, TrustsTheRootsItHoldsWithoutTheirFile) {
  answer_package(make_zip(package_members()));
  const fs::path roots = site_.pki().ca_cert;
  const fs::path aside = roots.string() + ".aside";
  // Moved away for the run only, and moved back before the first assertion, since a failed ASSERT
  // leaves the test at once and would leave the file under its other name.
  fs::rename(roots, aside);
  std::string lines;
  auto outcome = run_download(&lines);
  fs::rename(aside, roots);
  ASSERT_TRUE(outcome) << outcome.error().error;
  EXPECT_EQ(read_file(folder() / "tavena-linux_x64"), package_members()[0].contents);
}

// The download runs on a thread of its own while this one watches for the nameless files, notes
// that nothing is named yet, lets the last bytes go and joins. The contents are compared only
// after that.
TEST_F(Download, UnpacksThePackageWhileItArrivesWhetherItsLengthIsAnnouncedOrNot) {
  std::vector<Member> members = package_members();
  // More than three blocks, and not a whole number of them, so that this member both crosses the
  // blocks' ends and stops inside one.
  std::string noise(3 * BODY_BLOCK_BYTES + 999, '\0');
  for (uint32_t i = 0, x = 2463534242u; i < noise.size(); ++i) {
    // A xorshift generator: from a start other than zero it never reaches zero, and it gives the
    // same bytes on every run. Bytes like these hardly compress, so the package stays several
    // blocks long.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    noise[i] = static_cast<char>(x);
  }
  members.push_back({"plugins/noise.bin", noise});
  for (int i = 0; i < SMALL_MEMBERS; ++i) {
    members.push_back({"plugins/small/" + std::to_string(i) + ".txt",
                       "member " + std::to_string(i) + " of the many small ones\n"});
  }
  const std::string zip = make_zip(members);
  // The directory of more than 200 members is far longer than these 100 bytes, so every member's
  // data is sent before the hold, while the record that ends the archive is not.
  const size_t held_from = zip.size() - HELD_BYTES;
  for (const bool announced : {true, false}) {
    // The second pass needs an empty home again, or nothing_named would be false from the start
    // because of the first pass's installation.
    fs::remove_all(home_.path() / "Marlun");
    Gate last_bytes(HOLD_LIMIT);
    // Pieces that straddle the blocks' ends, up to the held bytes, which wait for the gate.
    const auto provide = [&zip, &last_bytes, held_from](size_t offset, httplib::DataSink& sink) {
      // The equality is sure to be met because the piece before it is cut to end at held_from.
      // With held_from at 20000 the offsets are 0, 7777, 15554 and then 20000, not 23331; there
      // the gate is awaited and the rest goes out as one piece.
      if (offset == held_from) last_bytes.wait();
      const size_t end =
          offset < held_from ? std::min(held_from, offset + ODD_CHUNK_BYTES) : zip.size();
      return sink.write(zip.data() + offset, end - offset);
    };
    answer([&zip, announced, provide](httplib::Response& response) {
      if (announced) {
        // The length handed to the provider is ignored, as provide works out the end of each piece
        // itself and never goes beyond the zip.
        response.set_content_provider(zip.size(), "application/zip",
                                      [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                        return provide(offset, sink);
                                      });
      } else {
        response.set_chunked_content_provider(
            "application/zip", [&zip, provide](size_t offset, httplib::DataSink& sink) {
              if (offset < zip.size()) return provide(offset, sink);
              // With no announced length, only done() tells the client that the body is complete.
              sink.done();
              return true;
            });
      }
    });
    std::string lines;
    StepOutcome<std::string> outcome = fail("not run");
    // The thread writes outcome and lines, so neither may be read here before the join.
    std::jthread run([&] { outcome = run_download(&lines); });
    // Both findings are kept and checked later. Leaving the test at this point would make the
    // jthread's destructor wait for a download that is still held at the gate.
    const bool unpacking = wait_for_nameless_file(getpid(), home_.path(), NAMELESS_WAIT);
    const bool nothing_named = !fs::exists(home_.path() / "Marlun");
    last_bytes.open();
    run.join();
    EXPECT_TRUE(unpacking) << announced;
    EXPECT_TRUE(nothing_named) << announced;
    ASSERT_TRUE(outcome) << announced << ": " << outcome.error().error;
    for (const Member& member : members) {
      if (member.name.ends_with('/')) continue;
      // The arrangement moves the updater up beside the program.
      const fs::path path =
          member.name == "plugins/updater" ? folder() / "updater" : folder() / member.name;
      // Compared inside EXPECT_TRUE so that a mismatch prints the member's name and not hundreds
      // of kilobytes of noise.
      EXPECT_TRUE(read_file(path) == member.contents) << member.name;
    }
  }
}

TEST_F(Download, FollowsARedirectToHttps) {
  answer_package(make_zip(package_members()));
  URL_CURRENT = site_.base_url() + "/hop";
  std::string lines;
  auto outcome = run_download(&lines);
  ASSERT_TRUE(outcome) << outcome.error().error;
  EXPECT_EQ(lines, success_lines(folder()));
  // The second target equals REQUEST_TARGET in full, which shows that the query came through the
  // redirect.
  EXPECT_EQ(site_.request_targets(),
            (std::vector<std::string>{std::string("/hop") + REQUEST_TARGET, REQUEST_TARGET}));
}

TEST_F(Download, RefusedRequestYieldsItsStatusAndTouchesNothing) {
  // Only a 200 is the package: any other status, another 2xx among them, is a refusal.
  for (const int status : {404, 403, 500, 202, 203}) {
    answer([status](httplib::Response& response) {
      response.status = status;
      response.set_content("<html>refused</html>", "text/html");
    });
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_FALSE(outcome);
    // The returned error is the bare number; the sentence for the user is in the printed line
    // alone.
    EXPECT_EQ(outcome.error().error, std::to_string(status));
    EXPECT_EQ(lines,
              "Failed to download the zip file. Status code: " + std::to_string(status) + "\n");
    EXPECT_FALSE(fs::exists(home_.path() / "Marlun"));
    EXPECT_EQ(PATH_CURRENT, "");
  }
}

// Every failure without a final answer or with a body that is no archive: a description, no
// line, and nothing on disk.
TEST_F(Download, FailureYieldsItsDescriptionAndTouchesNothing) {
  const std::string address = site_.base_url() + REQUEST_TARGET;
  struct Case {
    std::string what;
    // Run inside the loop, after the address and the roots have been reset, so that a case changes
    // only what it is about.
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an archive",
       [&] { answer([](httplib::Response& r) { r.set_content("<html>hi</html>", "text/html"); }); },
       "can't open the package as a ZIP archive: Not a zip archive"},
      {"untrusted certificate",
       [&] {
         answer_package(make_zip(package_members()));
         // A second authority, made in the scratch folder, that did not sign the site's
         // certificate. The package itself is good, so trust is the only thing that can fail.
         CA_CURRENT = read_file(make_test_pki(scratch_.path(), "other-").ca_cert);
       },
       "can't download " + address +
           ": SSL certificate problem: unable to get local issuer "
           "certificate"},
      {"redirect to plain http", [&] { URL_CURRENT = site_.base_url() + "/downgrade"; },
       "can't download " + site_.base_url() + "/downgrade" + REQUEST_TARGET +
           ": Protocol \"http\" not supported or disabled in libcurl"},
      {"body cut short",
       [&] {
         answer([](httplib::Response& r) {
           r.set_content_provider(1000, "application/zip",
                                  [](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;  // hang up after the first piece
                                    // The four bytes that open a ZIP member, so the body begins
                                    // like an archive. Of the 1000 announced bytes 996 are then
                                    // still due, the number in the expected message.
                                    sink.write("PK\3\4", 4);
                                    return true;
                                  });
         });
       },
       "can't download " + address + ": transfer closed with 996 bytes remaining to read"},
      {"nothing listening", [&] { URL_CURRENT = "https://127.0.0.1:1"; },
       "can't download https://127.0.0.1:1" + std::string(REQUEST_TARGET) +
           ": Failed to connect to 127.0.0.1 port 1 after <n> ms: Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    // Cases overwrite these two globals, so they are set afresh each time. The site's answer
    // carries over, which does no harm: the cases that set none never get as far as /installer on
    // the site.
    URL_CURRENT = site_.base_url();
    CA_CURRENT = read_file(site_.pki().ca_cert);
    c.arrange();
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(without_timing(outcome.error().error), c.error) << c.what;
    EXPECT_EQ(lines, "") << c.what;
    EXPECT_FALSE(fs::exists(home_.path() / "Marlun")) << c.what;
  }
}

TEST_F(Download, EmptyArchiveMakesTheFolderAndListsNoMembers) {
  answer_package(make_zip({}));
  std::string lines;
  auto outcome = run_download(&lines);
  // Without tavena-linux_x64 the arrangement fails: the step fails with its record.
  ASSERT_FALSE(outcome);
  // This failure comes after unpacking, so unlike the earlier ones it leaves traces: the list of
  // members is printed and the folder exists, though empty.
  EXPECT_EQ(outcome.error().error, "can't make " + folder().string() +
                                       "/tavena-linux_x64 runnable: No such file or directory");
  EXPECT_EQ(lines, "Files in the zip: []\n");
  EXPECT_TRUE(fs::is_directory(folder()));
  EXPECT_EQ(tree(folder()), std::vector<std::string>{});
}

TEST(Fetch, RefusesABodyLargerThanTheLimit) {
  ScratchFolder scratch;
  const TestPki pki = make_test_pki(scratch.path());
  HttpsServer server(pki);
  server.server().Get("/sized", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(5000, 'x'), "application/zip");
  });
  server.server().Get("/unsized", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/zip",
                                          [](size_t offset, httplib::DataSink& sink) {
                                            // Five pieces of 1000 bytes, at offsets 0 to 4000; the
                                            // call at 5000 ends the body.
                                            if (offset >= 5000) {
                                              sink.done();
                                            } else {
                                              sink.write(std::string(1000, 'x').data(), 1000);
                                            }
                                            return true;
                                          });
  });
  server.start();
  TransferLimits limits;
  // Between four and five pieces of the unsized body: 4000 bytes still fit, and the fifth piece
  // brings the count to 5000, the size its message names. The sized body has the same length, so
  // both refusals read alike.
  limits.max_body_bytes = 4096;
  auto sized = fetch(server.base_url() + "/sized", read_file(pki.ca_cert), limits);
  ASSERT_FALSE(sized);
  EXPECT_EQ(sized.error().error, "can't download " + server.base_url() +
                                     "/sized: the package of 5000 bytes would not fit in memory "
                                     "(limit 4096 bytes)");
  auto unsized = fetch(server.base_url() + "/unsized", read_file(pki.ca_cert), limits);
  ASSERT_FALSE(unsized);
  EXPECT_EQ(unsized.error().error, "can't download " + server.base_url() +
                                       "/unsized: the package of 5000 bytes would not fit in "
                                       "memory (limit 4096 bytes)");
  // A body of exactly the limit is accepted; only a larger one is refused.
  limits.max_body_bytes = 5000;
  auto fits = fetch(server.base_url() + "/unsized", read_file(pki.ca_cert), limits);
  ASSERT_TRUE(fits) << fits.error().error;
  EXPECT_EQ(fits->body, std::string(5000, 'x'));
}

// The download step against servers and networks that fail it: every row ends in one error
// record, writes no line of its own, and leaves the disk untouched. Connection refused, a body cut
// short, an untrusted certificate, a redirect to http and the 403/500 answers are rows of
// download_test.cpp; these are the rest.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

#include "package_site.h"
#include "steps/base/settings.h"
#include "steps/download.h"
#include "steps/net/transfer.h"
#include "support/child_process.h"
#include "support/fetch.h"
#include "support/loopback_peers.h"
#include "support/package_server.h"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

constexpr size_t MAX_REDIRECTS = 10;
constexpr auto PROGRAM_RUN_LIMIT = std::chrono::seconds(30);
constexpr auto HOLD_LIMIT = std::chrono::seconds(20);  // a held answer lets go by itself after this
constexpr size_t TLS_RECORD_HEADER_BYTES = 5;  // type, version, and the length in bytes 3 and 4
constexpr size_t ANNOUNCED_BODY_BYTES = 5000;
constexpr size_t SENT_BEFORE_STALL_BYTES = 1;
constexpr size_t CHUNK_BYTES = 1000;
constexpr size_t CHUNKS_SENT = 100;
constexpr size_t VAST_BODY_BYTES = INT64_MAX;                   // the largest length libcurl reads
constexpr auto DRIP_INTERVAL = std::chrono::milliseconds(100);  // 10 bytes a second
constexpr size_t DRIP_BYTES = 200;                              // 20 seconds of it
constexpr auto SHORT_RETRY_WAIT = std::chrono::milliseconds(10);
// How far the memory available may move while a download starts, as other programs run.
constexpr size_t AVAILABLE_MEMORY_DRIFT_BYTES = size_t{256} << 20;

// A host name that fails to resolve without a query leaving the machine: its first label is one
// byte longer than DNS allows, so the resolver refuses to build a query for it at all.
std::string unresolvable_host() { return std::string(64, 'a') + ".invalid"; }

// Reads one whole TLS record from `socket`: the client's hello, when it is the first.
void read_tls_record(int socket) {
  unsigned char header[TLS_RECORD_HEADER_BYTES];
  if (recv(socket, header, sizeof header, MSG_WAITALL) != sizeof header) return;
  std::vector<char> body(static_cast<size_t>(header[3] << 8 | header[4]));
  recv(socket, body.data(), body.size(), MSG_WAITALL);
}

size_t physical_memory() {
  return static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The memory available now, the bound a package must fit in when no test narrows it.
size_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  size_t kilobytes = 0;
  while (meminfo >> key >> kilobytes) {
    if (key == "MemAvailable:") return kilobytes * 1024;
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  throw std::runtime_error("no MemAvailable in /proc/meminfo");
}

// Runs `argv` in a mount namespace of its own where `certificates` stands in for /etc/ssl/certs,
// the CA directory libcurl was built to trust, with standard output and error in `output`; yields
// its exit status. The machine's own store is never touched.
int run_with_ca_directory(const fs::path& certificates, const std::vector<std::string>& argv,
                          const fs::path& output) {
  std::vector<std::string> command = {"unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "/bin/sh",
                                      "-c",
                                      "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
                                      certificates.string()};
  command.insert(command.end(), argv.begin(), argv.end());
  return run_to_end({.argv = command, .output = output}, PROGRAM_RUN_LIMIT);
}

// A home of its own and a package site whose extra routes make the server-side faults:
//   /loop/installer          redirects to itself
//   /hops/<n>/installer      redirects to /hops/<n-1>/installer, and /hops/0 to /installer
//   /stall/installer         announces 5000 bytes, sends 1, then holds
//   /huge/installer          announces 2^50 bytes, sends 4, then holds
//   /vast/installer          announces 2^63-1 bytes, more than a string can hold, sends 4, holds
//   /physical/installer      announces the physical memory's size, sends 4, holds
//   /drip/installer          announces 5000 bytes and sends one every 100 ms, 200 in all
//   /endless/installer       a chunked body of 100 chunks of 1000 bytes
class DownloadFaults : public testing::Test {
 protected:
  DownloadFaults() {
    site_.server().Get("/loop/installer",
                       [this](const httplib::Request& request, httplib::Response& response) {
                         response.set_redirect(site_.base_url() + request.target);
                       });
    site_.server().Get(R"(/hops/(\d+)/installer)", [this](const httplib::Request& request,
                                                          httplib::Response& response) {
      const int left = std::stoi(request.matches[1]);
      const std::string next = left == 0 ? "" : "/hops/" + std::to_string(left - 1);
      response.set_redirect(site_.base_url() + next + "/installer?" + request_query(request));
    });
    site_.server().Get(
        "/stall/installer", [this](const httplib::Request&, httplib::Response& response) {
          hold_after(response, ANNOUNCED_BODY_BYTES, std::string(SENT_BEFORE_STALL_BYTES, 'P'));
        });
    site_.server().Get("/huge/installer",
                       [this](const httplib::Request&, httplib::Response& response) {
                         hold_after(response, size_t{1} << 50, "PK\3\4");
                       });
    site_.server().Get("/vast/installer",
                       [this](const httplib::Request&, httplib::Response& response) {
                         hold_after(response, VAST_BODY_BYTES, "PK\3\4");
                       });
    site_.server().Get("/physical/installer",
                       [this](const httplib::Request&, httplib::Response& response) {
                         hold_after(response, physical_memory(), "PK\3\4");
                       });
    site_.server().Get("/drip/installer", [](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(ANNOUNCED_BODY_BYTES, "application/zip",
                                    [](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset >= DRIP_BYTES) return false;
                                      std::this_thread::sleep_for(DRIP_INTERVAL);
                                      return sink.write("P", 1);
                                    });
    });
    site_.server().Get("/endless/installer",
                       [](const httplib::Request&, httplib::Response& response) {
                         response.set_chunked_content_provider(
                             "application/zip", [](size_t offset, httplib::DataSink& sink) {
                               if (offset >= CHUNK_BYTES * CHUNKS_SENT) {
                                 sink.done();
                               } else {
                                 sink.write(std::string(CHUNK_BYTES, 'x').data(), CHUNK_BYTES);
                               }
                               return true;
                             });
                       });
    site_.start();
  }

  ~DownloadFaults() override { gate_.open(); }

  // Answers 200 announcing `length` bytes, sends `first`, then holds until the gate opens.
  void hold_after(httplib::Response& response, size_t length, std::string first) {
    response.set_content_provider(length, "application/zip",
                                  [this, first](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset == 0) return sink.write(first.data(), first.size());
                                    gate_.wait();
                                    return false;
                                  });
  }

  // Serves `pki` from a second server for the rest of the test; URL_CURRENT points at it.
  void serve_elsewhere(const TestPki& pki) {
    other_ = std::make_unique<HttpsServer>(pki);
    other_->server().Get("/installer", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(make_zip(package_members()), "application/zip");
    });
    other_->start();
    URL_CURRENT = other_->base_url();
  }

  std::string address(const std::string& base) const { return base + REQUEST_TARGET; }

  std::string listener_url() const {
    return "https://localhost:" + std::to_string(listener_->port());
  }

  ScratchHome home_;
  ScratchFolder scratch_;
  Gate gate_{HOLD_LIMIT};  // outlives the servers, whose held answers wait at it
  PackageSite site_;
  std::unique_ptr<HttpsServer> other_;
  std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace

TEST_F(DownloadFaults, EachFailureYieldsItsDescriptionAndTouchesNothing) {
  struct Case {
    std::string what;
    std::function<void()> arrange;  // points URL_CURRENT and LIMITS_CURRENT at the fault
    std::function<std::string()> error;
  };
  const std::vector<Case> cases = {
      {"name that does not resolve", [&] { URL_CURRENT = "https://" + unresolvable_host(); },
       [&] {
         return "can't download " + address("https://" + unresolvable_host()) +
                ": Could not resolve host: " + unresolvable_host();
       }},
      {"expired certificate",
       [&] {
         CertificateOptions expired;
         expired.expired = true;
         const TestPki pki = make_test_pki(scratch_.path(), "expired-", expired);
         serve_elsewhere(pki);
         CA_CURRENT = read_file(pki.ca_cert);
       },
       [&] {
         return "can't download " + address(other_->base_url()) +
                ": SSL certificate problem: certificate has expired";
       }},
      {"certificate for another host",
       [&] {
         CertificateOptions elsewhere;
         elsewhere.dns_names = {"downloads.elsewhere.test"};
         elsewhere.ip_addresses = {};
         const TestPki pki = make_test_pki(scratch_.path(), "elsewhere-", elsewhere);
         serve_elsewhere(pki);
         CA_CURRENT = read_file(pki.ca_cert);
       },
       [&] {
         return "can't download " + address(other_->base_url()) +
                ": SSL: no alternative certificate subject name matches target host name "
                "'localhost'";
       }},
      {"TLS handshake cut after the client's hello",
       [&] {
         listener_ =
             std::make_unique<LoopbackListener>([](int socket) { read_tls_record(socket); });
         URL_CURRENT = listener_url();
       },
       [&] {
         return "can't download " + address(listener_url()) +
                ": OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to localhost:" +
                std::to_string(listener_->port()) + " ";
       }},
      {"TLS handshake reset mid-hello",
       [&] {
         // Closing with the hello's rest unread makes the kernel answer with a reset.
         listener_ = std::make_unique<LoopbackListener>([](int socket) {
           char header[TLS_RECORD_HEADER_BYTES];
           recv(socket, header, sizeof header, MSG_WAITALL);
         });
         URL_CURRENT = listener_url();
       },
       [&] {
         return "can't download " + address(listener_url()) +
                ": Recv failure: Connection reset by peer";
       }},
      {"redirect loop", [&] { URL_CURRENT = site_.base_url() + "/loop"; },
       [&] {
         return "can't download " + address(site_.base_url() + "/loop") +
                ": Maximum (10) redirects followed";
       }},
      {"one redirect too many",
       [&] { URL_CURRENT = site_.base_url() + "/hops/" + std::to_string(MAX_REDIRECTS); },
       [&] {
         return "can't download " +
                address(site_.base_url() + "/hops/" + std::to_string(MAX_REDIRECTS)) +
                ": Maximum (10) redirects followed";
       }},
      {"server stalls mid-body",
       [&] {
         URL_CURRENT = site_.base_url() + "/stall";
         LIMITS_CURRENT.stall_timeout = std::chrono::seconds(1);
       },
       [&] {
         return "can't download " + address(site_.base_url() + "/stall") +
                ": Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds";
       }},
      {"server drip-feeds the body",
       [&] {
         URL_CURRENT = site_.base_url() + "/drip";
         LIMITS_CURRENT.stall_timeout = std::chrono::seconds(2);
       },
       [&] {
         return "can't download " + address(site_.base_url() + "/drip") +
                ": Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds";
       }},
      {"unannounced body growing past the bound",
       [&] {
         URL_CURRENT = site_.base_url() + "/endless";
         LIMITS_CURRENT.max_body_bytes = CHUNK_BYTES * 4 + CHUNK_BYTES / 2;
       },
       [&] {
         return "can't download " + address(site_.base_url() + "/endless") +
                ": the package of 5000 bytes would not fit in memory (limit 4500 bytes)";
       }},
  };
  for (const Case& c : cases) {
    URL_CURRENT = site_.base_url();
    CA_CURRENT = read_file(site_.pki().ca_cert);
    LIMITS_CURRENT = TransferLimits{};
    LIMITS_CURRENT.retry_waits.fill(SHORT_RETRY_WAIT);
    c.arrange();
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().error, c.error()) << c.what;
    EXPECT_EQ(lines, "") << c.what;
    EXPECT_FALSE(fs::exists(home_.path() / "Marlun")) << c.what;
    EXPECT_EQ(PATH_CURRENT, "") << c.what;
  }
}

TEST_F(DownloadFaults, InstallsWhateverTheWayThePackageArrives) {
  const std::string zip = make_zip(package_members());
  ConnectProxy proxy;
  struct Case {
    std::string what;
    std::function<void()> arrange;
  };
  std::unique_ptr<ScopedEnv> proxy_env[3];
  const std::vector<Case> cases = {
      {"as a chunked body", [&] { site_.answer(chunked_answer(zip, CHUNK_BYTES)); }},
      {"after the most redirects allowed",
       [&] { URL_CURRENT = site_.base_url() + "/hops/" + std::to_string(MAX_REDIRECTS - 1); }},
      {"through the proxy that https_proxy names",
       [&] {
         // ctest sends loopback traffic straight to the servers; this case wants the proxy.
         proxy_env[0] = std::make_unique<ScopedEnv>("no_proxy", std::nullopt);
         proxy_env[1] = std::make_unique<ScopedEnv>("NO_PROXY", std::nullopt);
         proxy_env[2] = std::make_unique<ScopedEnv>("https_proxy", proxy.url());
       }},
  };
  for (const Case& c : cases) {
    URL_CURRENT = site_.base_url();
    site_.answer_package(zip);
    c.arrange();
    std::string lines;
    auto outcome = run_download(&lines);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().error;
    EXPECT_EQ(lines, success_lines(installation_folder(home_.path()))) << c.what;
    EXPECT_EQ(tree(installation_folder(home_.path())),
              (std::vector<std::string>{"plugins/", "tavena-linux_x64", "tavena.svg", "uninstaller",
                                        "updater"}))
        << c.what;
    EXPECT_EQ(read_file(installation_folder(home_.path()) / "tavena.svg"),
              package_members()[1].contents)
        << c.what;
    fs::remove_all(home_.path() / "Marlun");
  }
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"localhost:" + std::to_string(site_.port())});
  EXPECT_EQ(site_.request_targets().back(), REQUEST_TARGET);
}

// Without a bound from the machine (its memory size unknown), an announced size that no string
// can hold must still end in a refusal, not in an exception thrown through libcurl.
TEST_F(DownloadFaults, RefusesAnAnnouncedSizeThatCannotBeHeld) {
  TransferLimits unbounded;
  unbounded.max_body_bytes = SIZE_MAX;
  const std::string url = site_.base_url() + "/vast/installer";
  auto answer = fetch(url, read_file(site_.pki().ca_cert), unbounded);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error,
            "can't download " + url + ": the package of " + std::to_string(VAST_BODY_BYTES) +
                " bytes would not fit in memory (limit " + std::to_string(SIZE_MAX) + " bytes)");
}

// A package must fit in the memory the machine has available now, not in all of its memory: one
// announced as large as the physical memory is refused before any room is taken for it.
TEST_F(DownloadFaults, RefusesABodyLargerThanTheAvailableMemory) {
  const std::vector<std::pair<std::string, size_t>> announced = {
      {"/huge", size_t{1} << 50},
      {"/physical", physical_memory()},
  };
  for (const auto& [route, bytes] : announced) {
    URL_CURRENT = site_.base_url() + route;
    const size_t before = available_memory();
    std::string lines;
    auto outcome = run_download(&lines);
    const size_t after = available_memory();
    ASSERT_FALSE(outcome) << route;
    const std::string error = outcome.error().error;
    const std::string start = "can't download " + address(URL_CURRENT) + ": the package of " +
                              std::to_string(bytes) + " bytes would not fit in memory (limit ";
    ASSERT_TRUE(error.starts_with(start)) << error;
    const size_t limit = std::stoull(error.substr(start.size()));
    EXPECT_EQ(error, start + std::to_string(limit) + " bytes)");
    // The limit is read as the download starts; other programs move it meanwhile.
    EXPECT_GE(limit, std::min(before, after) - AVAILABLE_MEMORY_DRIFT_BYTES) << route;
    EXPECT_LE(limit, std::max(before, after) + AVAILABLE_MEMORY_DRIFT_BYTES) << route;
    EXPECT_LT(limit, physical_memory()) << route;
    EXPECT_EQ(lines, "") << route;
    EXPECT_FALSE(fs::exists(home_.path() / "Marlun")) << route;
  }
}

// A CA file given when building is the only trust: a root that the CA directory libcurl was built
// with holds (one an attacker or a careless tool placed there) does not make the server trusted.
TEST_F(DownloadFaults, TrustsOnlyTheGivenCaFile) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  const fs::path certificates = scratch_.path() / "certs";
  fs::create_directories(certificates);
  fs::copy_file(site_.pki().ca_cert, certificates / hashed_name(site_.pki().ca_cert));
  CertificateOptions other_root;
  other_root.ca_common_name = "the given root";
  const std::string given = make_test_pki(scratch_.path(), "given-", other_root).ca_cert.string();
  const fs::path output = scratch_.path() / "output";
  const std::string url = address(site_.base_url());

  // libcurl's defaults do trust the directory: curl with the same CA file gets the package.
  ASSERT_EQ(run_with_ca_directory(
                certificates, {"curl", "-sS", "-o", "/dev/null", "--cacert", given, url}, output),
            0)
      << read_file(output);
  EXPECT_EQ(
      run_with_ca_directory(certificates, {download_driver(), site_.base_url(), given}, output), 1);
  EXPECT_EQ(read_file(output),
            "Failed to download the Tavena version. Error: can't download " + url +
                ": SSL certificate problem: unable to get local issuer certificate\n");
  EXPECT_FALSE(fs::exists(home_.path() / "Marlun"));
}

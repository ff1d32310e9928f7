// Exercises the throwaway PKI and the loopback servers against real libcurl and real TLS.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "https_server.h"
#include "pki.h"

namespace testing_support {
namespace {

constexpr const char* HELLO_BODY = "hello from the loopback server";
constexpr int HTTP_OK = 200;
constexpr int HTTP_SERVICE_UNAVAILABLE = 503;
constexpr long CURL_TIMEOUT_MS = 5000;
// Far more than curl hands to its write callback at once, so a client that gives up on the first
// chunk leaves most of the body unread.
constexpr std::size_t LARGE_BODY_SIZE = 8U * 1024U * 1024U;
constexpr char LARGE_BODY_FILL = 'z';

/// What one curl transfer produced.
struct FetchResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  // OpenSSL's own verdict on the chain (an X509_V_ code), which tells apart failures that curl
  // reports under one and the same code.
  long verify_result = 0;
  std::string body;
};

/// Knobs for one curl transfer.
struct FetchOptions {
  // When empty, CURLOPT_CAINFO is left alone and curl keeps its default.
  std::filesystem::path ca_file;
  bool verify_host = true;
  bool abort_on_first_chunk = false;
};

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct FileDeleter {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileDeleter>;

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

/// Per-transfer state reached from the curl write callback.
struct Sink {
  std::string* body;
  bool abort_on_first_chunk;
};

// curl calls this as data arrives, perhaps many times for one body, hence the append. A return
// value other than size * count makes curl end the transfer with CURLE_WRITE_ERROR, which is how
// the 0 aborts it.
std::size_t write_to_sink(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->abort_on_first_chunk) {
    return 0;
  }
  sink->body->append(data, size * count);
  return size * count;
}

FetchResult fetch(const std::string& url, const FetchOptions& options) {
  FetchResult result;
  // The sink points into result and curl holds a pointer to the sink. Both live on this stack
  // frame, which is enough because curl_easy_perform runs the callback before it returns.
  Sink sink{&result.body, options.abort_on_first_chunk};
  CurlPtr curl(curl_easy_init());
  if (!curl) {
    throw std::runtime_error("curl_easy_init failed");
  }
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // never route loopback tests through a proxy
  // Switches off the certificate directory built into curl, so that what verifies depends on
  // ca_file and not on the machine's own store.
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate names the host in the URL, 0 skips that comparison. The chain
  // is verified in both cases through CURLOPT_SSL_VERIFYPEER.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, options.verify_host ? 2L : 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, CURL_TIMEOUT_MS);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_to_sink);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  result.code = curl_easy_perform(handle);
  // Both values are read even after a failed transfer: the tests look at verify_result after a
  // refused handshake, when no response has come and the status is 0.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &result.verify_result);
  return result;
}

X509Ptr read_certificate(const std::filesystem::path& path) {
  FilePtr file(std::fopen(path.c_str(), "r"));
  if (!file) {
    throw std::runtime_error("cannot open " + path.string());
  }
  X509Ptr cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    throw std::runtime_error("cannot parse " + path.string());
  }
  return cert;
}

class SupportTest : public ::testing::Test {
 protected:
  // libcurl's global state is set up once before the first handle and released after the last
  // test, not for each test.
  static void SetUpTestSuite() { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string of ours, which afterwards
    // holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "support_test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  /// Starts an HTTPS server for `pki` that answers GET /hello.
  std::unique_ptr<HttpsServer> start_hello_server(const TestPki& pki) {
    auto server = std::make_unique<HttpsServer>(pki);
    // The route is registered before start(), so that no request can arrive ahead of it.
    server->server().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(HELLO_BODY, "text/plain");
    });
    server->start();
    return server;
  }

  std::filesystem::path dir_;
};

TEST_F(SupportTest, WritesPemFilesWithPrefix) {
  const TestPki pki = make_test_pki(dir_, "first-");
  EXPECT_EQ(pki.ca_cert, dir_ / "first-ca.pem");
  EXPECT_EQ(pki.server_cert, dir_ / "first-server.pem");
  EXPECT_EQ(pki.server_key, dir_ / "first-server-key.pem");
  EXPECT_TRUE(std::filesystem::is_regular_file(pki.ca_cert));
  EXPECT_TRUE(std::filesystem::is_regular_file(pki.server_cert));
  EXPECT_TRUE(std::filesystem::is_regular_file(pki.server_key));
}

TEST_F(SupportTest, CaSignsAndLeafIsServerOnly) {
  const TestPki pki = make_test_pki(dir_);
  const X509Ptr ca = read_certificate(pki.ca_cert);
  const X509Ptr leaf = read_certificate(pki.server_cert);
  // X509_check_ca returns 0 for a certificate that is no CA and one of several other values for
  // one that is, so the check is against 0 and not for 1.
  EXPECT_NE(X509_check_ca(ca.get()), 0);
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);
  EXPECT_EQ(X509_check_purpose(leaf.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
  // This compares names and extensions but not the signature itself; the signature is put to the
  // test by the handshakes in the fetching tests below.
  EXPECT_EQ(X509_check_issued(ca.get(), leaf.get()), X509_V_OK);
  EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "::1", 0), 1);
}

TEST_F(SupportTest, InvalidIpAddressThrows) {
  CertificateOptions options;
  options.ip_addresses = {"not-an-address"};
  EXPECT_THROW(make_test_pki(dir_, "", options), std::runtime_error);
}

TEST_F(SupportTest, TrustedCaFetchesBody) {
  const TestPki pki = make_test_pki(dir_);
  const auto server = start_hello_server(pki);
  const FetchResult result = fetch(server->base_url() + "/hello", {.ca_file = pki.ca_cert});
  ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
  EXPECT_EQ(result.status, HTTP_OK);
  EXPECT_EQ(result.body, HELLO_BODY);
  EXPECT_EQ(server->base_url(), "https://localhost:" + std::to_string(server->port()));
}

TEST_F(SupportTest, IpLiteralMatchesSubjectAltName) {
  const TestPki pki = make_test_pki(dir_);
  const auto server = start_hello_server(pki);
  // With an address in the URL, curl looks for a matching IP entry in the certificate, not for a
  // DNS name, so this covers what the localhost tests do not.
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port()) + "/hello";
  const FetchResult result = fetch(url, {.ca_file = pki.ca_cert});
  ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
  EXPECT_EQ(result.body, HELLO_BODY);
}

TEST_F(SupportTest, ForeignCaIsRejected) {
  const TestPki pki = make_test_pki(dir_);
  const TestPki other = make_test_pki(dir_, "other-");
  const auto server = start_hello_server(pki);
  // The server's certificate is signed by the first CA while the client knows only the second. The
  // handshake fails before a request is sent, so the body must stay empty.
  const FetchResult result = fetch(server->base_url() + "/hello", {.ca_file = other.ca_cert});
  EXPECT_EQ(result.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(result.code);
  EXPECT_TRUE(result.body.empty());
}

TEST_F(SupportTest, ExpiredCertificateIsRejected) {
  const TestPki pki = make_test_pki(dir_, "", {.expired = true});
  const auto server = start_hello_server(pki);
  const FetchResult result = fetch(server->base_url() + "/hello", {.ca_file = pki.ca_cert});
  EXPECT_EQ(result.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(result.code);
  // The curl code is the same as for a foreign CA; only the verify result shows that the expiry
  // was the reason.
  EXPECT_EQ(result.verify_result, X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST_F(SupportTest, WrongHostIsRejectedButChainIsValid) {
  // The certificate names example.invalid alone, while the URL says localhost. The first fetch
  // must fail on the name; the second, with only the name check off, must succeed, which proves
  // that the chain was not to blame.
  const CertificateOptions options{.dns_names = {"example.invalid"}, .ip_addresses = {}};
  const TestPki pki = make_test_pki(dir_, "", options);
  const auto server = start_hello_server(pki);
  const std::string url = server->base_url() + "/hello";
  const FetchResult checked = fetch(url, {.ca_file = pki.ca_cert});
  EXPECT_EQ(checked.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(checked.code);
  const FetchResult unchecked = fetch(url, {.ca_file = pki.ca_cert, .verify_host = false});
  EXPECT_EQ(unchecked.code, CURLE_OK) << curl_easy_strerror(unchecked.code);
}

TEST_F(SupportTest, RecordsRawTargetsInOrder) {
  const TestPki pki = make_test_pki(dir_);
  const auto server = start_hello_server(pki);
  // The escapes and the repeated q show whether the target is kept as sent: a decoded record would
  // hold "/hello there" or "a/b" and differ. Only the record counts, so the results of the fetches
  // are dropped.
  const std::vector<std::string> targets = {"/hello?x=1&y=2", "/hello%20there?q=a%2Fb&q=%C3%A9"};
  for (const std::string& target : targets) {
    fetch(server->base_url() + target, {.ca_file = pki.ca_cert});
  }
  EXPECT_EQ(server->request_targets(), targets);
}

TEST_F(SupportTest, PreRoutingHookRunsAfterRecording) {
  const TestPki pki = make_test_pki(dir_);
  auto server = std::make_unique<HttpsServer>(pki);
  // Handled ends the request here, before any route is looked up; none is registered for /down.
  // That the target is still in the list afterwards shows that recording comes before this hook.
  server->set_pre_routing_handler([](const httplib::Request&, httplib::Response& response) {
    response.status = HTTP_SERVICE_UNAVAILABLE;
    return httplib::Server::HandlerResponse::Handled;
  });
  server->start();
  const FetchResult result = fetch(server->base_url() + "/down", {.ca_file = pki.ca_cert});
  ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
  EXPECT_EQ(result.status, HTTP_SERVICE_UNAVAILABLE);
  EXPECT_EQ(server->request_targets(), std::vector<std::string>{"/down"});
}

TEST_F(SupportTest, UnloadableCertificateThrows) {
  // The paths are given as CA, server certificate and server key. None of the files exists, since
  // this test writes nothing into dir_, and the constructor itself has to throw, not start().
  const TestPki missing{dir_ / "ca.pem", dir_ / "absent.pem", dir_ / "absent-key.pem"};
  EXPECT_THROW(HttpsServer{missing}, std::runtime_error);
}

TEST_F(SupportTest, MismatchedKeyThrows) {
  const TestPki pki = make_test_pki(dir_);
  const TestPki other = make_test_pki(dir_, "other-");
  // Each file is valid by itself, but the private key does not belong to the public key in the
  // certificate, so only a check of the pair can notice.
  const TestPki mismatched{pki.ca_cert, pki.server_cert, other.server_key};
  EXPECT_THROW(HttpsServer{mismatched}, std::runtime_error);
}

TEST_F(SupportTest, StoppedServerRefusesConnections) {
  const TestPki pki = make_test_pki(dir_);
  const auto server = start_hello_server(pki);
  server->stop();
  // The URL is asked for after stop(), so the server has to remember its port once it no longer
  // listens.
  const FetchResult result = fetch(server->base_url() + "/hello", {.ca_file = pki.ca_cert});
  EXPECT_EQ(result.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(result.code);
}

TEST_F(SupportTest, StartsOnRequestedPort) {
  const TestPki pki = make_test_pki(dir_);
  int port = EPHEMERAL_PORT;
  {
    // The probe is there to learn a port that can be bound. It goes out of scope before the server
    // under test asks for that same number.
    const auto probe = start_hello_server(pki);
    port = probe->port();
  }
  HttpsServer server(pki);
  server.start(port);
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(server.base_url(), "https://localhost:" + std::to_string(port));
}

TEST_F(SupportTest, BusyPortIsNotShared) {
  const TestPki pki = make_test_pki(dir_);
  const auto first = start_hello_server(pki);
  HttpsServer second(pki);
  // The first server is still listening. If both sockets were opened with SO_REUSEPORT, the second
  // bind would succeed and the kernel would spread connections over the two.
  EXPECT_THROW(second.start(first->port()), std::runtime_error);
}

TEST_F(SupportTest, ServerSurvivesClientAbortingMidBody) {
  const TestPki pki = make_test_pki(dir_);
  HttpsServer server(pki);
  server.server().Get("/large", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(LARGE_BODY_SIZE, LARGE_BODY_FILL), "application/octet-stream");
  });
  server.server().Get("/hello", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(HELLO_BODY, "text/plain");
  });
  server.start();
  // The client closes its connection while the server may still be writing. Such a write can raise
  // SIGPIPE, whose default action ends the process, so the second fetch shows that the server
  // still answers.
  const FetchResult aborted =
      fetch(server.base_url() + "/large", {.ca_file = pki.ca_cert, .abort_on_first_chunk = true});
  EXPECT_EQ(aborted.code, CURLE_WRITE_ERROR) << curl_easy_strerror(aborted.code);
  const FetchResult after = fetch(server.base_url() + "/hello", {.ca_file = pki.ca_cert});
  ASSERT_EQ(after.code, CURLE_OK) << curl_easy_strerror(after.code);
  EXPECT_EQ(after.body, HELLO_BODY);
}

TEST_F(SupportTest, PlainHttpServerServesAndRecords) {
  HttpServer server;
  server.server().Get("/plain", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(HELLO_BODY, "text/plain");
  });
  server.start();
  EXPECT_EQ(server.base_url(), "http://localhost:" + std::to_string(server.port()));
  // No CA is needed: over plain HTTP there is no handshake, and the verification options that
  // fetch() sets have no effect.
  const FetchResult result = fetch(server.base_url() + "/plain?a=b", {});
  ASSERT_EQ(result.code, CURLE_OK) << curl_easy_strerror(result.code);
  EXPECT_EQ(result.body, HELLO_BODY);
  EXPECT_EQ(server.request_targets(), std::vector<std::string>{"/plain?a=b"});
}

}  // namespace
}  // namespace testing_support

// Fetching over HTTPS with libcurl: the requests, the attempts, and the resumption of a package
// whose transfer ended early. A run's requests share one handle, and so its connections.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "steps/base/settings.h"
#include "steps/base/step_outcome.h"
#include "steps/net/package_body.h"

/// The status of an answer that carries what was asked for.
inline constexpr long HTTP_OK = 200;
/// The status of an answer that carries the ranges of it that were asked for.
inline constexpr long HTTP_PARTIAL_CONTENT = 206;

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
/// A libcurl handle; it keeps the connections it made open for the requests after.
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

/// What the package's answer said about it, to check a later partial answer against.
struct PackageIdentity {
  std::string address;    // where its bytes came from, after the redirects
  std::string etag;       // its ETag as given, weak or strong; empty: none
  std::string validator;  // its strong ETag, else its Last-Modified; empty: nothing to check
  curl_off_t total = -1;  // its announced length; -1: not announced
};

/// One request for the package: the whole of it, or the rest after the bytes held.
struct Request {
  std::string url;
  bool rest = false;     // asks for the bytes after those held, if the package is unchanged
  bool resumed = false;  // continues a package answer: an answer that is neither it nor its rest
                         // is no package
};

/// Where a transfer hands the bytes it keeps, as they come into its body: what works on them
/// while they arrive. Its calls come on the thread that runs the transfer.
class TransferSink {
 public:
  virtual ~TransferSink() = default;
  /// The kept answer starts (over) from its first byte, `announced` bytes long if that was told
  /// (the body then holds it in one block), at most `most_bytes`. Comes before the body lets go
  /// of the bytes held before, so that nothing still works on them.
  virtual void restart(std::optional<size_t> announced, size_t most_bytes) = 0;
  /// `bytes` were appended to `body`. May throw std::bad_alloc, which stops the transfer.
  virtual void arrived(const PackageBody& body, std::span<const char> bytes) = 0;
  /// No more bytes come, whether the transfer finished or stopped.
  virtual void finished() = 0;
};

/// What is fetched, as the lines about its retries and its refusals name it ("package").
struct Fetched {
  std::string name = "package";
  /// Past this count of bytes the answer is cut, as if it had ended there, so that a reader
  /// bounding what it reads sees that it is longer; the bytes after it are never held.
  size_t most_kept = SIZE_MAX;
};

/// The package as held across attempts, and what the write callback makes of the current answer.
struct Transfer {
  CURL* handle = nullptr;  // the handle of the requests under way
  size_t max_body_bytes = 0;
  PackageBody body;                        // the package's bytes so far, held once
  std::optional<PackageIdentity> package;  // set once a package answer has started
  Request request;
  Fetched fetched;
  TransferSink* sink = nullptr;  // handed the bytes kept; none: they are only held
  bool compressed = false;       // the body may come compressed, as text may; never a package
  bool started = false;          // the current answer has been judged
  bool keep = false;             // the current answer's body is (the rest of) the package
  bool foreign = false;       // the current answer to a resumed request is no part of the package
  bool cut = false;           // the current answer was cut at fetched.most_kept
  StepOutcome<void> written;  // why the write callback stopped the answer, if it did
};

/// The value of the final answer's header `name` on `handle`, or empty when it has none.
std::string answer_header(CURL* handle, const char* name);

/// A handle for a run's requests; fails, naming `url`, when libcurl cannot make one.
StepOutcome<CurlHandle> open_connection(const std::string& url);

/// Sets, on `handle`, every option a run's requests share: HTTPS only, redirects, the server
/// verified against `roots` (PEM text; empty: the system store), the bounds of `limits`, and
/// `write` with `user` taking the body. `error_buffer` (CURL_ERROR_SIZE) takes libcurl's words.
/// Yields the first option libcurl refuses.
CURLcode configure_request(CURL* handle, const std::string& url, const std::string& roots,
                           const TransferLimits& limits, curl_write_callback write, void* user,
                           char* error_buffer);

/// GETs `url` on `connection` into `transfer` over HTTPS only (redirects too, at most 10),
/// verifying the server against `roots`, PEM text (empty: the system store), within `limits`. A
/// 200 body that ends early is asked for again, by its rest where the server can tell it is
/// unchanged, while each attempt gets further (at most PACKAGE_ATTEMPTS, a line on standard error
/// each). Yields the final answer's status: a refused request is an answer, not a failure. Fails
/// with the last attempt's words (libcurl's, or that the body would exceed the limit). The sink's
/// finished() comes before it returns, however it ends.
StepOutcome<long> fetch_into(CURL* connection, const std::string& url, const std::string& roots,
                             const TransferLimits& limits, Transfer& transfer);

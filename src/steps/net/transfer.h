// Fetching over HTTPS with libcurl: the requests, the attempts, and the resumption of a package
// whose transfer ended early. A run's requests share one handle, and so its connections.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "steps/base/settings.h"
#include "steps/base/step_outcome.h"
#include "steps/net/package_body.h"
#include "steps/unpack/stream_unpack.h"
#include "steps/verify/signature.h"

/// The status of an answer that carries what was asked for.
inline constexpr long HTTP_OK = 200;
/// The status of an answer that carries the ranges of it that were asked for.
inline constexpr long HTTP_PARTIAL_CONTENT = 206;

/// The final answer to an HTTPS GET: its status code and, for status 200, its whole body.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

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

/// The package as held across attempts, and what the write callback makes of the current answer.
/// With a folder to unpack into, the package is unpacked speculatively as it arrives: the reader
/// works on the body's blocks, which never move while it reads. With a hash, the package's bytes
/// are hashed as they arrive.
struct Transfer {
  CURL* handle = nullptr;  // the handle of the requests under way
  size_t max_body_bytes = 0;
  PackageBody body;                        // the package's bytes so far, held once
  std::optional<PackageIdentity> package;  // set once a package answer has started
  Request request;
  bool started = false;     // the current answer has been judged
  bool keep = false;        // the current answer's body is (the rest of) the package
  bool foreign = false;     // the current answer to a resumed request is no part of the package
  bool over_limit = false;  // the body was refused as larger than max_body_bytes
  std::string refusal;
  std::string fetched = "package";  // what is fetched, as the lines about its retries name it
  PackageHash* hash = nullptr;      // restarted with the package, fed each byte held; none: no hash
  bool compressed = false;          // the body may come compressed, as text may; never a package
  std::string speculation_folder;   // an existing folder for nameless files; empty: none
  size_t blocks_published = 0;      // the body's blocks that the reader has been handed
  // Declared after the body, so that they go before it.
  std::unique_ptr<ArrivingBytes> arriving;
  std::unique_ptr<Speculation> speculation;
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

/// GETs `url` on `connection` as fetch does, resuming as it does, into `transfer`; yields the
/// final answer's status. No more bytes arrive for a speculative reader afterwards, however it
/// ends.
StepOutcome<long> fetch_into(CURL* connection, const std::string& url, const std::string& roots,
                             const TransferLimits& limits, Transfer& transfer);

/// GETs `url` over HTTPS only (redirects too, at most 10), verifying the server against `roots`,
/// PEM text (empty: the system store), alone. A 200 body that ends early is asked for again,
/// by its rest where the server can tell it is unchanged, while each attempt gets further (at most
/// PACKAGE_ATTEMPTS, a line on standard error each). Fails with the last attempt's words
/// (libcurl's, or that the body would exceed the limit); a refused request is an answer, not a
/// failure.
StepOutcome<HttpAnswer> fetch(const std::string& url, const std::string& roots,
                              const TransferLimits& limits = {});

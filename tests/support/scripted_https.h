// An HTTPS server on loopback that answers each request with exactly the bytes a test scripts,
// cutting the connection where it says: for the faults a library server tidies away (its own
// range handling, whole answers only).
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_peers.h"
#include "support/pki.h"

namespace testing_support {

/// What a ScriptedHttpsServer sends for one request, on a connection of its own.
struct ScriptedAnswer {
  /// The status line and headers, each ending in CRLF; "Connection: close" and the blank line
  /// that ends the head are added.
  std::string head;
  /// The body, of which the first `cut_after` bytes are sent.
  std::string body;
  /// Body bytes sent before the connection is dropped; npos sends the whole body and closes the
  /// TLS session properly.
  size_t cut_after = std::string::npos;
  /// A dropped connection is reset (RST) rather than closed (FIN), without TLS's close.
  bool reset = false;
  /// How long a cut connection is held open, silent, before it is dropped: a stall.
  std::chrono::milliseconds hold{0};
};

/// Answers each request head (request line and headers, up to the blank line).
using Script = std::function<ScriptedAnswer(const std::string& request_head)>;

/// A TLS server on 127.0.0.1 (ephemeral port) with the certificate of `pki`, serving one
/// connection at a time, one request per connection. Throws std::runtime_error when it cannot
/// load the certificate or listen.
class ScriptedHttpsServer {
 public:
  ScriptedHttpsServer(const TestPki& pki, Script script);
  ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
  ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;
  /// "https://localhost:<port>".
  std::string base_url() const;
  /// The request heads received so far, in arrival order; thread-safe.
  std::vector<std::string> heads() const;

 private:
  void serve(int socket);

  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::unique_ptr<LoopbackListener> listener_;  // last: stopped before the rest goes
};

/// The value of header `name` (case-insensitive) in an HTTP head, or empty when it has none.
std::string header_value(const std::string& head, const std::string& name);

}  // namespace testing_support

#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pki.h"

namespace testing_support {

/// Port number asking the kernel for a free ephemeral port.
inline constexpr int EPHEMERAL_PORT = 0;

/// An httplib server on 127.0.0.1 (ephemeral port by default) on its own thread, recording targets.
class BackgroundServer {
 public:
  /// Stops the server and joins its thread.
  virtual ~BackgroundServer();
  /// Not copyable: the listening thread refers to this object.
  BackgroundServer(const BackgroundServer&) = delete;
  /// Not assignable: the listening thread refers to this object.
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  /// Adds a pre-routing hook run after recording; use instead of server().set_pre_routing_handler.
  void set_pre_routing_handler(httplib::Server::HandlerWithResponse handler);
  /// Binds 127.0.0.1:`port` (exclusively), starts the listener and returns once it is accepting.
  void start(int port = EPHEMERAL_PORT);
  /// Stops listening and joins the thread; later connections are refused. Idempotent.
  void stop();
  /// Port chosen by start(); 0 before start().
  int port() const;
  /// "<scheme>://localhost:<port>" without a trailing slash.
  std::string base_url() const;
  /// Raw request targets (path and query exactly as sent), in arrival order; thread-safe.
  std::vector<std::string> request_targets() const;

 protected:
  /// Takes ownership of a configured but not yet bound server; `scheme` is "http" or "https".
  BackgroundServer(std::unique_ptr<httplib::Server> server, std::string scheme);
  /// The wrapped server, exposed by derived classes with its concrete type.
  httplib::Server& base_server();

 private:
  /// Pre-routing handler installed by start(): records the target, then runs the user's hook.
  httplib::Server::HandlerResponse on_request(const httplib::Request& request,
                                              httplib::Response& response);
  /// Body of the listening thread.
  void run();
  /// Blocks until the listener is running; throws if it exits or does not come up in time.
  void wait_until_running() const;

  /// The wrapped httplib server (plain or TLS).
  std::unique_ptr<httplib::Server> server_;
  /// URL scheme used by base_url().
  std::string scheme_;
  /// Bound port, 0 until start() succeeds.
  int port_ = 0;
  /// Set by start(); a server is started at most once.
  bool started_ = false;
  /// Thread running listen_after_bind().
  std::thread thread_;
  /// Set once listen_after_bind() has returned.
  std::atomic<bool> finished_{false};
  /// Optional hook chained after target recording.
  httplib::Server::HandlerWithResponse user_pre_routing_;
  /// Guards targets_.
  mutable std::mutex targets_mutex_;
  /// Request targets seen so far.
  std::vector<std::string> targets_;
};

/// An HTTPS server on 127.0.0.1 (ephemeral port) with certificate files from a TestPki.
class HttpsServer : public BackgroundServer {
 public:
  /// Loads the server certificate and key; throws std::runtime_error if they cannot be used.
  explicit HttpsServer(const TestPki& pki);
  /// The underlying server; register routes before start().
  httplib::SSLServer& server();
};

/// A plain-HTTP server on 127.0.0.1 (ephemeral port), e.g. as a redirect-downgrade target.
class HttpServer : public BackgroundServer {
 public:
  /// Creates the server; nothing is bound until start().
  HttpServer();
  /// The underlying server; register routes before start().
  httplib::Server& server();
};

}  // namespace testing_support

/*
 * Runs httplib servers on a background thread so that a test can act as their client. start()
 * installs the recording hook, binds on the caller's thread, launches the listening thread and
 * waits for it to come up, so routes and hooks have to be registered before it. Requests are
 * handled on httplib's own threads, which share the list of targets with the test under a mutex.
 * stop(), also called by the destructor, ends the listener and joins its thread. The two derived
 * classes differ only in the server and scheme they hand over.
 */
#include "https_server.h"

#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace testing_support {
namespace {

constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";
constexpr const char* URL_HOST = "localhost";
constexpr const char* HTTPS_SCHEME = "https";
constexpr const char* HTTP_SCHEME = "http";
constexpr std::chrono::seconds STARTUP_TIMEOUT{5};
constexpr std::chrono::milliseconds POLL_INTERVAL{1};
// An idle keep-alive connection holds a worker until this expires, which delays stop().
constexpr time_t KEEP_ALIVE_TIMEOUT_SECONDS = 1;

// httplib's default socket setup enables SO_REUSEPORT, which lets a second server silently share
// a fixed port with the first; plain SO_REUSEADDR makes such a clash fail at bind time instead.
void reuse_address_only(socket_t sock) {
  const int enable = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof(enable));
}

// Brings httplib's two bind calls to one result: the bound port, or -1 on failure. bind_to_port
// only reports success, so a requested 8443 is returned as 8443 itself.
int bind_loopback(httplib::Server& server, int port) {
  if (port == EPHEMERAL_PORT) {
    return server.bind_to_any_port(LOOPBACK_ADDRESS);
  }
  return server.bind_to_port(LOOPBACK_ADDRESS, port) ? port : -1;
}

std::unique_ptr<httplib::Server> make_tls_server(const TestPki& pki) {
  auto server =
      std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
  // The SSLServer constructor doesn't throw on a bad certificate or key; it only leaves the server
  // invalid.
  if (!server->is_valid()) {
    const std::string reasons = drain_openssl_errors();
    throw std::runtime_error("HttpsServer: cannot load " + pki.server_cert.string() + " / " +
                             pki.server_key.string() + (reasons.empty() ? "" : ": " + reasons));
  }
  return server;
}

}  // namespace

BackgroundServer::BackgroundServer(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  server_->set_keep_alive_timeout(KEEP_ALIVE_TIMEOUT_SECONDS);
  server_->set_tcp_nodelay(true);  // otherwise Nagle + delayed ACK adds ~40 ms to TLS responses
  server_->set_socket_options(reuse_address_only);
}

BackgroundServer::~BackgroundServer() { stop(); }

void BackgroundServer::set_pre_routing_handler(httplib::Server::HandlerWithResponse handler) {
  if (started_) {
    throw std::logic_error("set_pre_routing_handler must be called before start()");
  }
  user_pre_routing_ = std::move(handler);
}

void BackgroundServer::start(int port) {
  if (started_) {
    throw std::logic_error("server already started");
  }
  // Set before anything can fail, so a start() that throws can't be tried again on the same
  // object.
  started_ = true;
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return on_request(request, response);
      });
  // Binding here and not on the new thread lets a taken port reach the caller as an exception, and
  // port_ is set before a handler can run.
  const int bound = bind_loopback(*server_, port);
  if (bound <= 0) {
    throw std::runtime_error(std::string("cannot bind ") + LOOPBACK_ADDRESS + ":" +
                             std::to_string(port));
  }
  port_ = bound;
  thread_ = std::thread([this] { run(); });
  wait_until_running();
}

void BackgroundServer::stop() {
  // joinable() is false before start() and after a join, which makes a repeated stop() do nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

int BackgroundServer::port() const { return port_; }

std::string BackgroundServer::base_url() const {
  return scheme_ + "://" + URL_HOST + ":" + std::to_string(port_);
}

std::vector<std::string> BackgroundServer::request_targets() const {
  const std::lock_guard lock(targets_mutex_);
  return targets_;
}

httplib::Server& BackgroundServer::base_server() { return *server_; }

httplib::Server::HandlerResponse BackgroundServer::on_request(const httplib::Request& request,
                                                              httplib::Response& response) {
  {
    const std::lock_guard lock(targets_mutex_);
    targets_.push_back(request.target);
  }
  // The lock is released by now, so the hook may call request_targets() without deadlocking on the
  // same mutex.
  if (user_pre_routing_) {
    return user_pre_routing_(request, response);
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void BackgroundServer::run() {
  server_->listen_after_bind();
  finished_ = true;
}

void BackgroundServer::wait_until_running() const {
  const auto deadline = std::chrono::steady_clock::now() + STARTUP_TIMEOUT;
  while (!server_->is_running()) {
    // Ends the wait at once when the listener has failed, instead of sitting out the five seconds.
    if (finished_) {
      throw std::runtime_error("listening thread exited before accepting connections");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("listening thread did not start in time");
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

HttpsServer::HttpsServer(const TestPki& pki)
    : BackgroundServer(make_tls_server(pki), HTTPS_SCHEME) {}

httplib::SSLServer& HttpsServer::server() {
  return static_cast<httplib::SSLServer&>(base_server());
}

HttpServer::HttpServer() : BackgroundServer(std::make_unique<httplib::Server>(), HTTP_SCHEME) {}

httplib::Server& HttpServer::server() { return base_server(); }

}  // namespace testing_support

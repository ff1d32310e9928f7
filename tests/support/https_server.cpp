#include "https_server.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace testing_support {
namespace {

constexpr const char* kLoopbackAddress = "127.0.0.1";
constexpr const char* kUrlHost = "localhost";
constexpr const char* kHttpsScheme = "https";
constexpr const char* kHttpScheme = "http";
constexpr std::chrono::seconds kStartupTimeout{5};
constexpr std::chrono::milliseconds kPollInterval{1};
// An idle keep-alive connection holds a worker until this expires, which delays stop().
constexpr time_t kKeepAliveTimeoutSeconds = 1;

std::unique_ptr<httplib::Server> make_tls_server(const TestPki& pki) {
  auto server =
      std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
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
  server_->set_keep_alive_timeout(kKeepAliveTimeoutSeconds);
  server_->set_tcp_nodelay(true);  // otherwise Nagle + delayed ACK adds ~40 ms to TLS responses
}

BackgroundServer::~BackgroundServer() { stop(); }

void BackgroundServer::set_pre_routing_handler(httplib::Server::HandlerWithResponse handler) {
  if (started_) {
    throw std::logic_error("set_pre_routing_handler must be called before start()");
  }
  user_pre_routing_ = std::move(handler);
}

void BackgroundServer::start() {
  if (started_) {
    throw std::logic_error("server already started");
  }
  started_ = true;
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return on_request(request, response);
      });
  const int port = server_->bind_to_any_port(kLoopbackAddress);
  if (port <= 0) {
    throw std::runtime_error(std::string("cannot bind ") + kLoopbackAddress);
  }
  port_ = port;
  thread_ = std::thread([this] { run(); });
  wait_until_running();
}

void BackgroundServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

int BackgroundServer::port() const { return port_; }

std::string BackgroundServer::base_url() const {
  return scheme_ + "://" + kUrlHost + ":" + std::to_string(port_);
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
  const auto deadline = std::chrono::steady_clock::now() + kStartupTimeout;
  while (!server_->is_running()) {
    if (finished_) {
      throw std::runtime_error("listening thread exited before accepting connections");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("listening thread did not start in time");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

HttpsServer::HttpsServer(const TestPki& pki) : BackgroundServer(make_tls_server(pki), kHttpsScheme) {}

httplib::SSLServer& HttpsServer::server() {
  return static_cast<httplib::SSLServer&>(base_server());
}

HttpServer::HttpServer() : BackgroundServer(std::make_unique<httplib::Server>(), kHttpScheme) {}

httplib::Server& HttpServer::server() { return base_server(); }

}  // namespace testing_support

#include "support/reference_server.h"

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/loopback_peers.h"
#include "support/scratch.h"

namespace testing_support {

namespace {

constexpr auto SERVER_START_LIMIT = std::chrono::seconds(10);
constexpr auto SERVER_STOP_LIMIT = std::chrono::seconds(10);
constexpr auto SERVER_POLL = std::chrono::milliseconds(50);
constexpr const char* PACKAGE_NAME = "dk-linux.zip";

// Each line of nginx's access log, in its default "combined" format, as the part after the
// request's closing quote: status, size and the rest; `request` gets the request line.
std::vector<std::string> log_lines(const std::filesystem::path& log, bool request) {
  std::istringstream lines(read_file(log));
  std::vector<std::string> found;
  for (std::string line; std::getline(lines, line);) {
    const size_t request_start = line.find(" \"") + 2;
    const size_t request_end = line.find("\" ", request_start);
    if (request) {
      const std::string request_line = line.substr(request_start, request_end - request_start);
      const size_t target = request_line.find(' ') + 1;
      found.push_back(request_line.substr(target, request_line.rfind(' ') - target));
    } else {
      found.push_back(line.substr(request_end + 2, 3));
    }
  }
  return found;
}

}  // namespace

ReferenceServer::ReferenceServer(const TestPki& pki, const std::filesystem::path& folder,
                                 const std::string& zip, Http2 http2)
    : folder_(folder), port_(free_port()) {
  write_file(folder / "packages" / PACKAGE_NAME, zip);
  nginx_ = std::make_unique<ChildProcess>(
      Launch{.argv = {NGINX_SERVE, "--port", std::to_string(port_), "--cert",
                      pki.server_cert.string(), "--key", pki.server_key.string(), "--packages",
                      (folder / "packages").string(), "--prefix", (folder / "prefix").string(),
                      "--http2", http2 == Http2::Offered ? "on" : "off"},
             .output = folder / "serve.log"});
  const auto deadline = std::chrono::steady_clock::now() + SERVER_START_LIMIT;
  while (!accepts_connections(port_)) {
    if (std::chrono::steady_clock::now() > deadline || !nginx_->running()) {
      throw std::runtime_error("nginx did not start: " + read_file(folder / "serve.log"));
    }
    std::this_thread::sleep_for(SERVER_POLL);
  }
}

ReferenceServer::~ReferenceServer() { nginx_->stop(SIGTERM, SERVER_STOP_LIMIT); }

void ReferenceServer::publish(const std::string& name, const std::string& contents) const {
  const std::filesystem::path target = folder_ / "packages" / name;
  const std::filesystem::path beside = target.string() + ".new";
  write_file(beside, contents);
  std::filesystem::rename(beside, target);
}

std::vector<std::string> ReferenceServer::statuses() const {
  return log_lines(folder_ / "prefix/logs/access.log", false);
}

std::vector<uint64_t> ReferenceServer::body_bytes() const {
  std::vector<uint64_t> sizes;
  std::istringstream lines(read_file(folder_ / "prefix/logs/access.log"));
  for (std::string line; std::getline(lines, line);) {
    // After the request's closing quote: the status, then the body's size.
    const size_t status = line.find("\" ", line.find(" \"") + 2) + 2;
    sizes.push_back(std::stoull(line.substr(line.find(' ', status) + 1)));
  }
  return sizes;
}

std::vector<std::string> ReferenceServer::targets() const {
  return log_lines(folder_ / "prefix/logs/access.log", true);
}

}  // namespace testing_support

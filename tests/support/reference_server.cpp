/*
 * Runs nginx as a child process on a loopback port and turns its access log into structured
 * requests. The constructor stores the package, launches the server and returns only once the port
 * accepts connections; the destructor stops the child with SIGTERM. The statuses, targets and
 * body_bytes queries go through logged(), which reads and parses the whole log again on each call,
 * so a result is a snapshot of what has been written by then.
 */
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

}  // namespace

// A line holding "GET /a.zip HTTP/1.1" in quotes, then 206 512, gives target /a.zip, protocol
// HTTP/1.1, status 206 and 512 body bytes. The status stays text.
std::vector<LoggedRequest> read_access_log(const std::filesystem::path& log) {
  std::istringstream lines(read_file(log));
  std::vector<LoggedRequest> found;
  for (std::string line; std::getline(lines, line);) {
    // The request line is the first quoted field; after its closing quote, status and size.
    const size_t request_start = line.find(" \"") + 2;
    const size_t request_end = line.find("\" ", request_start);
    const std::string request_line = line.substr(request_start, request_end - request_start);
    const size_t target = request_line.find(' ') + 1;
    LoggedRequest request;
    // Cutting between the first and the last space keeps spaces inside the target as part of it.
    request.target = request_line.substr(target, request_line.rfind(' ') - target);
    request.protocol = request_line.substr(request_line.rfind(' ') + 1);
    std::istringstream after(line.substr(request_end + 2));
    std::string size;
    after >> request.status >> size;
    // The dash needs its own case because std::stoull throws on text without digits.
    request.body_bytes = size == "-" ? 0 : std::stoull(size);
    found.push_back(std::move(request));
  }
  return found;
}

ReferenceServer::ReferenceServer(const TestPki& pki, const std::filesystem::path& folder,
                                 const std::string& zip, Http2 http2, std::optional<int> max_ranges)
    : folder_(folder), port_(free_port()) {
  // write_file makes the packages folder on the way, so the path passed to --packages exists at
  // launch.
  write_file(folder / "packages" / PACKAGE_NAME, zip);
  std::vector<std::string> argv = {NGINX_SERVE,
                                   "--port",
                                   std::to_string(port_),
                                   "--cert",
                                   pki.server_cert.string(),
                                   "--key",
                                   pki.server_key.string(),
                                   "--packages",
                                   (folder / "packages").string(),
                                   "--prefix",
                                   (folder / "prefix").string(),
                                   "--http2",
                                   http2 == Http2::Offered ? "on" : "off"};
  if (max_ranges) argv.insert(argv.end(), {"--max-ranges", std::to_string(*max_ranges)});
  nginx_ = std::make_unique<ChildProcess>(Launch{.argv = argv, .output = folder / "serve.log"});
  const auto deadline = std::chrono::steady_clock::now() + SERVER_START_LIMIT;
  while (!accepts_connections(port_)) {
    // Watching the child as well as the clock ends the wait as soon as it exits. A throw here
    // skips ~ReferenceServer, so only the destruction of nginx_ itself then cleans up.
    if (std::chrono::steady_clock::now() > deadline || !nginx_->running()) {
      throw std::runtime_error("nginx did not start: " + read_file(folder / "serve.log"));
    }
    std::this_thread::sleep_for(SERVER_POLL);
  }
}

ReferenceServer::~ReferenceServer() { nginx_->stop(SIGTERM, SERVER_STOP_LIMIT); }

void ReferenceServer::publish(const std::string& name, const std::string& contents) const {
  const std::filesystem::path target = folder_ / "packages" / name;
  // The new file lies in the same folder, so the rename stays within one file system and replaces
  // the target in one step: a reader opens either the old contents or the new, never a
  // half-written file.
  const std::filesystem::path beside = target.string() + ".new";
  write_file(beside, contents);
  std::filesystem::rename(beside, target);
}

// The path lies under the folder passed as --prefix. Throws when the log can't be opened, as
// read_file does.
std::vector<LoggedRequest> ReferenceServer::logged() const {
  return read_access_log(folder_ / "prefix/logs/access.log");
}

std::vector<std::string> ReferenceServer::statuses() const {
  std::vector<std::string> found;
  for (const LoggedRequest& request : logged()) found.push_back(request.status);
  return found;
}

std::vector<uint64_t> ReferenceServer::body_bytes() const {
  std::vector<uint64_t> found;
  for (const LoggedRequest& request : logged()) found.push_back(request.body_bytes);
  return found;
}

std::vector<std::string> ReferenceServer::targets() const {
  std::vector<std::string> found;
  for (const LoggedRequest& request : logged()) found.push_back(request.target);
  return found;
}

}  // namespace testing_support

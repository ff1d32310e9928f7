// The reference distribution server: deploy/nginx/serve, the real nginx with the configuration
// the maker deploys, serving a packages folder of the test's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/pki.h"

namespace testing_support {

/// One request as a server's access log in the "combined" format gives it.
struct LoggedRequest {
  std::string target;
  std::string status;
  uint64_t body_bytes = 0;  // "-" counts as none
  std::string protocol;     // as the request line gives it: "HTTP/1.1", "HTTP/2.0"
};

/// The requests logged in `log`, a "combined" access log, in order.
std::vector<LoggedRequest> read_access_log(const std::filesystem::path& log);

/// Whether the reference server offers HTTP/2 beside HTTP/1.1.
enum class Http2 { Offered, Off };

/// deploy/nginx/serve serving `zip` as the dk/linux package, with its packages, prefix and log in
/// `folder`, on a free loopback port; stopped when the object goes.
class ReferenceServer {
 public:
  /// Starts nginx, with `max_ranges` (nginx's directive) where it is set; throws
  /// std::runtime_error when it does not come up.
  ReferenceServer(const TestPki& pki, const std::filesystem::path& folder, const std::string& zip,
                  Http2 http2 = Http2::Offered, std::optional<int> max_ranges = std::nullopt);
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  /// The port nginx listens on.
  int port() const { return port_; }
  /// Puts `contents` into the packages folder as `name`, as a release does: written beside it,
  /// then renamed over the file there.
  void publish(const std::string& name, const std::string& contents) const;
  /// The status of each request answered so far, from nginx's access log.
  std::vector<std::string> statuses() const;
  /// The target of each request answered so far, from nginx's access log.
  std::vector<std::string> targets() const;
  /// The body bytes sent for each request answered so far, from nginx's access log.
  std::vector<uint64_t> body_bytes() const;
  /// Each request answered so far, from nginx's access log.
  std::vector<LoggedRequest> logged() const;

 private:
  std::filesystem::path folder_;
  int port_;
  std::unique_ptr<ChildProcess> nginx_;
};

}  // namespace testing_support

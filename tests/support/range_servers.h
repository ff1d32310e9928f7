// Servers from Debian's packages that hosts serve releases with, serving a packages folder of the
// test's as the reference nginx does: Apache 2.4 with a MaxRanges of the test's (past it, the
// whole file), lighttpd (the first 10 parts of a multipart answer, silently) and Caddy's file
// server (HTTP/2 offered, as Caddy does unless told not to).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/pki.h"
#include "support/reference_server.h"

namespace testing_support {

/// A server from Debian's packages on a free loopback port, with the installer's addresses mapped
/// to the files of `folder`/packages, its configuration and its access log in `folder` (and
/// everything else it writes: Caddy's storage, its saved configuration); stopped when the object
/// goes.
class PackagedServer {
 public:
  enum class Kind { Apache, Lighttpd, Caddy };
  /// Starts the server with `zip` as the dk/linux package (Apache with `max_ranges` as its
  /// MaxRanges); throws std::runtime_error when it does not come up.
  PackagedServer(Kind kind, const TestPki& pki, const std::filesystem::path& folder,
                 const std::string& zip, int max_ranges = 0);
  ~PackagedServer();
  PackagedServer(const PackagedServer&) = delete;
  PackagedServer& operator=(const PackagedServer&) = delete;

  int port() const { return port_; }
  /// Puts `contents` into the packages folder as `name`: written beside it, then renamed over it.
  void publish(const std::string& name, const std::string& contents) const;
  /// Each request answered so far, from the server's access log.
  std::vector<LoggedRequest> logged() const;

 private:
  Kind kind_;
  std::filesystem::path folder_;
  int port_;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace testing_support

// A distribution server whose answers the test holds back until it lets them go.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/pki.h"

namespace testing_support {

/// A gate that threads wait at until the test opens it; once open it stays open. A waiter goes
/// on by itself after `limit`, so that a gate left shut cannot hold a test for ever.
class Gate {
 public:
  explicit Gate(std::chrono::milliseconds limit) : limit_(limit) {}
  /// Waits until the gate is open, or `limit` has passed.
  void wait();
  /// Opens the gate: every waiter, and every later one, goes on.
  void open();

 private:
  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

/// The distribution server that test builds name: HTTPS on the fixed loopback port
/// TAVENA_TEST_PORT with the server certificate of `pki`, answering every /installer request as
/// `answer` says. A held server keeps each request waiting until release().
class PackageServer {
 public:
  /// How a request for the package is answered.
  using Answer = std::function<void(httplib::Response&)>;
  /// Whether requests wait for release() before they are answered.
  enum class Hold { No, UntilReleased };
  /// Starts serving; throws std::runtime_error when the port is taken.
  PackageServer(const TestPki& pki, Answer answer, Hold hold);
  /// Releases held requests, then stops the server.
  ~PackageServer();
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  /// Lets every held request, and every later one, be answered.
  void release() { gate_.open(); }
  /// Waits up to `timeout` until at least `count` requests have arrived; false when they did not.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  /// The request targets (path and query) in arrival order.
  std::vector<std::string> targets() const { return server_.request_targets(); }

 private:
  Answer answer_;
  Gate gate_;
  /// The server itself; last, so that it stops before what its handlers use goes.
  HttpsServer server_;
};

/// An answer with `status`, and with `zip` as its body when the status is 200.
PackageServer::Answer package_answer(int status, std::string zip);

}  // namespace testing_support

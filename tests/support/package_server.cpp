/*
 * Serves /installer over HTTPS, passing each request through a gate before the chosen answer is
 * written. Requests are recorded before they reach the gate, so wait_for_requests() also counts
 * those still held.
 */
#include "support/package_server.h"

#include <thread>
#include <utility>

namespace testing_support {
namespace {

constexpr int STATUS_OK = 200;
constexpr const char* ZIP_TYPE = "application/zip";
constexpr std::chrono::seconds HOLD_LIMIT{60};  // longer than any test holds an answer
constexpr std::chrono::milliseconds POLL_INTERVAL{10};

}  // namespace

void Gate::wait() {
  std::unique_lock lock(mutex_);
  // The predicate covers a gate already open and spurious wakeups; the result is ignored because a
  // timeout also lets the waiter go on.
  opened_.wait_for(lock, limit_, [this] { return open_; });
}

void Gate::open() {
  const std::lock_guard lock(mutex_);
  open_ = true;
  opened_.notify_all();
}

PackageServer::PackageServer(const TestPki& pki, Answer answer, Hold hold)
    : answer_(std::move(answer)), gate_(HOLD_LIMIT), server_(pki) {
  if (hold == Hold::No) gate_.open();
  server_.server().Get("/installer", [this](const httplib::Request&, httplib::Response& response) {
    gate_.wait();
    answer_(response);
  });
  server_.start(TAVENA_TEST_PORT);
}

PackageServer::~PackageServer() {
  // Stopping joins the server's threads, so a request still held at the gate would delay it by up
  // to 60 seconds.
  release();
  server_.stop();
}

bool PackageServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (targets().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return true;
}

PackageServer::Answer package_answer(int status, std::string zip) {
  return [status, zip = std::move(zip)](httplib::Response& response) {
    response.status = status;
    if (status == STATUS_OK) response.set_content(zip, ZIP_TYPE);
  };
}

}  // namespace testing_support

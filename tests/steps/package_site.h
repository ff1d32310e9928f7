// What the fault tests of the download step share: a package site on loopback HTTPS and the
// download step run as the installer runs it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "steps/base/step_outcome.h"
#include "support/https_server.h"
#include "support/layout_paths.h"
#include "support/scratch.h"

namespace testing_support {

/// The package request's target, as the server sees it.
inline constexpr const char* REQUEST_TARGET = "/installer?mode=dk&op_system=linux";

/// The download driver built beside the running test program: the installer's run without a
/// window (tests/steps/download_driver.cpp).
std::string download_driver();

/// The query of `request`'s target, after its "?".
std::string request_query(const httplib::Request& request);

/// A small package laid out as Tavena's: the program, its icon and plugins/updater.
const std::vector<Member>& package_members();

/// The lines of a successful download step into `folder`.
std::string success_lines(const std::filesystem::path& folder);

/// Runs the download step for "stable", "dk", "linux", capturing its lines into `lines` and its
/// lines on standard error into `errors` when given.
StepOutcome<std::string> run_download(std::string* lines, std::string* errors = nullptr);

/// A certificate authority made now and an HTTPS server on 127.0.0.1 whose /installer answers as
/// the test says (the package of package_members() until told otherwise). Further routes go on
/// server() before start(), which points URL_CURRENT and CA_CURRENT at it and resets
/// LIMITS_CURRENT, KEY_CURRENT and PATH_CURRENT.
class PackageSite {
 public:
  /// How /installer answers.
  using Answer = std::function<void(httplib::Response&)>;
  PackageSite();
  /// The server, to add routes before start().
  httplib::SSLServer& server() { return server_.server(); }
  /// Starts serving and points the run-wide values at the server.
  void start();
  /// Makes /installer answer as `answer` says.
  void answer(Answer answer);
  /// Makes /installer answer 200 with `zip` as the body.
  void answer_package(const std::string& zip);
  /// "https://localhost:<port>".
  std::string base_url() const { return server_.base_url(); }
  /// The port the server listens on.
  int port() const { return server_.port(); }
  /// The roots that trust the server.
  const TestPki& pki() const { return pki_; }
  /// Request targets so far, in arrival order.
  std::vector<std::string> request_targets() const { return server_.request_targets(); }

 private:
  ScratchFolder scratch_;
  TestPki pki_;
  HttpsServer server_;
  std::mutex mutex_;
  Answer answer_;
};

/// An answer of 200 with `body` in chunks of `chunk_bytes`, its length not announced.
PackageSite::Answer chunked_answer(const std::string& body, size_t chunk_bytes);

}  // namespace testing_support

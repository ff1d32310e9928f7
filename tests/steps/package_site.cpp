/*
 * Serves a small package over loopback HTTPS and runs the download step against it, capturing what
 * it prints. A site answers with its package from construction on; start() then points the
 * run-wide settings at it, so it must come before run_download(). A test may swap the answer while
 * the server runs, since a mutex guards it.
 */
#include "package_site.h"

#include <gtest/gtest.h>

#include "steps/base/layout.h"
#include "steps/base/settings.h"
#include "steps/download.h"
#include "support/console_capture.h"

namespace testing_support {

std::string download_driver() {
  return (std::filesystem::canonical("/proc/self/exe").parent_path() / "download_driver").string();
}

std::string request_query(const httplib::Request& request) {
  // Without a "?", find gives npos, and npos + 1 wraps to 0, so the whole target comes back.
  return request.target.substr(request.target.find('?') + 1);
}

const std::vector<Member>& package_members() {
  static const std::vector<Member> members = {
      {"tavena-linux_x64", "#!/bin/sh\necho tavena\n"},
      {"tavena.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>"},
      {"plugins/", ""},
      {"plugins/updater", "#!/bin/sh\necho updater\n"},
  };
  return members;
}

std::string success_lines(const std::filesystem::path& folder) {
  // These names repeat package_members() in archive order; change both together.
  return "Files in the zip: ['tavena-linux_x64', 'tavena.svg', 'plugins/', 'plugins/updater']\n"
         "Ruta al archivo empaquetado: " +
         std::filesystem::canonical("/proc/self/exe").parent_path().string() +
         "/uninstaller\n"
         "Tavena " +
         folder.string() + " (stable) downloaded successfully.\n";
}

StepOutcome<std::string> run_download(std::string* lines, std::string* errors) {
  const ConsoleCapture console;
  auto outcome =
      download_tavena_version("stable", std::string(MODE_DESKTOP), std::string(SYSTEM_LINUX));
  *lines = console.output();
  if (errors != nullptr) *errors = console.errors();
  return outcome;
}

PackageSite::PackageSite() : pki_(make_test_pki(scratch_.path())), server_(pki_) {
  answer_package(make_zip(package_members()));
  server_.server().Get("/installer", [this](const httplib::Request&, httplib::Response& response) {
    // The lock is held while the answer runs, so an answer that calls answer() itself would
    // deadlock.
    const std::lock_guard lock(mutex_);
    answer_(response);
  });
}

void PackageSite::start() {
  server_.start();
  URL_CURRENT = server_.base_url();
  CA_CURRENT = read_file(pki_.ca_cert);
  // Clears what an earlier test in this process may have set.
  KEY_CURRENT.clear();
  PATH_CURRENT.clear();
  LIMITS_CURRENT = TransferLimits{};
}

void PackageSite::answer(Answer answer) {
  const std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void PackageSite::answer_package(const std::string& zip) {
  answer([zip](httplib::Response& response) { response.set_content(zip, "application/zip"); });
}

PackageSite::Answer chunked_answer(const std::string& body, size_t chunk_bytes) {
  // Copies the body, because the provider runs after the handler has returned.
  return [body, chunk_bytes](httplib::Response& response) {
    response.set_chunked_content_provider(
        "application/zip", [body, chunk_bytes](size_t offset, httplib::DataSink& sink) {
          if (offset >= body.size()) {
            sink.done();
          } else {
            // Ten bytes in chunks of four go out as 4, 4 and 2; the call at offset 10 then ends
            // the body.
            sink.write(body.data() + offset, std::min(chunk_bytes, body.size() - offset));
          }
          return true;
        });
  };
}

}  // namespace testing_support

#include "steps/net/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "steps/base/files.h"

namespace {

constexpr std::array<std::string_view, 5> BUNDLES = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL and their kin
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL: the extracted store
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, Arch
};
constexpr const char* CERT_FILE_VARIABLE = "SSL_CERT_FILE";
constexpr const char* CERT_DIR_VARIABLE = "SSL_CERT_DIR";
constexpr char FOLDER_SEPARATOR = ':';
constexpr const char* NO_ROOTS =
    "can't find the system's trusted roots: no CA bundle under /etc/ssl or /etc/pki, and "
    "SSL_CERT_FILE and SSL_CERT_DIR are unset";

// Empty when `path` is a readable file (`folder` false) or searchable folder (`folder` true); the
// reason otherwise.
std::string unusable(std::string_view path, bool folder) {
  const std::string name(path);
  struct stat status {};
  if (stat(name.c_str(), &status) != 0) return errno_text();
  if (folder != S_ISDIR(status.st_mode)) return folder ? "Not a directory" : "Is a directory";
  if (access(name.c_str(), folder ? R_OK | X_OK : R_OK) != 0) return errno_text();
  return "";
}

// The folders of `list` (as SSL_CERT_DIR holds them, separated by colons, as OpenSSL reads it)
// that can be searched, joined the same way; empty with the first folder's reason in `reason` when
// none can.
std::string usable_folders(std::string_view list, std::string& reason) {
  std::string usable;
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(FOLDER_SEPARATOR, start), list.size());
    const std::string_view folder = list.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;  // OpenSSL passes over empty entries too
    if (auto why = unusable(folder, true); !why.empty()) {
      if (reason.empty()) reason = std::move(why);
      continue;
    }
    if (!usable.empty()) usable += FOLDER_SEPARATOR;
    usable += folder;
  }
  return usable;
}

std::string_view environment(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "";
}

}  // namespace

const std::span<const std::string_view> SYSTEM_BUNDLES = BUNDLES;

StepOutcome<TrustStore> find_trust_store(std::string_view cert_file, std::string_view cert_dir,
                                         std::span<const std::string_view> bundles) {
  // A place the user names is taken as named: a mistake there is reported, not passed over.
  if (!cert_file.empty() || !cert_dir.empty()) {
    if (!cert_file.empty()) {
      if (auto reason = unusable(cert_file, false); !reason.empty()) {
        return fail("can't read the trusted roots " + std::string(cert_file) + ": " + reason);
      }
    }
    std::string folders;
    if (!cert_dir.empty()) {
      std::string reason;
      folders = usable_folders(cert_dir, reason);
      if (folders.empty()) {
        if (reason.empty()) reason = "it names no folder";
        return fail("can't read the trusted roots " + std::string(cert_dir) + ": " + reason);
      }
    }
    return TrustStore{std::string(cert_file), std::move(folders)};
  }
  for (const std::string_view bundle : bundles) {
    if (unusable(bundle, false).empty()) return TrustStore{std::string(bundle), ""};
  }
  return fail(NO_ROOTS);
}

StepOutcome<TrustStore> system_trust_store() {
  return find_trust_store(environment(CERT_FILE_VARIABLE), environment(CERT_DIR_VARIABLE),
                          SYSTEM_BUNDLES);
}

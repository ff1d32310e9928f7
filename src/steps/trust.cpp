#include "steps/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "steps/files.h"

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
    if (!cert_dir.empty()) {
      if (auto reason = unusable(cert_dir, true); !reason.empty()) {
        return fail("can't read the trusted roots " + std::string(cert_dir) + ": " + reason);
      }
    }
    return TrustStore{std::string(cert_file), std::string(cert_dir)};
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

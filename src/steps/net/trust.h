// Finding the system's trusted roots. Libraries built on one distribution look for the roots only
// where that distribution keeps them; the installer ships to all of them, so it looks itself.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "steps/base/step_outcome.h"

/// Where the trusted roots lie: a PEM bundle, folders of hashed certificates (separated by colons,
/// as OpenSSL reads them), or both; an empty member names none.
struct TrustStore {
  std::string file;
  std::string folder;
  /// Equal when both places are.
  bool operator==(const TrustStore&) const = default;
};

/// The PEM bundles of the common distributions, in the order they are tried.
extern const std::span<const std::string_view> SYSTEM_BUNDLES;

/// The trusted roots that `cert_file` and `cert_dir` (the SSL_CERT_FILE and SSL_CERT_DIR
/// conventions; empty when unset) name, else the first readable regular file of `bundles`.
/// `cert_dir` is a list of folders separated by colons, of which those that can be searched are
/// kept. Fails when the named file cannot be read, when none of the named folders can, and when
/// there are no roots at all.
StepOutcome<TrustStore> find_trust_store(std::string_view cert_file, std::string_view cert_dir,
                                         std::span<const std::string_view> bundles);

/// The system's trusted roots: find_trust_store over this process's environment and
/// SYSTEM_BUNDLES; fails as it does.
StepOutcome<TrustStore> system_trust_store();

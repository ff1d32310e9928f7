#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

/// Options for one server certificate.
struct CertificateOptions {
  /// DNS names placed in the subjectAltName extension.
  std::vector<std::string> dns_names = {"localhost"};
  /// IPv4/IPv6 literals placed in the subjectAltName extension.
  std::vector<std::string> ip_addresses = {"127.0.0.1", "::1"};
  /// When true the validity window lies entirely in the past.
  bool expired = false;
  /// The CA's common name; empty gives every test CA the same one. OpenSSL looks a root up by its
  /// name, so roots meant to be told apart need names of their own.
  std::string ca_common_name{};
};

/// A CA and one server certificate signed by it, written as PEM files into a directory.
struct TestPki {
  /// Self-signed CA certificate: dir/<prefix>ca.pem.
  std::filesystem::path ca_cert;
  /// Server leaf certificate only (no chain): dir/<prefix>server.pem.
  std::filesystem::path server_cert;
  /// Unencrypted PKCS#8 private key of the server certificate: dir/<prefix>server-key.pem.
  std::filesystem::path server_key;
};

/// Writes a fresh EC P-256 CA and a server certificate it signed; throws std::runtime_error.
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& prefix = "",
                      const CertificateOptions& options = {});

/// The name OpenSSL looks the root in the PEM file `certificate` up by in a folder of hashed
/// certificates: its subject's hash, then ".0"; throws std::runtime_error.
std::string hashed_name(const std::filesystem::path& certificate);

/// Empties this thread's OpenSSL error queue into one "; "-separated string (empty if none).
std::string drain_openssl_errors();

}  // namespace testing_support

/*
 * Makes a throwaway certificate authority and a TLS server certificate signed by it, and writes
 * them as PEM files. make_test_pki() builds the CA first, as the server certificate takes its
 * issuer name, authority key identifier and signature from it. Both certificates go through
 * new_certificate(), then get an issuer and extensions, and are signed last. OpenSSL handles are
 * held in unique_ptrs, and a failed step throws std::runtime_error with the reasons drained from
 * OpenSSL's error queue. The CA's private key isn't written, so it is gone once the call returns.
 */
#include "pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace testing_support {
namespace {

constexpr long SECONDS_PER_HOUR = 60L * 60L;
constexpr long SECONDS_PER_DAY = 24L * SECONDS_PER_HOUR;
constexpr int SERIAL_BITS = 127;  // positive, fits the 20-octet limit with room to spare
constexpr std::size_t ERROR_TEXT_SIZE = 256;
constexpr std::size_t HASHED_NAME_BYTES = 16;  // eight hex digits, ".0" and the NUL
constexpr const char* CURVE_NAME = "P-256";
constexpr const char* CA_COMMON_NAME = "testing_support CA";
constexpr const char* SERVER_COMMON_NAME = "testing_support server";
constexpr const char* CA_FILE_NAME = "ca.pem";
constexpr const char* SERVER_CERT_FILE_NAME = "server.pem";
constexpr const char* SERVER_KEY_FILE_NAME = "server-key.pem";

/// Offsets from now, in seconds, of a certificate's notBefore and notAfter.
struct Validity {
  long not_before;
  long not_after;
};

// Starts an hour back, at -3600 seconds, so that a slightly slow clock still accepts the
// certificate, and ends 86400 seconds ahead.
constexpr Validity CURRENT_VALIDITY{-SECONDS_PER_HOUR, SECONDS_PER_DAY};
// From -864000 to -777600 seconds: a one-day certificate that ended nine days ago.
constexpr Validity EXPIRED_VALIDITY{-10L * SECONDS_PER_DAY, -9L * SECONDS_PER_DAY};

/// Adapts an OpenSSL free function to a std::unique_ptr deleter.
template <auto FreeFunction>
struct Deleter {
  template <typename T>
  void operator()(T* handle) const {
    FreeFunction(handle);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME_free>>;
using Ia5StringPtr = std::unique_ptr<ASN1_IA5STRING, Deleter<ASN1_IA5STRING_free>>;
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;

/// A key pair together with the certificate issued for it.
struct Credential {
  PkeyPtr key;
  X509Ptr cert;
};

[[noreturn]] void throw_openssl_error(const std::string& step) {
  const std::string reasons = drain_openssl_errors();
  throw std::runtime_error("make_test_pki: " + step + " failed" +
                           (reasons.empty() ? std::string() : ": " + reasons));
}

void check(bool ok, const std::string& step) {
  if (!ok) {
    throw_openssl_error(step);
  }
}

PkeyPtr generate_key() {
  PkeyPtr key(EVP_EC_gen(CURVE_NAME));
  check(key != nullptr, "EC P-256 key generation");
  return key;
}

void set_random_serial(X509* cert) {
  BignumPtr random(BN_new());
  // The top bit is forced on, so the serial is at least 2^126 and never zero; 127 bits leave the
  // sign bit of the 16 octets clear.
  check(random != nullptr &&
            BN_rand(random.get(), SERIAL_BITS, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1,
        "serial number generation");
  Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(random.get(), nullptr));
  check(serial != nullptr && X509_set_serialNumber(cert, serial.get()) == 1, "setting serial");
}

void set_validity(X509* cert, Validity validity) {
  check(X509_gmtime_adj(X509_getm_notBefore(cert), validity.not_before) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), validity.not_after) != nullptr,
        "setting validity");
}

void set_common_name(X509* cert, const std::string& common_name) {
  const auto* text = reinterpret_cast<const unsigned char*>(common_name.c_str());
  check(X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8, text, -1, -1,
                                   0) == 1,
        "setting subject CN");
}

X509Ptr new_certificate(EVP_PKEY* key, const std::string& common_name, Validity validity) {
  X509Ptr cert(X509_new());
  check(cert != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1, "creating X509");
  set_random_serial(cert.get());
  set_validity(cert.get(), validity);
  set_common_name(cert.get(), common_name);
  check(X509_set_pubkey(cert.get(), key) == 1, "setting public key");
  return cert;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context tells OpenSSL which certificates to read: "hash" is computed from the public key
  // of `cert`, and "keyid:always" copies the key identifier of `issuer`. The public key, and the
  // issuer's own identifier, must therefore be set before.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, &context, nid, value));
  check(extension != nullptr && X509_add_ext(cert, extension.get(), -1) == 1,
        std::string("adding extension ") + OBJ_nid2sn(nid) + "=" + value);
}

GeneralNamePtr dns_name(const std::string& name) {
  Ia5StringPtr text(ASN1_IA5STRING_new());
  check(text != nullptr &&
            ASN1_STRING_set(text.get(), name.data(), static_cast<int>(name.size())) == 1,
        "encoding DNS name " + name);
  GeneralNamePtr general(GENERAL_NAME_new());
  check(general != nullptr, "allocating GENERAL_NAME");
  // The set0 call takes ownership of the string, so it is released only here, after the last step
  // that can throw.
  GENERAL_NAME_set0_value(general.get(), GEN_DNS, text.release());
  return general;
}

GeneralNamePtr ip_name(const std::string& address) {
  OctetStringPtr octets(a2i_IPADDRESS(address.c_str()));
  check(octets != nullptr, "parsing IP address '" + address + "'");
  GeneralNamePtr general(GENERAL_NAME_new());
  check(general != nullptr, "allocating GENERAL_NAME");
  GENERAL_NAME_set0_value(general.get(), GEN_IPADD, octets.release());
  return general;
}

void append_name(GENERAL_NAMES* names, GeneralNamePtr name) {
  // check() throws before the release when the push fails, so the entry is still freed by `name`.
  check(sk_GENERAL_NAME_push(names, name.get()) > 0, "appending subjectAltName entry");
  name.release();  // the stack owns it now
}

void add_subject_alt_names(X509* cert, const CertificateOptions& options) {
  // X.509 doesn't allow an empty subjectAltName, so without names the extension is left out.
  if (options.dns_names.empty() && options.ip_addresses.empty()) {
    return;
  }
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  check(names != nullptr, "allocating subjectAltName");
  for (const std::string& name : options.dns_names) {
    append_name(names.get(), dns_name(name));
  }
  for (const std::string& address : options.ip_addresses) {
    append_name(names.get(), ip_name(address));
  }
  check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
        "adding subjectAltName");
}

void sign(X509* cert, EVP_PKEY* issuer_key) {
  // X509_sign returns the signature's size, not 1, on success. The signature covers the
  // certificate's other fields, so nothing may be changed after it.
  check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "signing certificate");
}

Credential make_ca(const std::string& common_name) {
  PkeyPtr key = generate_key();
  X509Ptr cert = new_certificate(key.get(), common_name, CURRENT_VALIDITY);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1,
        "setting CA issuer");
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  sign(cert.get(), key.get());
  return {std::move(key), std::move(cert)};
}

Credential make_server(const Credential& ca, const CertificateOptions& options) {
  PkeyPtr key = generate_key();
  // Only the server certificate expires; the CA stays current, so a client's refusal is about the
  // server certificate's dates.
  const Validity validity = options.expired ? EXPIRED_VALIDITY : CURRENT_VALIDITY;
  X509Ptr cert = new_certificate(key.get(), SERVER_COMMON_NAME, validity);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) == 1,
        "setting server issuer");
  add_extension(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
  add_extension(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
  add_subject_alt_names(cert.get(), options);
  sign(cert.get(), ca.key.get());
  return {std::move(key), std::move(cert)};
}

BioPtr open_for_writing(const std::filesystem::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  check(bio != nullptr, "opening " + path.string());
  return bio;
}

void write_certificate(const std::filesystem::path& path, X509* cert) {
  BioPtr bio = open_for_writing(path);
  // Flushing brings a failed write, such as on a full disk, to light here; freeing the BIO would
  // drop the error.
  check(PEM_write_bio_X509(bio.get(), cert) == 1 && BIO_flush(bio.get()) == 1,
        "writing " + path.string());
}

void write_private_key(const std::filesystem::path& path, EVP_PKEY* key) {
  BioPtr bio = open_for_writing(path);
  // With no cipher given the key is stored without a password, so the server can load it from the
  // path alone.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            BIO_flush(bio.get()) == 1,
        "writing " + path.string());
}

}  // namespace

std::string drain_openssl_errors() {
  std::string reasons;
  // ERR_get_error removes the oldest entry of this thread's queue and returns 0 when it is empty,
  // so two errors come out as "first; second" and none stay behind for a later message.
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    std::array<char, ERROR_TEXT_SIZE> text{};
    ERR_error_string_n(code, text.data(), text.size());
    reasons += reasons.empty() ? "" : "; ";
    reasons += text.data();
  }
  return reasons;
}

TestPki make_test_pki(const std::filesystem::path& dir, const std::string& prefix,
                      const CertificateOptions& options) {
  // Leftovers from earlier OpenSSL calls on this thread would otherwise show up in this call's
  // messages.
  ERR_clear_error();
  std::filesystem::create_directories(dir);
  // A prefix of "a-" gives a-ca.pem, a-server.pem and a-server-key.pem, so several sets can share
  // a folder; the same prefix overwrites.
  const TestPki pki{dir / (prefix + CA_FILE_NAME), dir / (prefix + SERVER_CERT_FILE_NAME),
                    dir / (prefix + SERVER_KEY_FILE_NAME)};
  const Credential ca =
      make_ca(options.ca_common_name.empty() ? CA_COMMON_NAME : options.ca_common_name);
  const Credential server = make_server(ca, options);
  write_certificate(pki.ca_cert, ca.cert.get());
  write_certificate(pki.server_cert, server.cert.get());
  write_private_key(pki.server_key, server.key.get());
  return pki;
}

std::string hashed_name(const std::filesystem::path& certificate) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certificate.c_str(), "r"), &std::fclose);
  if (!file) throw std::runtime_error("can't open " + certificate.string());
  std::unique_ptr<X509, void (*)(X509*)> root(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                              &X509_free);
  if (!root) throw std::runtime_error("can't read " + certificate.string());
  std::array<char, HASHED_NAME_BYTES> name{};
  // OpenSSL looks up roots in a certificate folder by this name. Zero padding matters: a hash of
  // 0x1a2b3c gives "001a2b3c.0". The hash depends on the subject alone, so two CAs with the same
  // common name get the same file name.
  std::snprintf(name.data(), name.size(), "%08lx.0", X509_subject_name_hash(root.get()));
  return name.data();
}

}  // namespace testing_support

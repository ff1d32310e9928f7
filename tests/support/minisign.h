// The maker's signatures as the minisign tool makes them: key pairs made at test time, and
// signature files over test packages.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

/// A minisign key pair without a password, as files, and its public key's base64 line.
struct MinisignKeys {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  /// The public key as KEY_CURRENT and TAVENA_PACKAGE_KEY take it.
  std::string public_key;
};

/// What the package signature is made over: minisign's default prehashed form, or the legacy
/// form over the bytes.
enum class SignatureForm { Prehashed, Legacy };

/// Makes a fresh key pair with `minisign -G -W` as <folder>/<name>.pub and <name>.key; throws
/// std::runtime_error when minisign fails.
MinisignKeys make_minisign_keys(const std::filesystem::path& folder,
                                const std::string& name = "maker");

/// The key pair that an earlier make_minisign_keys left in `folder` under `name`, as the build
/// makes one for programs built with a key; throws std::runtime_error when it cannot be read.
MinisignKeys read_minisign_keys(const std::filesystem::path& folder,
                                const std::string& name = "maker");

/// The key ID as minisign shows it, read from the comment of the public key file.
std::string shown_key_id(const MinisignKeys& keys);

/// Two key pairs made once for the whole test program, as minisign takes a while: the maker's,
/// and another that the maker's key must not take.
struct TestSigners {
  MinisignKeys maker;
  MinisignKeys other;
};
/// The test program's TestSigners, made on first use in a folder that lasts as long as it.
const TestSigners& test_signers();

/// Signs the file at `file` with `minisign -S`, in `form`, with `trusted_comment` when not empty
/// (minisign's own otherwise); yields the signature file's text. Throws std::runtime_error.
std::string minisign_signature(const MinisignKeys& keys, const std::filesystem::path& file,
                               SignatureForm form = SignatureForm::Prehashed,
                               const std::string& trusted_comment = "");

/// The name a package is signed under, as the release steps sign it: minisign's default trusted
/// comment then holds "file:dk-linux.zip", which the installer requires.
inline constexpr const char* SIGNED_PACKAGE_NAME = "dk-linux.zip";

/// Signs `bytes` as minisign_signature does, through a file named SIGNED_PACKAGE_NAME in a folder
/// of its own in `folder`.
std::string minisign_bytes(const MinisignKeys& keys, const std::filesystem::path& folder,
                           const std::string& bytes, SignatureForm form = SignatureForm::Prehashed,
                           const std::string& trusted_comment = "");

}  // namespace testing_support

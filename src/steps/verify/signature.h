// The maker's signature on a package: minisign's public keys and signature files, read here and
// checked with OpenSSL's Ed25519 and BLAKE2b-512.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "steps/base/step_outcome.h"
#include "steps/verify/hash.h"

/// The largest signature file read: minisign's own are some 300 bytes, a long trusted comment
/// included.
inline constexpr size_t MOST_SIGNATURE_FILE_BYTES = 4096;
/// What is added to the package's path to ask for its signature.
inline constexpr std::string_view SIGNATURE_SUFFIX = ".minisig";

/// The eight bytes that name a minisign key pair, in the order they are stored.
using KeyId = std::array<unsigned char, 8>;
/// An Ed25519 signature.
using Ed25519Signature = std::array<unsigned char, 64>;

/// A minisign public key: the name of its pair and its Ed25519 key.
struct PublicKey {
  KeyId id{};
  std::array<unsigned char, 32> key{};
};

/// What the package signature was made over: the package's BLAKE2b-512 hash (minisign's default)
/// or, in the legacy form, its bytes. Only the first is taken: the two bytes that tell them apart
/// lie outside what the global signature covers.
enum class SignedOver { Hash, Bytes };

/// A minisign signature file: the signature over the package, and the global signature over that
/// signature and the trusted comment.
struct PackageSignature {
  SignedOver form = SignedOver::Hash;
  KeyId key_id{};
  Ed25519Signature package{};
  std::string trusted_comment;
  Ed25519Signature global{};
};

/// The signature address for the package at `package_url`: SIGNATURE_SUFFIX added to its path,
/// its query kept.
std::string signature_address(std::string_view package_url);

/// The key in `line`, the base64 line of a minisign .pub file; fails saying what is wrong.
StepOutcome<PublicKey> parse_public_key(std::string_view line);

/// The signature in the minisign signature file `text`; fails saying how it departs from
/// minisign's format, a file larger than MOST_SIGNATURE_FILE_BYTES among them.
StepOutcome<PackageSignature> parse_signature(std::string_view text);

/// Checks that `signature` is `key`'s, whole and in the prehashed form: the form, the key ID, then
/// the global signature over the package signature and trusted comment. Fails in words a user can
/// pass on; a legacy signature fails saying it must be made again with a current minisign.
StepOutcome<void> check_signer(const PackageSignature& signature, const PublicKey& key);

/// Checks that the trusted comment of `signature` (already checked by check_signer) holds the
/// token "file:<file_name>" among its tokens, which spaces and tabs separate: the maker signed it
/// as that file, and not as another mode's or system's. Fails saying which token it lacks.
StepOutcome<void> check_signed_file(const PackageSignature& signature, std::string_view file_name);

/// Checks `signature` over `digest`, the package's BLAKE2b-512 hash when it was taken as the bytes
/// arrived, else over the hash of `pieces` (its bytes, in order). Fails in words a user can pass
/// on.
StepOutcome<void> check_package(const PackageSignature& signature, const PublicKey& key,
                                const std::vector<std::span<const char>>& pieces,
                                const std::optional<PackageHash>& digest);

// Hashes taken over bytes given in runs, with OpenSSL's digests: the package's BLAKE2b-512, which
// its signature is made over, and the SHA-256 of members' and blocks' inflated bytes.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "steps/base/step_outcome.h"

/// A BLAKE2b-512 hash: the package's, which its signature is made over.
using PackageHash = std::array<unsigned char, 64>;
/// A SHA-256 hash: a member's or a block's inflated bytes.
using ContentHash = std::array<unsigned char, 32>;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
/// An OpenSSL digest context.
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

/// The OpenSSL names of the digests taken.
inline constexpr char BLAKE2B_512[] = "BLAKE2B-512";
inline constexpr char SHA_256[] = "SHA2-256";

/// A hash by the OpenSSL digest named `name` over bytes given in runs. What OpenSSL fails at on
/// the way is kept, and voiced by finish().
class DigestRun {
 public:
  /// Starts with no bytes hashed.
  explicit DigestRun(const char* name);
  /// Starts over with no bytes hashed; fails when OpenSSL cannot hash (finish() fails then too).
  StepOutcome<void> restart();
  /// Hashes `bytes` after those before.
  void add(std::span<const char> bytes);
  /// Writes the hash of every byte added since the start into `hash`, which must be as long as
  /// the digest's, and starts over; fails, saying the bytes can't be hashed here, when OpenSSL
  /// could not hash them.
  StepOutcome<void> finish(std::span<unsigned char> hash);

 private:
  struct DigestFree {
    void operator()(EVP_MD* digest) const { EVP_MD_free(digest); }
  };
  const char* name_;
  std::unique_ptr<EVP_MD, DigestFree> digest_;
  DigestContext context_;
  bool usable_ = false;
};

/// A hash of the kind `Hash` by the digest named `Name`, over bytes given in runs.
template <typename Hash, const char* Name>
class Hasher {
 public:
  /// Starts with no bytes hashed.
  Hasher() : run_(Name) {}
  /// Starts over with no bytes hashed; fails when OpenSSL cannot hash.
  StepOutcome<void> restart() { return run_.restart(); }
  /// Hashes `bytes` after those before.
  void add(std::span<const char> bytes) { run_.add(bytes); }
  /// The hash of every byte added since the start; the hasher starts over. Fails when OpenSSL
  /// could not hash.
  StepOutcome<Hash> finish() {
    Hash hash{};
    if (auto done = run_.finish(hash); !done) return std::unexpected(done.error());
    return hash;
  }

 private:
  DigestRun run_;
};

/// Takes a PackageHash (BLAKE2b-512).
using PackageHasher = Hasher<PackageHash, BLAKE2B_512>;
/// Takes a ContentHash (SHA-256).
using ContentHasher = Hasher<ContentHash, SHA_256>;

/// The PackageHash of the bytes in `pieces`, in order; fails when OpenSSL cannot hash.
StepOutcome<PackageHash> hash_pieces(const std::vector<std::span<const char>>& pieces);

/// The ContentHash of `bytes`; fails when OpenSSL cannot hash.
StepOutcome<ContentHash> content_hash(std::span<const char> bytes);

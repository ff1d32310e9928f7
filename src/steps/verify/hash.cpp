/*
 * Drives an OpenSSL digest through start, add and finish, with usable_ carrying the first failure
 * forward so that later adds do nothing until a restart succeeds.
 */
#include "steps/verify/hash.h"

#include <string>

DigestRun::DigestRun(const char* name) : name_(name) { (void)restart(); }

StepOutcome<void> DigestRun::restart() {
  // Both objects are made only while missing, so later restarts reuse them and one that failed
  // earlier is tried again.
  if (!digest_) digest_.reset(EVP_MD_fetch(nullptr, name_, nullptr));
  if (!context_) context_.reset(EVP_MD_CTX_new());
  usable_ = digest_ && context_ && EVP_DigestInit_ex2(context_.get(), digest_.get(), nullptr) == 1;
  if (!usable_) {
    return fail("it can't be hashed here (OpenSSL offers no " + std::string(name_) + ")");
  }
  return {};
}

void DigestRun::add(std::span<const char> bytes) {
  if (usable_) usable_ = EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
}

StepOutcome<void> DigestRun::finish(std::span<unsigned char> hash) {
  unsigned int size = 0;
  const bool done =
      usable_ && EVP_DigestFinal_ex(context_.get(), hash.data(), &size) == 1 && size == hash.size();
  // A restart that fails leaves the hasher unusable: the next finish() says so.
  auto restarted = restart();
  // A hash already taken is returned even if the restart failed. Otherwise the restart's error
  // goes first, since it names the digest.
  if (done) return {};
  if (!restarted) return restarted;
  return fail("it can't be hashed here (OpenSSL failed to hash it)");
}

StepOutcome<PackageHash> hash_pieces(const std::vector<std::span<const char>>& pieces) {
  PackageHasher hasher;
  for (const std::span<const char> piece : pieces) hasher.add(piece);
  return hasher.finish();
}

StepOutcome<ContentHash> content_hash(std::span<const char> bytes) {
  ContentHasher hasher;
  hasher.add(bytes);
  return hasher.finish();
}

#include "steps/release_fetch.h"

#include <chrono>
#include <thread>
#include <utility>

#include "steps/base/settings.h"
#include "steps/net/transfer.h"

namespace {

// How long the second look at a signature waits. A release is put in place by renaming its files,
// and a server may serve the old file for a moment after (lighttpd's stat cache did, for up to
// 0.9 s): asked at once, the signature was often still the one the package replaced.
constexpr auto SIGNATURE_SECOND_LOOK_WAIT = std::chrono::seconds(1);

// The failure of a package from `url` that can't be shown to be the maker's, for `reason`.
std::unexpected<ErrorRecord> unverified(const std::string& url, const std::string& reason) {
  return fail("can't verify the package from " + url + ": " + reason);
}

// Checks that `signature` is `key`'s and was made for the file `file_name`.
StepOutcome<void> check_signed_as(const PackageSignature& signature, const PublicKey& key,
                                  const std::string& file_name) {
  if (auto signer = check_signer(signature, key); !signer) return signer;
  return check_signed_file(signature, file_name);
}

// The maker's signature for the package at `url`, fetched on `connection` and checked as far as
// it can be without the package: its format, its key, its global signature and the file it was
// signed as, `file_name`.
StepOutcome<PackageSignature> fetch_signature(CURL* connection, const std::string& url,
                                              const PublicKey& key, const std::string& file_name) {
  const std::string address = signature_address(url);
  Transfer transfer;
  // Read one byte past its limit, so that its reading finds it too long.
  transfer.fetched = {"signature", MOST_SIGNATURE_FILE_BYTES + 1};
  const auto status = fetch_into(connection, address, CA_CURRENT, LIMITS_CURRENT, transfer);
  if (!status) return std::unexpected(status.error());
  if (*status != HTTP_OK) {
    return unverified(url, "the server has no signature for it (status " + std::to_string(*status) +
                               " for " + address + ")");
  }
  auto signature = parse_signature(transfer.body.joined());
  if (!signature) {
    return unverified(url, "its signature " + address +
                               " is not a minisign signature: " + signature.error().error);
  }
  if (auto checked = check_signed_as(*signature, key, file_name); !checked) {
    return unverified(url, checked.error().error);
  }
  return signature;
}

// The body of the file at `address`, fetched on `connection` within `most_bytes`. A refused
// request fails with its bare status code.
StepOutcome<std::string> fetch_small_file(CURL* connection, const std::string& address,
                                          size_t most_bytes) {
  TransferLimits limits = LIMITS_CURRENT;
  limits.max_body_bytes = most_bytes;
  Transfer transfer;
  transfer.compressed = true;  // the index is text, which the server may compress
  const auto status = fetch_into(connection, address, CA_CURRENT, limits, transfer);
  if (!status) return std::unexpected(status.error());
  if (*status != HTTP_OK) return fail(std::to_string(*status));
  return transfer.body.joined();
}

// The answer without an index, for the failure to fetch `address`.
NoIndex not_fetched(const std::string& address, const ErrorRecord& failure) {
  return NoIndex{"can't fetch " + address + ": " + failure.error};
}

}  // namespace

StepOutcome<SignatureCheck> fetch_signature_check(CURL* connection, const std::string& url,
                                                  const std::string& file_name) {
  auto key = parse_public_key(KEY_CURRENT);
  if (!key) {
    return unverified(url,
                      "the installer's key is not a minisign public key: " + key.error().error);
  }
  auto signature = fetch_signature(connection, url, *key, file_name);
  if (!signature) return std::unexpected(signature.error());
  return SignatureCheck{*key, std::move(*signature), PackageHasher(), file_name};
}

StepOutcome<void> verify_package(CURL* connection, const std::string& url, SignatureCheck& check,
                                 const std::vector<std::span<const char>>& pieces) {
  const auto digest = check.hash.finish();
  if (!digest) return unverified(url, digest.error().error);
  if (check_package(check.signature, check.key, pieces, *digest)) return {};
  std::this_thread::sleep_for(SIGNATURE_SECOND_LOOK_WAIT);
  auto again = fetch_signature(connection, url, check.key, check.file_name);
  if (!again) return std::unexpected(again.error());
  if (auto verified = check_package(*again, check.key, pieces, *digest); !verified) {
    return unverified(url, verified.error().error);
  }
  return {};
}

StepOutcome<IndexAnswer> fetch_index(CURL* connection, const std::string& url,
                                     const std::string& file_name,
                                     const std::optional<SignatureCheck>& check) {
  const std::string address = index_address(url);
  const std::string index_file = file_name + std::string(INDEX_SUFFIX);
  const std::string signature_at = signature_address(address);
  std::optional<PackageSignature> signature;
  if (check) {
    const auto text = fetch_small_file(connection, signature_at, MOST_SIGNATURE_FILE_BYTES);
    if (!text) return not_fetched(signature_at, text.error());
    auto parsed = parse_signature(*text);
    if (!parsed) {
      return unverified(url, "the signature of its index " + signature_at +
                                 " is not a minisign signature: " + parsed.error().error);
    }
    if (auto checked = check_signed_as(*parsed, check->key, index_file); !checked) {
      return unverified(
          url, "the signature of its index " + signature_at + ": " + checked.error().error);
    }
    signature = std::move(*parsed);
  }
  const auto text = fetch_small_file(connection, address, MOST_INDEX_BYTES);
  if (!text) return not_fetched(address, text.error());
  if (signature) {
    const std::vector<std::span<const char>> pieces = {*text};
    if (auto verified = check_package(*signature, check->key, pieces, std::nullopt); !verified) {
      return unverified(url, "its index " + address + " does not match the index's signature");
    }
  }
  auto index = parse_index(*text);
  if (!index) return NoIndex{"can't read the index " + address + ": " + index.error().error};
  // The package's own signature over the hash the index gives binds the index to the package:
  // an index put beside another package is no guide to it.
  if (check && (check->signature.form != SignedOver::Hash ||
                !check_package(check->signature, check->key, {}, index->package_hash))) {
    return NoIndex{"can't update by the index " + address + ": it is another package's"};
  }
  return std::move(*index);
}

// What the maker publishes beside the package: its minisign signature and its release index,
// fetched on the run's connection, checked with the maker's key and bound to the package.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "steps/base/step_outcome.h"
#include "steps/net/transfer.h"
#include "steps/update/release_index.h"
#include "steps/verify/hash.h"
#include "steps/verify/signature.h"

/// The maker's key, the signature that the package must match, and the hash taken of the package
/// as it arrives.
struct SignatureCheck {
  PublicKey key;
  PackageSignature signature;
  PackageHasher hash;
  std::string file_name;  // the file the maker signs the package as
};

/// The maker's key (KEY_CURRENT) and the signature of the package at `url`, signed as
/// `file_name`, fetched on `connection` and checked as far as they can be before the package
/// comes: the key, the signature's format, its signer and the file it names. Fails saying why
/// the package can't be shown to be the maker's, or with the transfer's words.
StepOutcome<SignatureCheck> fetch_signature_check(CURL* connection, const std::string& url,
                                                  const std::string& file_name);

/// Checks the package in `pieces` against `check`, over the hash taken as it arrived. Where it
/// does not match, fetches the signature once more, a second later, and checks again: a release
/// may have been put in place between the two requests, and the server may serve the file it
/// replaced for a moment. Fails saying why the package is not the maker's.
StepOutcome<void> verify_package(CURL* connection, const std::string& url, SignatureCheck& check,
                                 const std::vector<std::span<const char>>& pieces);

/// Why an update can't go by the release index: the server has none, it does not read as an
/// index, or it is not the index of the package the signature is for. The package is then
/// fetched whole, and its own request says what is wrong with the server, if anything.
struct NoIndex {
  std::string why;
};

/// The release index that an update goes by, or why there is none to go by.
using IndexAnswer = std::variant<ReleaseIndex, NoIndex>;

/// The release index of the package at `url`, which is signed as `file_name`: the index is
/// signed as that name with INDEX_SUFFIX added, and verified with the maker's key where `check`
/// holds it. Fails, with a key, where the index's signature is not the maker's for it, or the
/// index does not match it.
StepOutcome<IndexAnswer> fetch_index(CURL* connection, const std::string& url,
                                     const std::string& file_name,
                                     const std::optional<SignatureCheck>& check);

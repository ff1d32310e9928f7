/*
 * Reads minisign keys and signature files and checks a package against them in separate steps.
 * Both parsers pass their base64 lines through decode_base64, which takes one exact length, and
 * copy the result into fixed-size arrays. check_signer ties the package signature and trusted
 * comment to the key; check_signed_file needs that done first, since it only searches the
 * comment's text. check_package verifies the package's hash through the same Ed25519 helper. The
 * functions share no state beyond the parsed key and signature that the caller passes along.
 */
#include "steps/verify/signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "steps/base/text.h"

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// The two bytes that open a key and a signature: Ed25519 over the bytes (keys, legacy signatures)
// or over their BLAKE2b-512 hash.
constexpr std::string_view ALGORITHM_BYTES = "Ed";
constexpr std::string_view ALGORITHM_HASHED = "ED";
constexpr size_t ALGORITHM_SIZE = 2;
constexpr size_t KEY_LINE_BYTES = ALGORITHM_SIZE + sizeof(KeyId) + sizeof(PublicKey::key);
// 2 + 8 + 64 = 74 bytes, which base64 writes as 100 characters with one pad; a key line's 42 bytes
// take 56 characters and no pad.
constexpr size_t SIGNATURE_LINE_BYTES = ALGORITHM_SIZE + sizeof(KeyId) + sizeof(Ed25519Signature);
constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char BASE64_PAD = '=';
constexpr size_t BASE64_GROUP_CHARS = 4;
constexpr size_t BASE64_GROUP_BYTES = 3;
constexpr std::string_view NOT_THE_MAKERS = "it is not signed with the maker's key";
constexpr std::string_view SIGNED_FILE_KEY = "file:";
constexpr std::string_view TOKEN_SEPARATORS = " \t";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The bytes that `text` is the base64 of, when they are exactly `size` bytes; none otherwise.
// OpenSSL decodes; what it lets pass (spaces, a short last group) is refused before.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text, size_t size) {
  // Rounds up to whole groups: 74 bytes need 25 groups, which hold 75 bytes, so one character of
  // padding is expected.
  const size_t groups = (size + BASE64_GROUP_BYTES - 1) / BASE64_GROUP_BYTES;
  const size_t padding = groups * BASE64_GROUP_BYTES - size;
  if (text.size() != groups * BASE64_GROUP_CHARS) return std::nullopt;
  const std::string_view digits = text.substr(0, text.size() - padding);
  // Pads may stand only in the places that the size calls for, and every character before them
  // must be a base64 digit.
  if (digits.find_first_not_of(BASE64_ALPHABET) != std::string_view::npos ||
      text.substr(digits.size()).find_first_not_of(BASE64_PAD) != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<unsigned char> bytes(groups * BASE64_GROUP_BYTES);
  const int decoded =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes, so it reports whole groups (75 for a 74-byte
  // value); the resize below drops the surplus.
  if (decoded != static_cast<int>(bytes.size())) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

// The next line of `text` without its end ("\n" or "\r\n"); `text` moves past it.
std::string_view next_line(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // A last line without a line end is taken whole and leaves `text` empty, so further calls return
  // empty lines, which the parser's checks then refuse.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The key ID as minisign shows it: the stored bytes read as a little-endian number, in hex
// without leading zeros.
std::string shown_id(const KeyId& id) {
  const std::vector<unsigned char> most_significant_first(id.rbegin(), id.rend());
  std::string shown;
  append_hex(shown, most_significant_first, HexCase::Upper);
  // Stored bytes 2A 01 followed by six zeros are shown as 12A. An ID of zeros alone has no other
  // digit to find, and the min keeps its last 0.
  return shown.substr(std::min(shown.find_first_not_of('0'), shown.size() - 1));
}

// Whether `signature` is `key`'s Ed25519 signature over `message`.
bool ed25519_verifies(const PublicKey& key, const Ed25519Signature& signature,
                      std::span<const unsigned char> message) {
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  const DigestContext context(EVP_MD_CTX_new());
  // A key or context that OpenSSL can't make counts as a signature that does not verify, so
  // callers see one kind of failure.
  if (!pkey || !context) return false;
  // Ed25519 hashes the message itself: no digest is named, and the message goes in one call.
  return EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

}  // namespace

std::string signature_address(std::string_view package_url) {
  std::string address(package_url);
  // Without a query, find gives npos and the min turns it into the end: "a.zip" becomes
  // "a.zip.minisig", and "a.zip?v=1" becomes "a.zip.minisig?v=1".
  address.insert(std::min(address.find('?'), address.size()), SIGNATURE_SUFFIX);
  return address;
}

StepOutcome<PublicKey> parse_public_key(std::string_view line) {
  const auto bytes = decode_base64(line, KEY_LINE_BYTES);
  if (!bytes) return fail("it is not the base64 of a minisign public key");
  if (!std::equal(ALGORITHM_BYTES.begin(), ALGORITHM_BYTES.end(), bytes->begin())) {
    return fail("it is not an Ed25519 minisign public key");
  }
  PublicKey key;
  // The layout is algorithm, key ID, key. The exact length was checked in decoding, so the copies
  // stay within the 42 bytes.
  const auto id = bytes->begin() + ALGORITHM_SIZE;
  std::copy_n(id, key.id.size(), key.id.begin());
  std::copy_n(id + key.id.size(), key.key.size(), key.key.begin());
  return key;
}

StepOutcome<PackageSignature> parse_signature(std::string_view text) {
  if (text.size() > MOST_SIGNATURE_FILE_BYTES) {
    return fail("it is larger than " + std::to_string(MOST_SIGNATURE_FILE_BYTES) + " bytes");
  }
  // Each next_line call consumes a line, so the checks must stay in the file's order: untrusted
  // comment, signature, trusted comment, global signature.
  if (!next_line(text).starts_with(UNTRUSTED_PREFIX)) {
    return fail("it does not start with an untrusted comment");
  }
  const auto line = decode_base64(next_line(text), SIGNATURE_LINE_BYTES);
  if (!line) return fail("its second line is not a base64 signature");
  PackageSignature signature;
  const std::string_view algorithm(reinterpret_cast<const char*>(line->data()), ALGORITHM_SIZE);
  if (algorithm == ALGORITHM_HASHED) {
    signature.form = SignedOver::Hash;
  } else if (algorithm == ALGORITHM_BYTES) {
    // The legacy form is parsed rather than refused here, which lets check_signer tell the user
    // what to do about it.
    signature.form = SignedOver::Bytes;
  } else {
    return fail("its signature is of an unknown kind");
  }
  const auto id = line->begin() + ALGORITHM_SIZE;
  std::copy_n(id, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(id + signature.key_id.size(), signature.package.size(), signature.package.begin());
  const std::string_view trusted = next_line(text);
  if (!trusted.starts_with(TRUSTED_PREFIX)) return fail("its third line is not a trusted comment");
  // The prefix is left out because the global signature is checked over the comment's text alone;
  // the line end is already gone.
  signature.trusted_comment = trusted.substr(TRUSTED_PREFIX.size());
  const auto global = decode_base64(next_line(text), signature.global.size());
  if (!global) return fail("its fourth line is not a base64 global signature");
  std::copy(global->begin(), global->end(), signature.global.begin());
  // Blank lines at the end are accepted, any other text is not.
  if (text.find_first_not_of("\r\n") != std::string_view::npos) {
    return fail("it goes on after the global signature");
  }
  return signature;
}

StepOutcome<void> check_signer(const PackageSignature& signature, const PublicKey& key) {
  if (signature.form != SignedOver::Hash) {
    return fail(
        "its signature is in minisign's legacy form, which is not taken: a legacy signature must "
        "be made again with a current minisign");
  }
  // Comparing IDs first gives a message that names both keys. The ID is not among the bytes
  // verified below, so a match proves nothing by itself.
  if (signature.key_id != key.id) {
    return fail(std::string(NOT_THE_MAKERS) + " (it names key " + shown_id(signature.key_id) +
                ", the maker's is " + shown_id(key.id) + ")");
  }
  // The message is the 64 signature bytes followed directly by the comment; another order or a
  // separator would make every global signature fail.
  std::vector<unsigned char> signed_text(signature.package.begin(), signature.package.end());
  signed_text.insert(signed_text.end(), signature.trusted_comment.begin(),
                     signature.trusted_comment.end());
  if (!ed25519_verifies(key, signature.global, signed_text)) {
    return fail("its signature or trusted comment was changed after signing, or " +
                std::string(NOT_THE_MAKERS));
  }
  return {};
}

StepOutcome<void> check_signed_file(const PackageSignature& signature, std::string_view file_name) {
  const std::string wanted = std::string(SIGNED_FILE_KEY) + std::string(file_name);
  const std::string_view comment = signature.trusted_comment;
  for (size_t at = comment.find_first_not_of(TOKEN_SEPARATORS); at != std::string_view::npos;) {
    const size_t end = std::min(comment.find_first_of(TOKEN_SEPARATORS, at), comment.size());
    // Tokens are compared whole, so "file:a.zip.old" does not pass for "file:a.zip". A file name
    // holding a space or tab can't match, since the comment is split there.
    if (comment.substr(at, end - at) == wanted) return {};
    at = comment.find_first_not_of(TOKEN_SEPARATORS, end);
  }
  return fail("it was signed as another file: its trusted comment does not hold " + wanted);
}

StepOutcome<void> check_package(const PackageSignature& signature, const PublicKey& key,
                                const std::vector<std::span<const char>>& pieces,
                                const std::optional<PackageHash>& digest) {
  // A digest given by the caller is used as it is and `pieces` is not read, so it must be the hash
  // of the same package.
  const StepOutcome<PackageHash> hash = digest ? *digest : hash_pieces(pieces);
  if (!hash) return std::unexpected(hash.error());
  // The signed message is the 64-byte hash, not the package's bytes, which is why check_signer
  // takes only the hashed form.
  if (!ed25519_verifies(key, signature.package, *hash)) {
    return fail(
        "it does not match its signature: it was changed after signing, or the signature is "
        "another package's");
  }
  return {};
}

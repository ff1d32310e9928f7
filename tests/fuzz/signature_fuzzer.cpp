// libFuzzer target: each input is a signature file as the server might send it, and the first
// line of a public key. The reader must refuse what is not minisign's format with a reason, and
// what it takes must go through both checks against a fixed key without a crash, a hang or a leak.
// A signature file it takes is cut at every line end and read again: no cut may be taken as a
// whole file's worth of lines that it no longer has.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "steps/verify/signature.h"

namespace {

// A minisign public key made once with `minisign -G`; its secret half is not kept.
constexpr std::string_view FIXED_KEY = "RWR6ExNy/sF1pMZJfDJhqL2z8Ns5lUbz3YTlLNgVWQeKSt9EepA92g2s";
constexpr std::string_view PACKAGE = "PK\x05\x06 a package of no members";
constexpr size_t SIGNATURE_LINES = 4;

void require(bool holds) {
  if (!holds) std::abort();
}

// Checks a taken signature as a download does: its signer and signed file, then over the
// package's bytes, hashed here, and over their hash taken as they arrived.
void check_both_ways(const PackageSignature& signature, const PublicKey& key) {
  (void)check_signer(signature, key);
  (void)check_signed_file(signature, "dk-linux.zip");
  const std::vector<std::span<const char>> pieces = {std::span<const char>(PACKAGE),
                                                     std::span<const char>(PACKAGE).subspan(3)};
  (void)check_package(signature, key, pieces, std::nullopt);
  if (const auto hash = hash_pieces(pieces)) (void)check_package(signature, key, pieces, *hash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const PublicKey key = *parse_public_key(FIXED_KEY);

  auto line_key = parse_public_key(text.substr(0, text.find('\n')));
  require(line_key || !line_key.error().error.empty());

  auto signature = parse_signature(text);
  if (!signature) {
    require(!signature.error().error.empty());
    return 0;
  }
  check_both_ways(*signature, key);
  if (line_key) check_both_ways(*signature, *line_key);

  // Fewer lines than a signature has are never taken.
  size_t lines = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos && lines + 1 < SIGNATURE_LINES;
       end = text.find('\n', end + 1), ++lines) {
    require(!parse_signature(text.substr(0, end)));
  }
  return 0;
}

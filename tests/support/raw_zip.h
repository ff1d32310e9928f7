// Hand-built ZIP archives: names, flags, methods, checksums and attributes exactly as a test wants
// them, including ones that no well-behaved archiver writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

/// Compression method numbers of the ZIP format.
inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflated = 8;
/// General-purpose flag: the member is encrypted.
inline constexpr uint16_t kEncryptedFlag = 1;
/// External attributes of a member made on Unix with these mode bits (file type included).
constexpr uint32_t unix_attributes(uint32_t mode) { return mode << 16; }

/// One member of a hand-built archive.
struct RawMember {
  std::string name;             // stored byte for byte, NUL bytes included
  std::string contents;         // the member's bytes before compression
  uint64_t trailing_zeros = 0;  // that many zero bytes follow `contents`, never held in memory
  uint16_t method = kDeflated;  // kStored or kDeflated compress; any other number stores as is
  uint16_t flags = 0;           // general-purpose flags, as in kEncryptedFlag
  uint32_t external_attributes = unix_attributes(0100644);
  std::optional<uint32_t> crc;  // the checksum to store instead of the true one
};

/// The archive of `members` in this order, as bytes; throws when zlib fails.
std::string make_raw_zip(const std::vector<RawMember>& members);

}  // namespace testing_support

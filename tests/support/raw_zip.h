// Hand-built ZIP archives: names, flags, methods, checksums and attributes exactly as a test wants
// them, including ones that no well-behaved archiver writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "steps/update/release_index.h"

namespace testing_support {

/// Compression method numbers of the ZIP format.
inline constexpr uint16_t STORED = 0;
inline constexpr uint16_t DEFLATED = 8;
/// General-purpose flag: the member is encrypted.
inline constexpr uint16_t ENCRYPTED_FLAG = 1;
/// Unix modes, file type included, of a plain file, a folder and a symbolic link.
inline constexpr uint32_t FILE_MODE = 0100644;
inline constexpr uint32_t FOLDER_MODE = 040755;
inline constexpr uint32_t SYMLINK_MODE = 0120777;

/// One member of a hand-built archive; the with_ functions give a changed copy.
struct RawMember {
  /// A member named `name` (a folder when it ends in "/") holding `contents`, deflated.
  explicit RawMember(std::string name, std::string contents = {});
  /// The same member, followed by `count` zero bytes that are never held in memory.
  RawMember with_trailing_zeros(uint64_t count) const;
  /// The same member stored with method `method`: STORED or DEFLATED compress, others store.
  RawMember with_method(uint16_t method) const;
  /// The same member with general-purpose flags `flags`, as in ENCRYPTED_FLAG.
  RawMember with_flags(uint16_t flags) const;
  /// The same member with Unix mode `mode`, file type included, as its external attributes.
  RawMember with_mode(uint32_t mode) const;
  /// The same member with `crc` stored instead of its true checksum.
  RawMember with_crc(uint32_t crc) const;
  /// The same member declaring `size` inflated bytes instead of its true size.
  RawMember with_declared_size(uint32_t size) const;
  /// The same member deflated in content-defined blocks cut with `bounds`, its stream restarting
  /// (a full flush) at each block's start, as the maker's release rewrites large members.
  RawMember with_blocks(const BlockBounds& bounds) const;

  std::string name;  // stored byte for byte, NUL bytes included
  std::string contents;
  uint64_t trailing_zeros = 0;
  uint16_t method = DEFLATED;
  uint16_t flags = 0;
  uint32_t external_attributes = 0;
  std::optional<uint32_t> crc;
  std::optional<uint32_t> declared_size;
  std::optional<BlockBounds> blocks;
};

/// Where a member of a hand-built archive lies.
struct RawLayout {
  uint64_t header_offset = 0;
  uint64_t data_offset = 0;
  uint64_t compressed_size = 0;
  /// For a member deflated in blocks: each block's inflated and compressed size, in order.
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
};

/// The archive of `members` in this order, as bytes, and where each lies in `layout` when given;
/// throws when zlib fails.
std::string make_raw_zip(const std::vector<RawMember>& members,
                         std::vector<RawLayout>* layout = nullptr);

/// An archive whose central directory lists `count` (at most 1000) entries that all point at one
/// member's compressed stream: all named "m000", or, with `rename`, "m000", "m001" and so on.
std::string make_stream_sharing_zip(size_t count, bool rename);

}  // namespace testing_support

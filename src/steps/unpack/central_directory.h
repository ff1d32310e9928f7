// The ZIP records of a package as it arrives: the central directory, read once the last byte is
// there and checked entry by entry against libzip's reading of it, and the fields that the local
// headers, read while the package arrives, share with it.
#pragma once

#include <zip.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "steps/unpack/arriving_bytes.h"

/// A member as the central directory records it: where its local header lies, its stored name
/// (bytes as stored), method, sizes and CRC-32.
struct CentralEntry {
  uint64_t header_offset = 0;
  std::string name;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint32_t crc = 0;
};

/// The central directory of the whole package in `bytes` (every byte published and finished),
/// in archive order, each entry checked against what libzip read from `archive` for it. Entries
/// that cannot be read, or where libzip saw something else, are empty; so is every entry when the
/// end of the archive is ambiguous (several end records to choose from).
std::vector<std::optional<CentralEntry>> central_entries(ArrivingBytes& bytes, zip_t* archive);

/// The little-endian 16-, 32- and 64-bit values stored at `at`.
uint16_t read_u16(const char* at);
uint32_t read_u32(const char* at);
uint64_t read_u64(const char* at);

/// Takes into `entry` the 64-bit values of a Zip64 extra field among the `extra` fields, for the
/// fields whose 32-bit value says they are there: uncompressed size, compressed size and, where
/// `offset_in_zip64`, the header offset. A local header's (`local`) field holds both sizes
/// whenever it is used. False when the extra fields do not hold them.
bool apply_zip64(std::string_view extra, bool local, CentralEntry& entry, bool offset_in_zip64);

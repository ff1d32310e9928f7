// The layout of a self-extracting file, shared by the packer and the stub that unpacks it.
//
// A shipped file is the stub program followed by its payload:
//
//   [stub ELF] [part 0] [part 1] ... [index] [trailer]
//
// Each regular file of the bundle is one or more parts, each a piece of it compressed as one zstd
// frame, so that the stub can unpack a large file on several threads. The index lists the entries
// in the order they are made, every folder before what lies in it, a file's pieces in any order:
//
//   u8 kind (0 folder, 1 file piece) | u32 mode bits | u64 part offset | u64 part size
//   | u64 unpacked size | u64 offset in the file | u16 path length
//   | path (relative, '/'-separated, no "." or "..")
//
// Offsets count from the start of the whole file; folders have no part (offset and sizes 0). The
// trailer, the file's last TRAILER_SIZE bytes, is the magic, the index's offset and size, then the
// oldest C library (glibc) the bundled programs start with, as u16 major and u16 minor. All numbers
// are little-endian: the file is for x86-64 alone.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace payload {

inline constexpr std::string_view MAGIC = "TAVRUN02";
inline constexpr size_t TRAILER_SIZE = MAGIC.size() + 2 * sizeof(uint64_t) + 2 * sizeof(uint16_t);
inline constexpr size_t ENTRY_FIXED_SIZE = 1 + 4 + 4 * 8 + 2;

/// A glibc version, as the trailer holds it.
struct GlibcVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  auto operator<=>(const GlibcVersion&) const = default;
};

/// What an index entry makes.
enum class Kind : uint8_t { kFolder = 0, kFile = 1 };

/// One index entry: a folder, or a piece of a file.
struct Entry {
  Kind kind = Kind::kFolder;
  uint32_t mode = 0;
  uint64_t offset = 0;
  uint64_t packed_size = 0;
  uint64_t size = 0;
  uint64_t at = 0;  // where the piece goes in its file
  std::string path;
};

/// Appends the `bytes`-byte little-endian value `value` to `out`.
inline void put(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

/// Reads a `bytes`-byte little-endian value at `at`.
inline uint64_t get(const unsigned char* at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return value;
}

/// Appends `entry` to the index `out` in the layout above.
inline void put_entry(std::string& out, const Entry& entry) {
  put(out, static_cast<uint8_t>(entry.kind), 1);
  put(out, entry.mode, 4);
  put(out, entry.offset, 8);
  put(out, entry.packed_size, 8);
  put(out, entry.size, 8);
  put(out, entry.at, 8);
  put(out, entry.path.size(), 2);
  out += entry.path;
}

/// The trailer for an index of `size` bytes at `offset`, for programs that need `floor`.
inline std::string trailer(uint64_t offset, uint64_t size, GlibcVersion floor) {
  std::string out(MAGIC);
  put(out, offset, 8);
  put(out, size, 8);
  put(out, floor.major, 2);
  put(out, floor.minor, 2);
  return out;
}

/// Reads "major.minor" at the start of `text` (a glibc version, or one given to the packer);
/// none when it does not start so.
inline bool parse_version(std::string_view text, GlibcVersion& version) {
  unsigned major = 0;
  unsigned minor = 0;
  size_t at = 0;
  auto number = [&](unsigned& value) {
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value < 10000) {
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    }
    return at > start;
  };
  if (!number(major) || at >= text.size() || text[at++] != '.' || !number(minor)) return false;
  version = {static_cast<uint16_t>(major), static_cast<uint16_t>(minor)};
  return true;
}

}  // namespace payload

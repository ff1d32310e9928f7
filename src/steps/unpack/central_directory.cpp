#include "steps/unpack/central_directory.h"

#include <algorithm>
#include <array>
#include <utility>

namespace {

constexpr uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr uint32_t END_SIGNATURE = 0x06054b50;
constexpr uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr size_t CENTRAL_HEADER_BYTES = 46;
constexpr size_t END_BYTES = 22;
constexpr size_t ZIP64_END_BYTES = 56;
constexpr size_t ZIP64_LOCATOR_BYTES = 20;
constexpr size_t LONGEST_COMMENT = 0xffff;
constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;
constexpr size_t EXTRA_HEADER_BYTES = 4;
constexpr uint32_t SIZE_IN_ZIP64 = 0xffffffff;  // a 32-bit field whose value is in the Zip64 extra
constexpr uint16_t COUNT_IN_ZIP64 = 0xffff;

// Where the end-of-archive record lies: the only candidate within reach of the end whose comment
// ends exactly at the package's end. Nothing when there is none, or several to choose from.
std::optional<uint64_t> find_end_record(ArrivingBytes& bytes, uint64_t total) {
  if (total < END_BYTES) return std::nullopt;
  const uint64_t reach = std::min<uint64_t>(total, END_BYTES + LONGEST_COMMENT);
  std::string tail(static_cast<size_t>(reach), '\0');
  if (!bytes.read_exact(total - reach, tail.data(), tail.size())) return std::nullopt;
  std::optional<uint64_t> found;
  for (size_t at = 0; at + END_BYTES <= tail.size(); ++at) {
    if (read_u32(tail.data() + at) != END_SIGNATURE) continue;
    if (found) return std::nullopt;  // ambiguous: leave it all to libzip
    if (at + END_BYTES + read_u16(tail.data() + at + 20) != tail.size()) return std::nullopt;
    found = total - reach + at;
  }
  return found;
}

// Where the central directory lies and how many entries it has: from the Zip64 end record when
// a locator precedes the end record, as libzip reads it, else from the end record itself.
struct Directory {
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t count = 0;
  uint64_t followed_by = 0;  // where the record after the directory starts
};

std::optional<Directory> find_directory(ArrivingBytes& bytes, uint64_t total) {
  const auto end = find_end_record(bytes, total);
  if (!end) return std::nullopt;
  std::array<char, END_BYTES> record;
  if (!bytes.read_exact(*end, record.data(), record.size())) return std::nullopt;
  std::array<char, ZIP64_LOCATOR_BYTES> locator;
  if (*end < locator.size() ||
      !bytes.read_exact(*end - locator.size(), locator.data(), locator.size()) ||
      read_u32(locator.data()) != ZIP64_LOCATOR_SIGNATURE) {
    const uint64_t count = read_u16(record.data() + 10);
    const uint64_t start = read_u32(record.data() + 16);
    if (count == COUNT_IN_ZIP64 || start == SIZE_IN_ZIP64) return std::nullopt;
    return Directory{start, read_u32(record.data() + 12), count, *end};
  }
  const uint64_t zip64_at = read_u64(locator.data() + 8);
  std::array<char, ZIP64_END_BYTES> zip64;
  if (!bytes.read_exact(zip64_at, zip64.data(), zip64.size()) ||
      read_u32(zip64.data()) != ZIP64_END_SIGNATURE) {
    return std::nullopt;
  }
  return Directory{read_u64(zip64.data() + 48), read_u64(zip64.data() + 40),
                   read_u64(zip64.data() + 32), zip64_at};
}

// Reads the central directory entry at `offset` and moves `offset` past it.
std::optional<CentralEntry> read_central(ArrivingBytes& bytes, uint64_t& offset) {
  std::array<char, CENTRAL_HEADER_BYTES> header;
  if (!bytes.read_exact(offset, header.data(), header.size()) ||
      read_u32(header.data()) != CENTRAL_SIGNATURE) {
    return std::nullopt;
  }
  CentralEntry entry;
  entry.flags = read_u16(header.data() + 8);
  entry.method = read_u16(header.data() + 10);
  entry.crc = read_u32(header.data() + 16);
  entry.compressed_size = read_u32(header.data() + 20);
  entry.uncompressed_size = read_u32(header.data() + 24);
  entry.header_offset = read_u32(header.data() + 42);
  const size_t name_length = read_u16(header.data() + 28);
  const size_t extra_length = read_u16(header.data() + 30);
  const size_t comment_length = read_u16(header.data() + 32);
  std::string variable(name_length + extra_length, '\0');
  if (!bytes.read_exact(offset + CENTRAL_HEADER_BYTES, variable.data(), variable.size())) {
    return std::nullopt;
  }
  offset += CENTRAL_HEADER_BYTES + name_length + extra_length + comment_length;
  entry.name = variable.substr(0, name_length);
  const bool offset_in_zip64 = entry.header_offset == SIZE_IN_ZIP64;
  if (!apply_zip64(std::string_view(variable).substr(name_length), false, entry, offset_in_zip64)) {
    return std::nullopt;
  }
  return entry;
}

// Whether libzip read the entry at `index` as `entry` states it.
bool libzip_agrees(zip_t* archive, zip_uint64_t index, const CentralEntry& entry) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0) return false;
  constexpr zip_uint64_t NEEDED =
      ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
  return (stat.valid & NEEDED) == NEEDED && stat.name != nullptr && entry.name == stat.name &&
         stat.size == entry.uncompressed_size && stat.comp_size == entry.compressed_size &&
         stat.crc == entry.crc && stat.comp_method == entry.method;
}

}  // namespace

uint16_t read_u16(const char* at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(at[0]) | static_cast<unsigned char>(at[1])
                                                                       << 8);
}
uint32_t read_u32(const char* at) {
  return read_u16(at) | static_cast<uint32_t>(read_u16(at + 2)) << 16;
}
uint64_t read_u64(const char* at) {
  return read_u32(at) | static_cast<uint64_t>(read_u32(at + 4)) << 32;
}

bool apply_zip64(std::string_view extra, bool local, CentralEntry& entry, bool offset_in_zip64) {
  const bool uncompressed = entry.uncompressed_size == SIZE_IN_ZIP64;
  const bool compressed = entry.compressed_size == SIZE_IN_ZIP64;
  if (!uncompressed && !compressed && !offset_in_zip64) return true;
  while (extra.size() >= EXTRA_HEADER_BYTES) {
    const uint16_t id = read_u16(extra.data());
    const uint16_t length = read_u16(extra.data() + 2);
    if (length > extra.size() - EXTRA_HEADER_BYTES) return false;
    std::string_view field = extra.substr(EXTRA_HEADER_BYTES, length);
    extra.remove_prefix(EXTRA_HEADER_BYTES + length);
    if (id != ZIP64_EXTRA_ID) continue;
    // A local header's Zip64 field holds both sizes whenever it is used.
    auto take = [&field](bool wanted, uint64_t& value) {
      if (!wanted) return true;
      if (field.size() < sizeof(uint64_t)) return false;
      value = read_u64(field.data());
      field.remove_prefix(sizeof(uint64_t));
      return true;
    };
    return take(uncompressed || local, entry.uncompressed_size) &&
           take(compressed || local, entry.compressed_size) &&
           take(offset_in_zip64, entry.header_offset);
  }
  return false;
}

std::vector<std::optional<CentralEntry>> central_entries(ArrivingBytes& bytes, zip_t* archive) {
  const auto count =
      static_cast<zip_uint64_t>(std::max<zip_int64_t>(0, zip_get_num_entries(archive, 0)));
  std::vector<std::optional<CentralEntry>> entries(count);
  const auto directory = find_directory(bytes, bytes.received());
  // Only a directory that fills exactly the room before the end record is surely libzip's.
  if (!directory || directory->count != count || directory->start > directory->followed_by ||
      directory->followed_by - directory->start != directory->size) {
    return entries;
  }
  std::vector<std::optional<CentralEntry>> read(count);
  uint64_t offset = directory->start;
  for (zip_uint64_t index = 0; index < count; ++index) {
    auto entry = read_central(bytes, offset);
    if (!entry) return entries;
    if (libzip_agrees(archive, index, *entry)) read[index] = std::move(entry);
  }
  if (offset != directory->followed_by) return entries;
  return read;
}

/*
 * Turns the raw records of a ZIP archive into structs, reaching its bytes only through a
 * ReadArchive callback that copies a range or returns false. The header readers each copy the
 * fixed part, check its signature, and use the lengths found there to size a second read for the
 * name and extra fields. Sizes and offsets too large for their own fields are then taken from the
 * Zip64 extra field by shared helpers. Nothing is kept between calls, but results lead on: the end
 * records place the central directory, and a central record's header offset says where the local
 * header lies.
 */
#include "steps/unpack/zip_records.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr size_t ZIP64_VALUE_BYTES = 8;
constexpr size_t ZIP64_DISK_BYTES = 4;

// Where the end of central directory record starts in the archive of `total` bytes: the only
// signature within reach of the end whose comment ends exactly at the archive's end.
StepOutcome<uint64_t> find_end_record(const ReadArchive& read, uint64_t total) {
  const std::string none = "no end of central directory record in the package";
  if (total < zip_end::BYTES) return fail(none);
  // The smaller of the two also keeps `total - reach` from wrapping below zero on an archive
  // shorter than the longest possible record.
  const uint64_t reach = std::min<uint64_t>(total, zip_end::BYTES + zip_end::MOST_COMMENT_BYTES);
  std::string tail(static_cast<size_t>(reach), '\0');
  if (!read(total - reach, tail.data(), tail.size())) return fail(none);
  std::optional<uint64_t> found;
  // The scan goes on after a match, since a second acceptable record makes the archive ambiguous
  // and is refused. The loop bound keeps the comment length read below inside `tail`.
  for (size_t at = 0; at + zip_end::BYTES <= tail.size(); ++at) {
    if (read_u32(tail.data() + at) != zip_end::SIGNATURE) continue;
    const size_t comment = read_u16(tail.data() + at + zip_end::COMMENT_LENGTH_AT);
    if (at + zip_end::BYTES + comment != tail.size()) continue;  // not a record that ends it
    if (found) return fail("more than one end of central directory record in the package");
    // Turns an index in the tail into an archive offset: with 1000 bytes and a reach of 300, a
    // record at tail index 278 starts at 978.
    found = total - reach + at;
  }
  if (!found) return fail(none);
  return *found;
}

// Takes into `value` the next 64-bit value (`width` bytes) of the Zip64 field `zip64` when
// `wanted`; false when the field holds no more.
bool take_zip64(bool wanted, std::string_view& zip64, size_t width, uint64_t& value) {
  // An unwanted value takes nothing from the field, so the next wanted one is found at its front.
  // `zip64` is the caller's view, and each successful take moves it on.
  if (!wanted) return true;
  if (zip64.size() < width) return false;
  value = read_le(zip64.data(), width);
  zip64.remove_prefix(width);
  return true;
}

// The data of the first Zip64 field among the extra fields `extra`, when there is one.
std::optional<std::string_view> zip64_field(std::string_view extra) {
  // Later fields with the same id are ignored. The view returned points into the bytes behind
  // `extra`, not into the temporary vector, so it lasts as long as they do.
  for (const ExtraField& field : extra_fields(extra)) {
    if (field.id == zip_extra::ZIP64_ID) return field.data;
  }
  return std::nullopt;
}

}  // namespace

uint16_t read_u16(const char* at) { return static_cast<uint16_t>(read_le(at, sizeof(uint16_t))); }
uint32_t read_u32(const char* at) { return static_cast<uint32_t>(read_le(at, sizeof(uint32_t))); }
uint64_t read_u64(const char* at) { return read_le(at, sizeof(uint64_t)); }

uint64_t read_le(const char* at, size_t width) {
  uint64_t value = 0;
  // Runs from the last byte to the first: 34 12 (hex) gives 0x12, then 0x1234. Without the cast, a
  // byte of 0x80 or more could be sign-extended where char is signed and overwrite the higher
  // bits.
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(at[i]);
  return value;
}

ReadArchive read_from(std::span<const char> bytes) {
  // Captures the span, not the bytes, which must outlive the returned reader.
  return [bytes](uint64_t offset, char* into, size_t size) {
    // Compares by subtraction because `offset + size` could wrap for offsets taken from a package.
    // Of 10 bytes, offset 8 with size 3 is refused (3 > 2), while offset 10 with size 0 is
    // accepted.
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    if (size > 0) std::memcpy(into, bytes.data() + offset, size);
    return true;
  };
}

StepOutcome<EndRecords> read_end_records(const ReadArchive& read, uint64_t total) {
  const auto end = find_end_record(read, total);
  if (!end) return std::unexpected(end.error());
  std::array<char, zip_end::BYTES> record;
  if (!read(*end, record.data(), record.size())) {
    return fail("no end of central directory record in the package");
  }
  EndRecords records;
  records.end_offset = *end;
  records.count = read_u16(record.data() + zip_end::COUNT_AT);
  records.directory_size = read_u32(record.data() + zip_end::DIRECTORY_SIZE_AT);
  records.directory_offset = read_u32(record.data() + zip_end::DIRECTORY_OFFSET_AT);
  std::array<char, zip64_locator::BYTES> locator;
  // The locator sits directly before the end record. When it is absent, the narrower values read
  // above stand; the size comparison comes first so that the subtraction cannot wrap.
  if (*end < locator.size() || !read(*end - locator.size(), locator.data(), locator.size()) ||
      read_u32(locator.data()) != zip64_locator::SIGNATURE) {
    return records;
  }
  const uint64_t zip64_at = read_u64(locator.data() + zip64_locator::END_OFFSET_AT);
  std::array<char, zip64_end::BYTES> zip64;
  // Once a locator is found, its record must be there too: a bad one is an error, not a reason to
  // fall back on the narrower values.
  if (!read(zip64_at, zip64.data(), zip64.size()) ||
      read_u32(zip64.data()) != zip64_end::SIGNATURE) {
    return fail("a zip64 end record that is not one in the package");
  }
  records.zip64_end_offset = zip64_at;
  records.count = read_u64(zip64.data() + zip64_end::COUNT_AT);
  records.directory_size = read_u64(zip64.data() + zip64_end::DIRECTORY_SIZE_AT);
  records.directory_offset = read_u64(zip64.data() + zip64_end::DIRECTORY_OFFSET_AT);
  return records;
}

StepOutcome<CentralRecord> read_central_header(const ReadArchive& read, uint64_t offset) {
  std::array<char, zip_central::BYTES> header;
  if (!read(offset, header.data(), header.size())) {
    return fail("a central directory record cut short in the package");
  }
  if (read_u32(header.data()) != zip_central::SIGNATURE) {
    return fail("a central directory record that is not one in the package");
  }
  CentralRecord record;
  CentralEntry& entry = record.entry;
  entry.flags = read_u16(header.data() + zip_central::FLAGS_AT);
  entry.method = read_u16(header.data() + zip_central::METHOD_AT);
  entry.crc = read_u32(header.data() + zip_central::CRC_AT);
  entry.compressed_size = read_u32(header.data() + zip_central::COMPRESSED_SIZE_AT);
  entry.size = read_u32(header.data() + zip_central::SIZE_AT);
  entry.header_offset = read_u32(header.data() + zip_central::OFFSET_AT);
  entry.disk = read_u16(header.data() + zip_central::DISK_AT);
  const size_t name_length = read_u16(header.data() + zip_central::NAME_LENGTH_AT);
  const size_t extra_length = read_u16(header.data() + zip_central::EXTRA_LENGTH_AT);
  const size_t comment_length = read_u16(header.data() + zip_central::COMMENT_LENGTH_AT);
  // The record's whole length, so `offset + record.bytes` is where a record directly behind it
  // starts.
  record.bytes = zip_central::BYTES + name_length + extra_length + comment_length;
  std::string variable(name_length + extra_length + comment_length, '\0');
  if (!read(offset + zip_central::BYTES, variable.data(), variable.size())) {
    return fail("a central directory record cut short in the package");
  }
  entry.name = variable.substr(0, name_length);
  // The values in the Zip64 field come in this order, each only where its own field says so.
  const bool uncompressed = entry.size == VALUE_IN_ZIP64;
  const bool compressed = entry.compressed_size == VALUE_IN_ZIP64;
  const bool header_offset = entry.header_offset == VALUE_IN_ZIP64;
  const bool disk = entry.disk == COUNT_IN_ZIP64;
  if (!uncompressed && !compressed && !header_offset && !disk) return record;
  // A missing field becomes an empty view, so the first value wanted from it fails below.
  std::string_view zip64 =
      zip64_field(std::string_view(variable).substr(name_length, extra_length)).value_or("");
  uint64_t disk_value = entry.disk;
  // With only the size and the header offset marked, bytes 0 to 7 go to the size and 8 to 15 to
  // the offset. The flags were worked out beforehand, as these calls overwrite the fields they
  // test.
  if (!take_zip64(uncompressed, zip64, ZIP64_VALUE_BYTES, entry.size) ||
      !take_zip64(compressed, zip64, ZIP64_VALUE_BYTES, entry.compressed_size) ||
      !take_zip64(header_offset, zip64, ZIP64_VALUE_BYTES, entry.header_offset) ||
      !take_zip64(disk, zip64, ZIP64_DISK_BYTES, disk_value)) {
    return fail("a central directory record without its zip64 values in the package");
  }
  // Loses nothing: the value came from a 2-byte field or from 4 Zip64 bytes.
  entry.disk = static_cast<uint32_t>(disk_value);
  return record;
}

StepOutcome<LocalHeader> read_local_header(const ReadArchive& read, uint64_t offset) {
  std::array<char, zip_local::BYTES> fixed;
  if (!read(offset, fixed.data(), fixed.size())) {
    return fail("a local header past the end of the package");
  }
  if (read_u32(fixed.data()) != zip_local::SIGNATURE) {
    return fail("a local header that is not one in the package");
  }
  LocalHeader header;
  header.offset = offset;
  header.flags = read_u16(fixed.data() + zip_local::FLAGS_AT);
  header.method = read_u16(fixed.data() + zip_local::METHOD_AT);
  header.crc = read_u32(fixed.data() + zip_local::CRC_AT);
  header.compressed_size = read_u32(fixed.data() + zip_local::COMPRESSED_SIZE_AT);
  header.size = read_u32(fixed.data() + zip_local::SIZE_AT);
  const size_t name_length = read_u16(fixed.data() + zip_local::NAME_LENGTH_AT);
  const size_t extra_length = read_u16(fixed.data() + zip_local::EXTRA_LENGTH_AT);
  std::string variable(name_length + extra_length, '\0');
  // The first test keeps the sum in the second from wrapping round to a low offset.
  if (offset > UINT64_MAX - zip_local::BYTES ||
      !read(offset + zip_local::BYTES, variable.data(), variable.size())) {
    return fail("a local header past the end of the package");
  }
  header.name = variable.substr(0, name_length);
  header.data_offset = offset + zip_local::BYTES + variable.size();
  const auto zip64 = zip64_field(std::string_view(variable).substr(name_length));
  // Recorded even when neither size needs the field.
  header.has_zip64 = zip64.has_value();
  // A local header's Zip64 field holds both sizes whenever it is used.
  const bool used = header.size == VALUE_IN_ZIP64 || header.compressed_size == VALUE_IN_ZIP64;
  if (!used) return header;
  std::string_view values = zip64.value_or("");
  // Both are taken, uncompressed first, even if only one is marked, so a field of 8 bytes fails
  // here.
  if (!take_zip64(true, values, ZIP64_VALUE_BYTES, header.size) ||
      !take_zip64(true, values, ZIP64_VALUE_BYTES, header.compressed_size)) {
    return fail("a local header without its zip64 values in the package");
  }
  return header;
}

std::vector<ExtraField> extra_fields(std::string_view extra) {
  std::vector<ExtraField> fields;
  while (extra.size() >= zip_extra::HEADER_BYTES) {
    const uint16_t length = read_u16(extra.data() + sizeof(uint16_t));
    // A field claiming more than is left ends the walk without an error, and those before it are
    // kept. Trailing bytes too few for a header are dropped likewise by the loop condition.
    if (length > extra.size() - zip_extra::HEADER_BYTES) break;
    fields.push_back({read_u16(extra.data()), extra.substr(zip_extra::HEADER_BYTES, length)});
    // Moves on by at least the header, so fields of length zero cannot stall the loop.
    extra.remove_prefix(zip_extra::HEADER_BYTES + length);
  }
  return fields;
}

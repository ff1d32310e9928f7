// The records of a ZIP archive as the installer and the maker both read them: the end records
// (the Zip64 end record and its locator included), the central directory's headers, the members'
// local headers and the Zip64 extra field that holds their 64-bit values. The readers take the
// archive's bytes through a ReadArchive, so that the same code reads a package held in memory and
// one that is still arriving; every length a record claims is bounded by the bytes there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "steps/base/step_outcome.h"

/// The compression methods the installer reads.
namespace zip_method {
inline constexpr uint16_t STORED = 0;
inline constexpr uint16_t DEFLATED = 8;
}  // namespace zip_method

/// The general-purpose flags that say how a member is stored.
namespace zip_flag {
inline constexpr uint16_t ENCRYPTED = 1 << 0;
inline constexpr uint16_t DATA_DESCRIPTOR = 1 << 3;  // its CRC-32 and sizes follow its data
}  // namespace zip_flag

/// The value a 32-bit (16-bit) field holds when the true one lies in a Zip64 record or field.
inline constexpr uint32_t VALUE_IN_ZIP64 = 0xffffffff;
inline constexpr uint16_t COUNT_IN_ZIP64 = 0xffff;

/// A member's local header: its fixed part, then the name and the extra field.
namespace zip_local {
inline constexpr uint32_t SIGNATURE = 0x04034b50;
inline constexpr size_t BYTES = 30;
inline constexpr size_t VERSION_AT = 4;
inline constexpr size_t FLAGS_AT = 6;
inline constexpr size_t METHOD_AT = 8;
inline constexpr size_t CRC_AT = 14;
inline constexpr size_t COMPRESSED_SIZE_AT = 18;
inline constexpr size_t SIZE_AT = 22;
inline constexpr size_t NAME_LENGTH_AT = 26;
inline constexpr size_t EXTRA_LENGTH_AT = 28;
}  // namespace zip_local

/// A central directory header: its fixed part, then the name, the extra field and the comment.
namespace zip_central {
inline constexpr uint32_t SIGNATURE = 0x02014b50;
inline constexpr size_t BYTES = 46;
inline constexpr size_t VERSION_AT = 6;
inline constexpr size_t FLAGS_AT = 8;
inline constexpr size_t METHOD_AT = 10;
inline constexpr size_t CRC_AT = 16;
inline constexpr size_t COMPRESSED_SIZE_AT = 20;
inline constexpr size_t SIZE_AT = 24;
inline constexpr size_t NAME_LENGTH_AT = 28;
inline constexpr size_t EXTRA_LENGTH_AT = 30;
inline constexpr size_t COMMENT_LENGTH_AT = 32;
inline constexpr size_t DISK_AT = 34;
inline constexpr size_t OFFSET_AT = 42;
}  // namespace zip_central

/// The end of central directory record, then the archive's comment.
namespace zip_end {
inline constexpr uint32_t SIGNATURE = 0x06054b50;
inline constexpr size_t BYTES = 22;
inline constexpr size_t COUNT_ON_DISK_AT = 8;
inline constexpr size_t COUNT_AT = 10;
inline constexpr size_t DIRECTORY_SIZE_AT = 12;
inline constexpr size_t DIRECTORY_OFFSET_AT = 16;
inline constexpr size_t COMMENT_LENGTH_AT = 20;
inline constexpr size_t MOST_COMMENT_BYTES = 0xffff;
}  // namespace zip_end

/// The Zip64 end of central directory locator, just before the end record.
namespace zip64_locator {
inline constexpr uint32_t SIGNATURE = 0x07064b50;
inline constexpr size_t BYTES = 20;
inline constexpr size_t END_OFFSET_AT = 8;
inline constexpr size_t DISKS_AT = 16;
}  // namespace zip64_locator

/// The Zip64 end of central directory record.
namespace zip64_end {
inline constexpr uint32_t SIGNATURE = 0x06064b50;
inline constexpr size_t BYTES = 56;
inline constexpr size_t RECORD_SIZE_AT = 4;
inline constexpr size_t MADE_BY_AT = 12;
inline constexpr size_t NEEDED_AT = 14;
inline constexpr size_t COUNT_ON_DISK_AT = 24;
inline constexpr size_t COUNT_AT = 32;
inline constexpr size_t DIRECTORY_SIZE_AT = 40;
inline constexpr size_t DIRECTORY_OFFSET_AT = 48;
/// Its size field leaves out the signature and the size field itself.
inline constexpr uint64_t LEADING_BYTES = 12;
}  // namespace zip64_end

/// The data descriptor after a member's data: an optional signature, the CRC-32, then both sizes
/// (8 bytes each where the local header has a Zip64 field, 4 otherwise).
namespace zip_descriptor {
inline constexpr uint32_t SIGNATURE = 0x08074b50;
inline constexpr size_t CRC_BYTES = 4;
}  // namespace zip_descriptor

/// The fields of an extra field: each an id and a length, then that many bytes of data.
namespace zip_extra {
inline constexpr size_t HEADER_BYTES = 4;
inline constexpr uint16_t ZIP64_ID = 0x0001;
inline constexpr uint16_t ZIP64_VERSION = 45;  // the version needed to read Zip64 values
}  // namespace zip_extra

/// The little-endian 16-, 32- and 64-bit values stored at `at`.
uint16_t read_u16(const char* at);
uint32_t read_u32(const char* at);
uint64_t read_u64(const char* at);
/// The little-endian value of `width` bytes (at most 8) stored at `at`.
uint64_t read_le(const char* at, size_t width);

/// Copies the `size` bytes at `offset` of an archive into `into`; false when it has not them all.
using ReadArchive = std::function<bool(uint64_t offset, char* into, size_t size)>;

/// The archive held whole in `bytes`, which must outlive the reader.
ReadArchive read_from(std::span<const char> bytes);

/// Where the end records lie and where they say the central directory does.
struct EndRecords {
  uint64_t end_offset = 0;                   // the end of central directory record's offset
  std::optional<uint64_t> zip64_end_offset;  // the Zip64 end record's offset, when there is one
  uint64_t count = 0;                        // the central directory's entries
  uint64_t directory_offset = 0;
  uint64_t directory_size = 0;
};

/// The end records of the archive of `total` bytes that `read` reads, the Zip64 end record's
/// values taken where a locator precedes the end record. The end record is the one signature
/// within reach of the end whose comment ends exactly at the archive's end; a signature that is
/// no such record (in a comment, say) is passed over, but where two would each end the archive,
/// which one is meant is a guess and none is taken. Fails with "no end of central directory
/// record in the package", "more than one end of central directory record in the package" or "a
/// zip64 end record that is not one in the package".
StepOutcome<EndRecords> read_end_records(const ReadArchive& read, uint64_t total);

/// A member as the central directory records it, Zip64 values applied.
struct CentralEntry {
  uint64_t header_offset = 0;  // where its local header starts
  std::string name;            // bytes as stored
  uint16_t method = 0;
  uint16_t flags = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;  // inflated
  uint32_t crc = 0;
  uint32_t disk = 0;  // the disk its local header lies on
};

/// A central directory header read: the entry it records and how many bytes it takes.
struct CentralRecord {
  CentralEntry entry;
  uint64_t bytes = 0;  // fixed part, name, extra field and comment
};

/// The central directory header at `offset`. Fails with "a central directory record that is not
/// one in the package", "a central directory record cut short in the package" or "a central
/// directory record without its zip64 values in the package".
StepOutcome<CentralRecord> read_central_header(const ReadArchive& read, uint64_t offset);

/// A member as its local header states it, Zip64 values applied, and where its data starts.
struct LocalHeader {
  uint64_t offset = 0;       // where the header starts
  uint64_t data_offset = 0;  // where the member's data starts, past its name and extra field
  std::string name;          // bytes as stored
  uint16_t method = 0;
  uint16_t flags = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;  // inflated
  uint32_t crc = 0;
  bool has_zip64 = false;  // its extra field holds a Zip64 field
};

/// The local header at `offset`; a Zip64 field there holds both sizes whenever it holds one.
/// Fails with "a local header that is not one in the package", "a local header past the end of
/// the package" or "a local header without its zip64 values in the package".
StepOutcome<LocalHeader> read_local_header(const ReadArchive& read, uint64_t offset);

/// One field of an extra field.
struct ExtraField {
  uint16_t id = 0;
  std::string_view data;
};

/// The fields of the extra field `extra`, in order; none from the first that overruns it.
std::vector<ExtraField> extra_fields(std::string_view extra);

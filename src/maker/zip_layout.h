// Where a ZIP package's records lie and what their headers say, zip64 included, read from its
// end records and central directory: the maker rewrites and indexes packages record by record.
// The installer reads packages through libzip alone; these are for the maker's own packages,
// which libzip has opened with its consistency checks first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "steps/base/step_outcome.h"

/// The deflate method's number in ZIP headers.
inline constexpr uint16_t ZIP_DEFLATED = 8;

/// One central directory record and the values it holds, zip64 extra fields applied.
struct DirectoryEntry {
  std::string_view record;  // the whole record, in the package's bytes
  uint16_t flags = 0;
  uint16_t method = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t header_offset = 0;
};

/// A package's central directory and end records.
struct PackageLayout {
  std::vector<DirectoryEntry> entries;  // in central directory order
  uint64_t directory_offset = 0;
  uint64_t directory_size = 0;
  std::optional<uint64_t> zip64_end_offset;  // the zip64 end record's offset, when there is one
  uint64_t end_offset = 0;                   // the end of central directory record's offset
};

/// A member's local header and the data descriptor after its data, when it has one.
struct MemberSpan {
  std::string_view local_header;  // fixed part, name and extra field
  uint64_t data_offset = 0;
  std::string_view descriptor;  // empty when the sizes are in the local header
};

/// The records of the ZIP archive `package`; fails with "<what> in the package" when they cannot
/// be found or reach past its bytes.
StepOutcome<PackageLayout> read_layout(std::span<const char> package);

/// The local header, data offset and data descriptor of `entry` in `package`; fails when they
/// reach past its bytes.
StepOutcome<MemberSpan> member_span(std::span<const char> package, const DirectoryEntry& entry);

/// `local_header` declaring `compressed_size`, in the sizes' zip64 field where it has one or
/// needs one.
std::string with_compressed_size(std::string_view local_header, uint64_t compressed_size);

/// The data descriptor `descriptor` declaring `compressed_size`, in the same layout.
std::string descriptor_with_compressed_size(std::string_view descriptor, uint64_t compressed_size);

/// The central directory record of `entry` declaring `compressed_size` and `header_offset`, in
/// its zip64 extra field where it has one for them or needs one.
std::string record_with(const DirectoryEntry& entry, uint64_t compressed_size,
                        uint64_t header_offset);

/// The end records of a package whose central directory of `entries` records lies at
/// `directory_offset` and takes `directory_size` bytes, when it starts at `end_offset`: those of
/// `layout` in `package`, with these values, a zip64 end record and locator added where needed.
std::string end_records(std::span<const char> package, const PackageLayout& layout,
                        uint64_t directory_offset, uint64_t directory_size, uint64_t end_offset);

// Rewriting a ZIP package's records, zip64 included: the maker rewrites and indexes packages
// record by record. The records are read with the reader the installer reads them with
// (steps/unpack/zip_records.h), from the maker's own packages, which libzip has opened with its
// consistency checks first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "steps/base/step_outcome.h"
#include "steps/unpack/zip_records.h"

/// One central directory record: the entry it holds, zip64 values applied, and its bytes.
struct DirectoryEntry : CentralEntry {
  std::string_view record;  // the whole record, in the package's bytes
};

/// A package's central directory, in central directory order, and its end records.
struct PackageLayout : EndRecords {
  std::vector<DirectoryEntry> entries;
};

/// A member's local header and the data descriptor after its data, when it has one.
struct MemberSpan {
  LocalHeader local;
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

/// The local header of `span` declaring `compressed_size`, in the sizes' zip64 field where it has
/// one or needs one.
std::string with_compressed_size(const MemberSpan& span, uint64_t compressed_size);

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

#include "maker/zip_layout.h"

#include <algorithm>

namespace {

constexpr size_t ZIP64_VALUE_BYTES = 8;
constexpr size_t ZIP64_DISK_BYTES = 4;

void write_le(std::string& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
}
void append_le(std::string& bytes, uint64_t value, size_t width) {
  bytes.append(width, '\0');
  write_le(bytes, bytes.size() - width, value, width);
}

// The bytes [at, at + size) of `package`, when they lie inside it.
std::optional<std::string_view> slice(std::span<const char> package, uint64_t at, uint64_t size) {
  if (at > package.size() || size > package.size() - at) return std::nullopt;
  return std::string_view(package.data() + at, size);
}

// A value of a header: its 32-bit (or 16-bit) field and the value it stands for, which the zip64
// extra field may hold instead.
struct HeaderValue {
  size_t field_at;
  size_t field_width;
  uint64_t value;
};

// What a field of `width` bytes holds when its value lies in the zip64 extra field, and how many
// bytes the value takes there.
uint64_t marker_of(size_t width) {
  return width == sizeof(uint16_t) ? COUNT_IN_ZIP64 : VALUE_IN_ZIP64;
}
size_t zip64_width_of(size_t width) {
  return width == sizeof(uint16_t) ? ZIP64_DISK_BYTES : ZIP64_VALUE_BYTES;
}

// `header` (fixed part of `fixed_bytes` with the extra field's length at `extra_length_at`,
// then `variable` bytes of which the extra field starts at `extra_at`) holding `fields`: each
// in its own field when it fits and was not in the zip64 extra field before, else there. Local
// headers (`together`) put both sizes in the zip64 extra field when either goes there.
std::string with_values(std::string_view header, size_t extra_length_at, size_t extra_at,
                        size_t version_at, const std::vector<HeaderValue>& fields, bool together) {
  const uint16_t extra_length = read_u16(header.data() + extra_length_at);
  const std::string_view extra = header.substr(extra_at, extra_length);
  std::vector<bool> in_zip64(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const uint64_t marker = marker_of(fields[i].field_width);
    in_zip64[i] = fields[i].value >= marker ||
                  read_le(header.data() + fields[i].field_at, fields[i].field_width) == marker;
  }
  if (together && std::ranges::find(in_zip64, true) != in_zip64.end()) {
    in_zip64.assign(in_zip64.size(), true);
  }
  std::string zip64;
  std::string rebuilt(header.substr(0, extra_at));
  for (size_t i = 0; i < fields.size(); ++i) {
    const uint64_t marker = marker_of(fields[i].field_width);
    write_le(rebuilt, fields[i].field_at, in_zip64[i] ? marker : fields[i].value,
             fields[i].field_width);
    if (in_zip64[i]) append_le(zip64, fields[i].value, zip64_width_of(fields[i].field_width));
  }
  // The zip64 field comes first; every other field is kept as it was, in its order.
  std::string new_extra;
  if (!zip64.empty()) {
    append_le(new_extra, zip_extra::ZIP64_ID, sizeof(uint16_t));
    append_le(new_extra, zip64.size(), sizeof(uint16_t));
    new_extra += zip64;
    write_le(rebuilt, version_at,
             std::max(read_u16(header.data() + version_at), zip_extra::ZIP64_VERSION),
             sizeof(uint16_t));
  }
  size_t kept = 0;
  for (const ExtraField& field : extra_fields(extra)) {
    kept += zip_extra::HEADER_BYTES + field.data.size();
    if (field.id == zip_extra::ZIP64_ID) continue;
    append_le(new_extra, field.id, sizeof(uint16_t));
    append_le(new_extra, field.data.size(), sizeof(uint16_t));
    new_extra += field.data;
  }
  new_extra += extra.substr(kept);  // bytes that form no field stay as they were
  write_le(rebuilt, extra_length_at, new_extra.size(), sizeof(uint16_t));
  rebuilt += new_extra;
  rebuilt += header.substr(extra_at + extra_length);
  return rebuilt;
}

// The values a central directory record may hold in its zip64 extra field, in that field's order:
// size, compressed size, local header offset, disk number.
std::vector<HeaderValue> directory_fields(const DirectoryEntry& entry) {
  return {{zip_central::SIZE_AT, sizeof(uint32_t), entry.size},
          {zip_central::COMPRESSED_SIZE_AT, sizeof(uint32_t), entry.compressed_size},
          {zip_central::OFFSET_AT, sizeof(uint32_t), entry.header_offset},
          {zip_central::DISK_AT, sizeof(uint16_t), entry.disk}};
}

}  // namespace

StepOutcome<PackageLayout> read_layout(std::span<const char> package) {
  const auto end = read_end_records(read_from(package), package.size());
  if (!end) return std::unexpected(end.error());
  PackageLayout layout;
  static_cast<EndRecords&>(layout) = *end;
  if (!slice(package, layout.directory_offset, layout.directory_size)) {
    return fail("a central directory past the end of the package");
  }
  // Its records are read no further than the directory's end.
  const ReadArchive directory = read_from(
      package.first(static_cast<size_t>(layout.directory_offset + layout.directory_size)));
  uint64_t at = layout.directory_offset;
  for (uint64_t i = 0; i < layout.count; ++i) {
    auto record = read_central_header(directory, at);
    if (!record) return std::unexpected(record.error());
    DirectoryEntry entry{std::move(record->entry), {}};
    entry.record = std::string_view(package.data() + at, record->bytes);
    layout.entries.push_back(std::move(entry));
    at += record->bytes;
  }
  return layout;
}

StepOutcome<MemberSpan> member_span(std::span<const char> package, const DirectoryEntry& entry) {
  auto local = read_local_header(read_from(package), entry.header_offset);
  if (!local) return std::unexpected(local.error());
  MemberSpan span;
  span.local = std::move(*local);
  span.data_offset = span.local.data_offset;
  span.local_header = std::string_view(package.data() + entry.header_offset,
                                       span.data_offset - entry.header_offset);
  if (!slice(package, span.data_offset, entry.compressed_size)) {
    return fail("member data past the end of the package");
  }
  if ((span.local.flags & zip_flag::DATA_DESCRIPTOR) == 0) return span;
  // The descriptor's sizes take 8 bytes each where the local header has a zip64 extra field.
  const uint64_t size_width = span.local.has_zip64 ? ZIP64_VALUE_BYTES : sizeof(uint32_t);
  const uint64_t at = span.data_offset + entry.compressed_size;
  const auto signature = slice(package, at, sizeof(uint32_t));
  const uint64_t signature_bytes =
      signature && read_u32(signature->data()) == zip_descriptor::SIGNATURE ? sizeof(uint32_t) : 0;
  const auto descriptor =
      slice(package, at, signature_bytes + zip_descriptor::CRC_BYTES + 2 * size_width);
  if (!descriptor) return fail("a data descriptor past the end of the package");
  span.descriptor = *descriptor;
  return span;
}

std::string with_compressed_size(const MemberSpan& span, uint64_t compressed_size) {
  const LocalHeader& local = span.local;
  // Headers whose sizes follow in a data descriptor declare none here.
  if ((local.flags & zip_flag::DATA_DESCRIPTOR) != 0 && local.compressed_size == 0) {
    return std::string(span.local_header);
  }
  const std::vector<HeaderValue> fields = {
      {zip_local::SIZE_AT, sizeof(uint32_t), local.size},
      {zip_local::COMPRESSED_SIZE_AT, sizeof(uint32_t), compressed_size}};
  const size_t extra_at = zip_local::BYTES + local.name.size();
  return with_values(span.local_header, zip_local::EXTRA_LENGTH_AT, extra_at, zip_local::VERSION_AT,
                     fields, true);
}

std::string descriptor_with_compressed_size(std::string_view descriptor, uint64_t compressed_size) {
  std::string rebuilt(descriptor);
  const size_t signature_bytes =
      read_u32(descriptor.data()) == zip_descriptor::SIGNATURE ? sizeof(uint32_t) : 0;
  const size_t size_width = (descriptor.size() - signature_bytes - zip_descriptor::CRC_BYTES) / 2;
  write_le(rebuilt, signature_bytes + zip_descriptor::CRC_BYTES, compressed_size, size_width);
  return rebuilt;
}

std::string record_with(const DirectoryEntry& entry, uint64_t compressed_size,
                        uint64_t header_offset) {
  const size_t extra_at = zip_central::BYTES + entry.name.size();
  std::vector<HeaderValue> fields = directory_fields(entry);
  fields[1].value = compressed_size;
  fields[2].value = header_offset;
  return with_values(entry.record, zip_central::EXTRA_LENGTH_AT, extra_at, zip_central::VERSION_AT,
                     fields, false);
}

std::string end_records(std::span<const char> package, const PackageLayout& layout,
                        uint64_t directory_offset, uint64_t directory_size, uint64_t end_offset) {
  const std::string_view bytes(package.data(), package.size());
  const uint64_t count = layout.entries.size();
  const bool zip64 = layout.zip64_end_offset || count >= COUNT_IN_ZIP64 ||
                     directory_offset >= VALUE_IN_ZIP64 || directory_size >= VALUE_IN_ZIP64;
  std::string records;
  if (zip64) {
    std::string record;
    if (layout.zip64_end_offset) {
      const uint64_t size =
          read_u64(bytes.data() + *layout.zip64_end_offset + zip64_end::RECORD_SIZE_AT);
      record = bytes.substr(*layout.zip64_end_offset, zip64_end::LEADING_BYTES + size);
    } else {
      record.assign(zip64_end::BYTES, '\0');
      write_le(record, 0, zip64_end::SIGNATURE, sizeof(uint32_t));
      write_le(record, zip64_end::RECORD_SIZE_AT, zip64_end::BYTES - zip64_end::LEADING_BYTES,
               sizeof(uint64_t));
      write_le(record, zip64_end::MADE_BY_AT, zip_extra::ZIP64_VERSION, sizeof(uint16_t));
      write_le(record, zip64_end::NEEDED_AT, zip_extra::ZIP64_VERSION, sizeof(uint16_t));
    }
    write_le(record, zip64_end::COUNT_ON_DISK_AT, count, sizeof(uint64_t));
    write_le(record, zip64_end::COUNT_AT, count, sizeof(uint64_t));
    write_le(record, zip64_end::DIRECTORY_SIZE_AT, directory_size, sizeof(uint64_t));
    write_le(record, zip64_end::DIRECTORY_OFFSET_AT, directory_offset, sizeof(uint64_t));
    records += record;
    std::string locator(zip64_locator::BYTES, '\0');
    write_le(locator, 0, zip64_locator::SIGNATURE, sizeof(uint32_t));
    write_le(locator, zip64_locator::END_OFFSET_AT, end_offset, sizeof(uint64_t));
    write_le(locator, zip64_locator::DISKS_AT, 1, sizeof(uint32_t));
    records += locator;
  }
  // Each field keeps the zip64 marker where it had it, and takes it where the value needs it.
  std::string end(bytes.substr(layout.end_offset));
  const auto set_field = [&end](size_t at, size_t width, uint64_t value) {
    const uint64_t marker = marker_of(width);
    const bool in_zip64 = value >= marker || read_le(end.data() + at, width) == marker;
    write_le(end, at, in_zip64 ? marker : value, width);
  };
  set_field(zip_end::COUNT_ON_DISK_AT, sizeof(uint16_t), count);
  set_field(zip_end::COUNT_AT, sizeof(uint16_t), count);
  set_field(zip_end::DIRECTORY_SIZE_AT, sizeof(uint32_t), directory_size);
  set_field(zip_end::DIRECTORY_OFFSET_AT, sizeof(uint32_t), directory_offset);
  records += end;
  return records;
}

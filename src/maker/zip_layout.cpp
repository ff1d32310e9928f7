#include "maker/zip_layout.h"

#include <algorithm>

namespace {

constexpr uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr uint32_t DIRECTORY_SIGNATURE = 0x02014b50;
constexpr uint32_t END_SIGNATURE = 0x06054b50;
constexpr uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr uint32_t DESCRIPTOR_SIGNATURE = 0x08074b50;
constexpr uint16_t ZIP64_EXTRA_ID = 0x0001;
constexpr uint16_t ZIP64_VERSION = 45;
constexpr uint16_t DESCRIPTOR_FLAG = 1 << 3;
// The value a 32-bit (16-bit) field holds when the zip64 extra field holds the true one.
constexpr uint64_t IN_ZIP64 = 0xffffffff;
constexpr uint64_t COUNT_IN_ZIP64 = 0xffff;

constexpr size_t LOCAL_HEADER_BYTES = 30;
constexpr size_t LOCAL_FLAGS_AT = 6;
constexpr size_t LOCAL_COMPRESSED_SIZE_AT = 18;
constexpr size_t LOCAL_SIZE_AT = 22;
constexpr size_t LOCAL_NAME_LENGTH_AT = 26;
constexpr size_t LOCAL_EXTRA_LENGTH_AT = 28;
constexpr size_t LOCAL_VERSION_AT = 4;

constexpr size_t DIRECTORY_RECORD_BYTES = 46;
constexpr size_t DIRECTORY_VERSION_AT = 6;
constexpr size_t DIRECTORY_FLAGS_AT = 8;
constexpr size_t DIRECTORY_METHOD_AT = 10;
constexpr size_t DIRECTORY_COMPRESSED_SIZE_AT = 20;
constexpr size_t DIRECTORY_SIZE_AT = 24;
constexpr size_t DIRECTORY_NAME_LENGTH_AT = 28;
constexpr size_t DIRECTORY_EXTRA_LENGTH_AT = 30;
constexpr size_t DIRECTORY_COMMENT_LENGTH_AT = 32;
constexpr size_t DIRECTORY_DISK_AT = 34;
constexpr size_t DIRECTORY_OFFSET_AT = 42;

constexpr size_t END_BYTES = 22;
constexpr size_t END_COUNT_ON_DISK_AT = 8;
constexpr size_t END_COUNT_AT = 10;
constexpr size_t END_DIRECTORY_SIZE_AT = 12;
constexpr size_t END_DIRECTORY_OFFSET_AT = 16;
constexpr size_t END_COMMENT_LENGTH_AT = 20;
constexpr size_t MOST_COMMENT_BYTES = 0xffff;

constexpr size_t LOCATOR_BYTES = 20;
constexpr size_t LOCATOR_END_OFFSET_AT = 8;
constexpr size_t LOCATOR_DISKS_AT = 16;
constexpr size_t ZIP64_END_BYTES = 56;
constexpr size_t ZIP64_END_RECORD_SIZE_AT = 4;
constexpr size_t ZIP64_END_MADE_BY_AT = 12;
constexpr size_t ZIP64_END_NEEDED_AT = 14;
constexpr size_t ZIP64_END_COUNT_ON_DISK_AT = 24;
constexpr size_t ZIP64_END_COUNT_AT = 32;
constexpr size_t ZIP64_END_DIRECTORY_SIZE_AT = 40;
constexpr size_t ZIP64_END_DIRECTORY_OFFSET_AT = 48;
// The zip64 end record's size field leaves out its signature and the field itself.
constexpr uint64_t ZIP64_END_LEADING_BYTES = 12;

constexpr size_t EXTRA_HEADER_BYTES = 4;
constexpr size_t DESCRIPTOR_CRC_BYTES = 4;

uint64_t read_le(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
uint16_t read16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(read_le(bytes, at, 2));
}
uint32_t read32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(read_le(bytes, at, 4));
}
uint64_t read64(std::string_view bytes, size_t at) { return read_le(bytes, at, 8); }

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

// The extra field `extra` split into its (id, data) blocks; none past a block that overruns it.
std::vector<std::pair<uint16_t, std::string_view>> extra_blocks(std::string_view extra) {
  std::vector<std::pair<uint16_t, std::string_view>> blocks;
  while (extra.size() >= EXTRA_HEADER_BYTES) {
    const uint16_t size = read16(extra, 2);
    if (size > extra.size() - EXTRA_HEADER_BYTES) break;
    blocks.emplace_back(read16(extra, 0), extra.substr(EXTRA_HEADER_BYTES, size));
    extra.remove_prefix(EXTRA_HEADER_BYTES + size);
  }
  return blocks;
}

// The zip64 extra field's data in `extra`; none when it has no such field.
std::optional<std::string_view> zip64_extra(std::string_view extra) {
  for (const auto& [id, data] : extra_blocks(extra)) {
    if (id == ZIP64_EXTRA_ID) return data;
  }
  return std::nullopt;
}

// A value of a header: its 32-bit (or 16-bit) field and the zip64 extra field that may hold it.
struct HeaderValue {
  size_t field_at;
  size_t field_width;
  uint64_t value;
};

// The values of `fields`, in the zip64 extra field's order, read from `header`, whose extra
// field is `extra`: from the zip64 extra field for those whose own field says so.
void read_values(std::string_view header, std::string_view extra,
                 std::vector<HeaderValue>& fields) {
  std::string_view zip64 = zip64_extra(extra).value_or(std::string_view());
  for (HeaderValue& field : fields) {
    field.value = read_le(header, field.field_at, field.field_width);
    const uint64_t marker = field.field_width == 2 ? COUNT_IN_ZIP64 : IN_ZIP64;
    if (field.value == marker && zip64.size() >= 8) {
      field.value = read64(zip64, 0);
      zip64.remove_prefix(8);
    }
  }
}

// `header` (fixed part of `fixed_bytes` with the extra field's length at `extra_length_at`,
// then `variable` bytes of which the extra field starts at `extra_at`) holding `fields`: each
// in its own field when it fits and was not in the zip64 extra field before, else there. Local
// headers (`together`) put both sizes in the zip64 extra field when either goes there.
std::string with_values(std::string_view header, size_t extra_length_at, size_t extra_at,
                        size_t version_at, const std::vector<HeaderValue>& fields, bool together) {
  const uint16_t extra_length = read16(header, extra_length_at);
  const std::string_view extra = header.substr(extra_at, extra_length);
  std::vector<bool> in_zip64(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const uint64_t marker = fields[i].field_width == 2 ? COUNT_IN_ZIP64 : IN_ZIP64;
    in_zip64[i] = fields[i].value >= marker ||
                  read_le(header, fields[i].field_at, fields[i].field_width) == marker;
  }
  if (together && std::ranges::find(in_zip64, true) != in_zip64.end()) {
    in_zip64.assign(in_zip64.size(), true);
  }
  std::string zip64;
  std::string rebuilt(header.substr(0, extra_at));
  for (size_t i = 0; i < fields.size(); ++i) {
    const uint64_t marker = fields[i].field_width == 2 ? COUNT_IN_ZIP64 : IN_ZIP64;
    write_le(rebuilt, fields[i].field_at, in_zip64[i] ? marker : fields[i].value,
             fields[i].field_width);
    if (in_zip64[i]) append_le(zip64, fields[i].value, 8);
  }
  // The zip64 block comes first; every other block is kept as it was, in its order.
  std::string new_extra;
  if (!zip64.empty()) {
    append_le(new_extra, ZIP64_EXTRA_ID, 2);
    append_le(new_extra, zip64.size(), 2);
    new_extra += zip64;
    write_le(rebuilt, version_at, std::max(read16(header, version_at), ZIP64_VERSION), 2);
  }
  size_t kept = 0;
  for (const auto& [id, data] : extra_blocks(extra)) {
    kept += EXTRA_HEADER_BYTES + data.size();
    if (id == ZIP64_EXTRA_ID) continue;
    append_le(new_extra, id, 2);
    append_le(new_extra, data.size(), 2);
    new_extra += data;
  }
  new_extra += extra.substr(kept);  // bytes that form no block stay as they were
  write_le(rebuilt, extra_length_at, new_extra.size(), 2);
  rebuilt += new_extra;
  rebuilt += header.substr(extra_at + extra_length);
  return rebuilt;
}

// The values a central directory record may hold in its zip64 extra field, in that field's order:
// size, compressed size, local header offset, disk number.
std::vector<HeaderValue> directory_fields() {
  return {{DIRECTORY_SIZE_AT, 4, 0},
          {DIRECTORY_COMPRESSED_SIZE_AT, 4, 0},
          {DIRECTORY_OFFSET_AT, 4, 0},
          {DIRECTORY_DISK_AT, 2, 0}};
}

StepOutcome<DirectoryEntry> read_entry(std::string_view records) {
  if (records.size() < DIRECTORY_RECORD_BYTES || read32(records, 0) != DIRECTORY_SIGNATURE) {
    return fail("a central directory record that is not one in the package");
  }
  const size_t size = DIRECTORY_RECORD_BYTES + read16(records, DIRECTORY_NAME_LENGTH_AT) +
                      read16(records, DIRECTORY_EXTRA_LENGTH_AT) +
                      read16(records, DIRECTORY_COMMENT_LENGTH_AT);
  if (size > records.size()) return fail("a central directory record past its end in the package");
  DirectoryEntry entry;
  entry.record = records.substr(0, size);
  entry.flags = read16(records, DIRECTORY_FLAGS_AT);
  entry.method = read16(records, DIRECTORY_METHOD_AT);
  const std::string_view extra =
      entry.record.substr(DIRECTORY_RECORD_BYTES + read16(records, DIRECTORY_NAME_LENGTH_AT),
                          read16(records, DIRECTORY_EXTRA_LENGTH_AT));
  std::vector<HeaderValue> fields = directory_fields();
  read_values(entry.record, extra, fields);
  entry.size = fields[0].value;
  entry.compressed_size = fields[1].value;
  entry.header_offset = fields[2].value;
  return entry;
}

// Where the end of central directory record starts: the last signature whose comment reaches
// exactly to the package's end.
std::optional<uint64_t> find_end(std::span<const char> package) {
  const std::string_view bytes(package.data(), package.size());
  if (bytes.size() < END_BYTES) return std::nullopt;
  const size_t lowest = bytes.size() - std::min(bytes.size(), END_BYTES + MOST_COMMENT_BYTES);
  for (size_t at = bytes.size() - END_BYTES + 1; at-- > lowest;) {
    if (read32(bytes, at) == END_SIGNATURE &&
        at + END_BYTES + read16(bytes, at + END_COMMENT_LENGTH_AT) == bytes.size()) {
      return at;
    }
  }
  return std::nullopt;
}

}  // namespace

StepOutcome<PackageLayout> read_layout(std::span<const char> package) {
  const std::string_view bytes(package.data(), package.size());
  PackageLayout layout;
  const auto end = find_end(package);
  if (!end) return fail("no end of central directory record in the package");
  layout.end_offset = *end;
  uint64_t count = read16(bytes, *end + END_COUNT_AT);
  layout.directory_size = read32(bytes, *end + END_DIRECTORY_SIZE_AT);
  layout.directory_offset = read32(bytes, *end + END_DIRECTORY_OFFSET_AT);
  if (*end >= LOCATOR_BYTES && read32(bytes, *end - LOCATOR_BYTES) == ZIP64_LOCATOR_SIGNATURE) {
    const uint64_t at = read64(bytes, *end - LOCATOR_BYTES + LOCATOR_END_OFFSET_AT);
    const auto record = slice(package, at, ZIP64_END_BYTES);
    if (!record || read32(*record, 0) != ZIP64_END_SIGNATURE) {
      return fail("a zip64 end record that is not one in the package");
    }
    layout.zip64_end_offset = at;
    count = read64(*record, ZIP64_END_COUNT_AT);
    layout.directory_size = read64(*record, ZIP64_END_DIRECTORY_SIZE_AT);
    layout.directory_offset = read64(*record, ZIP64_END_DIRECTORY_OFFSET_AT);
  }
  auto records = slice(package, layout.directory_offset, layout.directory_size);
  if (!records) return fail("a central directory past the end of the package");
  for (uint64_t i = 0; i < count; ++i) {
    auto entry = read_entry(*records);
    if (!entry) return std::unexpected(entry.error());
    records->remove_prefix(entry->record.size());
    layout.entries.push_back(*entry);
  }
  return layout;
}

StepOutcome<MemberSpan> member_span(std::span<const char> package, const DirectoryEntry& entry) {
  const auto fixed = slice(package, entry.header_offset, LOCAL_HEADER_BYTES);
  if (!fixed || read32(*fixed, 0) != LOCAL_HEADER_SIGNATURE) {
    return fail("a local header that is not one in the package");
  }
  const uint64_t header_bytes = LOCAL_HEADER_BYTES + read16(*fixed, LOCAL_NAME_LENGTH_AT) +
                                read16(*fixed, LOCAL_EXTRA_LENGTH_AT);
  MemberSpan span;
  const auto header = slice(package, entry.header_offset, header_bytes);
  if (!header) return fail("a local header past the end of the package");
  span.local_header = *header;
  span.data_offset = entry.header_offset + header_bytes;
  if (!slice(package, span.data_offset, entry.compressed_size)) {
    return fail("member data past the end of the package");
  }
  if ((read16(*fixed, LOCAL_FLAGS_AT) & DESCRIPTOR_FLAG) == 0) return span;
  // The descriptor's sizes take 8 bytes each where the local header has a zip64 extra field.
  const std::string_view extra =
      header->substr(LOCAL_HEADER_BYTES + read16(*fixed, LOCAL_NAME_LENGTH_AT));
  const uint64_t size_width = zip64_extra(extra) ? 8 : 4;
  const uint64_t at = span.data_offset + entry.compressed_size;
  const auto signature = slice(package, at, 4);
  const uint64_t signature_bytes =
      signature && read32(*signature, 0) == DESCRIPTOR_SIGNATURE ? 4 : 0;
  const auto descriptor =
      slice(package, at, signature_bytes + DESCRIPTOR_CRC_BYTES + 2 * size_width);
  if (!descriptor) return fail("a data descriptor past the end of the package");
  span.descriptor = *descriptor;
  return span;
}

std::string with_compressed_size(std::string_view local_header, uint64_t compressed_size) {
  const size_t extra_at = LOCAL_HEADER_BYTES + read16(local_header, LOCAL_NAME_LENGTH_AT);
  std::vector<HeaderValue> fields = {{LOCAL_SIZE_AT, 4, 0}, {LOCAL_COMPRESSED_SIZE_AT, 4, 0}};
  read_values(local_header, local_header.substr(extra_at), fields);
  // Headers whose sizes follow in a data descriptor declare none here.
  if ((read16(local_header, LOCAL_FLAGS_AT) & DESCRIPTOR_FLAG) != 0 && fields[1].value == 0) {
    return std::string(local_header);
  }
  fields[1].value = compressed_size;
  return with_values(local_header, LOCAL_EXTRA_LENGTH_AT, extra_at, LOCAL_VERSION_AT, fields, true);
}

std::string descriptor_with_compressed_size(std::string_view descriptor, uint64_t compressed_size) {
  std::string rebuilt(descriptor);
  const size_t signature_bytes = read32(descriptor, 0) == DESCRIPTOR_SIGNATURE ? 4 : 0;
  const size_t size_width = (descriptor.size() - signature_bytes - DESCRIPTOR_CRC_BYTES) / 2;
  write_le(rebuilt, signature_bytes + DESCRIPTOR_CRC_BYTES, compressed_size, size_width);
  return rebuilt;
}

std::string record_with(const DirectoryEntry& entry, uint64_t compressed_size,
                        uint64_t header_offset) {
  const size_t extra_at = DIRECTORY_RECORD_BYTES + read16(entry.record, DIRECTORY_NAME_LENGTH_AT);
  std::vector<HeaderValue> fields = directory_fields();
  read_values(entry.record, entry.record.substr(extra_at), fields);
  fields[1].value = compressed_size;
  fields[2].value = header_offset;
  return with_values(entry.record, DIRECTORY_EXTRA_LENGTH_AT, extra_at, DIRECTORY_VERSION_AT,
                     fields, false);
}

std::string end_records(std::span<const char> package, const PackageLayout& layout,
                        uint64_t directory_offset, uint64_t directory_size, uint64_t end_offset) {
  const std::string_view bytes(package.data(), package.size());
  const uint64_t count = layout.entries.size();
  const bool zip64 = layout.zip64_end_offset || count >= COUNT_IN_ZIP64 ||
                     directory_offset >= IN_ZIP64 || directory_size >= IN_ZIP64;
  std::string records;
  if (zip64) {
    std::string record;
    if (layout.zip64_end_offset) {
      const uint64_t size = read64(bytes, *layout.zip64_end_offset + ZIP64_END_RECORD_SIZE_AT);
      record = bytes.substr(*layout.zip64_end_offset, ZIP64_END_LEADING_BYTES + size);
    } else {
      record.assign(ZIP64_END_BYTES, '\0');
      write_le(record, 0, ZIP64_END_SIGNATURE, 4);
      write_le(record, ZIP64_END_RECORD_SIZE_AT, ZIP64_END_BYTES - ZIP64_END_LEADING_BYTES, 8);
      write_le(record, ZIP64_END_MADE_BY_AT, ZIP64_VERSION, 2);
      write_le(record, ZIP64_END_NEEDED_AT, ZIP64_VERSION, 2);
    }
    write_le(record, ZIP64_END_COUNT_ON_DISK_AT, count, 8);
    write_le(record, ZIP64_END_COUNT_AT, count, 8);
    write_le(record, ZIP64_END_DIRECTORY_SIZE_AT, directory_size, 8);
    write_le(record, ZIP64_END_DIRECTORY_OFFSET_AT, directory_offset, 8);
    records += record;
    std::string locator(LOCATOR_BYTES, '\0');
    write_le(locator, 0, ZIP64_LOCATOR_SIGNATURE, 4);
    write_le(locator, LOCATOR_END_OFFSET_AT, end_offset, 8);
    write_le(locator, LOCATOR_DISKS_AT, 1, 4);
    records += locator;
  }
  // Each field keeps the zip64 marker where it had it, and takes it where the value needs it.
  std::string end(bytes.substr(layout.end_offset));
  const auto set_field = [&end](size_t at, size_t width, uint64_t value) {
    const uint64_t marker = width == 2 ? COUNT_IN_ZIP64 : IN_ZIP64;
    const bool in_zip64 = value >= marker || read_le(end, at, width) == marker;
    write_le(end, at, in_zip64 ? marker : value, width);
  };
  set_field(END_COUNT_ON_DISK_AT, 2, count);
  set_field(END_COUNT_AT, 2, count);
  set_field(END_DIRECTORY_SIZE_AT, 4, directory_size);
  set_field(END_DIRECTORY_OFFSET_AT, 4, directory_offset);
  records += end;
  return records;
}

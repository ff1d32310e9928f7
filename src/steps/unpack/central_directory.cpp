/*
 * Walks the central directory beside libzip's entries: a mismatch empties one slot, while a failed
 * read or a directory that doesn't fit its room empties them all.
 */
#include "steps/unpack/central_directory.h"

#include <algorithm>
#include <utility>

namespace {

// Whether libzip read the entry at `index` as `entry` states it.
bool libzip_agrees(zip_t* archive, zip_uint64_t index, const CentralEntry& entry) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The raw flag keeps libzip from converting the name before it is compared.
  if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &stat) != 0) return false;
  // A field whose valid bit is missing holds nothing to compare, so it can't count as a match.
  constexpr zip_uint64_t NEEDED =
      ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
  return (stat.valid & NEEDED) == NEEDED && stat.name != nullptr && entry.name == stat.name &&
         stat.size == entry.size && stat.comp_size == entry.compressed_size &&
         stat.crc == entry.crc && stat.comp_method == entry.method;
}

}  // namespace

std::vector<std::optional<CentralEntry>> central_entries(ArrivingBytes& bytes, zip_t* archive) {
  const auto count =
      static_cast<zip_uint64_t>(std::max<zip_int64_t>(0, zip_get_num_entries(archive, 0)));
  std::vector<std::optional<CentralEntry>> entries(count);
  const ReadArchive read = [&bytes](uint64_t offset, char* into, size_t size) {
    return bytes.read_exact(offset, into, size);
  };
  const auto end = read_end_records(read, bytes.received());
  if (!end) return entries;
  // Only a directory that fills exactly the room before the end records is surely libzip's.
  const uint64_t followed_by = end->zip64_end_offset.value_or(end->end_offset);
  // The offset is compared first, since the unsigned subtraction could wrap: with end records at
  // 1000 and an offset of 900, the size must be 100.
  if (end->count != count || end->directory_offset > followed_by ||
      followed_by - end->directory_offset != end->directory_size) {
    return entries;
  }
  std::vector<std::optional<CentralEntry>> read_entries(count);
  uint64_t offset = end->directory_offset;
  for (zip_uint64_t index = 0; index < count; ++index) {
    auto record = read_central_header(read, offset);
    if (!record) return entries;
    offset += record->bytes;
    if (libzip_agrees(archive, index, record->entry))
      read_entries[index] = std::move(record->entry);
  }
  // The records must end exactly where the end records start, or even entries that matched are
  // dropped.
  if (offset != followed_by) return entries;
  return read_entries;
}

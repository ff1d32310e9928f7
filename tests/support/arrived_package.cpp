/*
 * Turns a package held in a string into its central directory's entries, and builds the entry that
 * matches a local header field by field.
 */
#include "support/arrived_package.h"

#include "steps/unpack/archive.h"

namespace testing_support {

std::vector<std::optional<CentralEntry>> central_entries_of(const std::string& package) {
  auto archive = open_archive(package);
  if (!archive) return {};
  ArrivingBytes bytes(package.data());
  // The full size and the end are announced before central_entries reads, so nothing is left to
  // arrive.
  bytes.publish(package.size());
  bytes.finish();
  return central_entries(bytes, archive->get());
}

CentralEntry listed_as(const LocalHeader& local) {
  CentralEntry entry;
  entry.header_offset = local.offset;
  entry.name = local.name;
  entry.method = local.method;
  entry.flags = local.flags;
  entry.compressed_size = local.compressed_size;
  entry.size = local.size;
  entry.crc = local.crc;
  return entry;
}

}  // namespace testing_support

// The maker's records past 4 GiB: offsets and sizes that need zip64 fields go there, and read
// back as written; what needs none keeps its own field.
#include "maker/zip_layout.h"

#include <gtest/gtest.h>

#include "steps/unpack/archive.h"
#include "support/raw_zip.h"

using namespace testing_support;

namespace {

constexpr uint64_t PAST_4_GIB = 5ULL << 30;
constexpr uint64_t IN_ZIP64 = 0xffffffff;
constexpr size_t DIRECTORY_OFFSET_AT = 42;
constexpr size_t DIRECTORY_COMPRESSED_SIZE_AT = 20;

uint32_t field32(std::string_view record, size_t at) {
  uint32_t value = 0;
  for (size_t i = 4; i-- > 0;) value = value << 8 | static_cast<unsigned char>(record[at + i]);
  return value;
}

TEST(ZipLayout, WritesValuesPast4GiBInZip64FieldsAndReadsThemBack) {
  const std::string package =
      make_raw_zip({RawMember("a.txt", "first"), RawMember("b.txt", "second")});
  const auto layout = read_layout(package);
  ASSERT_TRUE(layout) << layout.error().error;
  ASSERT_EQ(layout->entries.size(), 2U);
  EXPECT_FALSE(layout->zip64_end_offset);
  // A central directory whose second member lies past 4 GiB and is as large: its records, then
  // end records made for it, read as a package of their own.
  const std::string first = record_with(layout->entries[0], 7, 0);
  const std::string second = record_with(layout->entries[1], PAST_4_GIB, PAST_4_GIB);
  EXPECT_EQ(field32(first, DIRECTORY_OFFSET_AT), 0U);
  EXPECT_EQ(field32(second, DIRECTORY_OFFSET_AT), IN_ZIP64);
  EXPECT_EQ(field32(second, DIRECTORY_COMPRESSED_SIZE_AT), IN_ZIP64);
  const std::string directory = first + second;
  const std::string rewritten =
      directory + end_records(package, *layout, 0, directory.size(), directory.size());
  const auto read = read_layout(rewritten);
  ASSERT_TRUE(read) << read.error().error;
  ASSERT_EQ(read->entries.size(), 2U);
  EXPECT_EQ(read->entries[0].compressed_size, 7U);
  EXPECT_EQ(read->entries[0].header_offset, 0U);
  EXPECT_EQ(read->entries[1].compressed_size, PAST_4_GIB);
  EXPECT_EQ(read->entries[1].header_offset, PAST_4_GIB);
  EXPECT_EQ(read->entries[1].size, layout->entries[1].size);
  EXPECT_EQ(read->directory_size, directory.size());
}

TEST(ZipLayout, AddsZip64EndRecordsForADirectoryPast4GiB) {
  const std::string package = make_raw_zip({RawMember("a.txt", "first")});
  const auto layout = read_layout(package);
  ASSERT_TRUE(layout);
  // The end records alone, as if the directory lay at 5 GiB: a zip64 end record and its locator
  // come before the end record, which points at them.
  const std::string records = end_records(package, *layout, PAST_4_GIB, 46, PAST_4_GIB + 46);
  ASSERT_EQ(records.size(), 56U + 20U + 22U);
  EXPECT_EQ(records.substr(0, 4), std::string("PK\x06\x06", 4));
  EXPECT_EQ(records.substr(56, 4), std::string("PK\x06\x07", 4));
  EXPECT_EQ(records.substr(76, 4), std::string("PK\x05\x06", 4));
  EXPECT_EQ(field32(records, 76 + 16), IN_ZIP64);
}

// A comment holding the end record's signature: the maker reads the package from the record
// whose comment ends it, as the installer does.
TEST(ZipLayout, ReadsAPackageFromItsRealEndRecordWhateverItsCommentHolds) {
  std::string package = make_raw_zip({RawMember("a.txt", "first"), RawMember("b.txt", "second")});
  const std::string comment = std::string("PK\5\6 ends no package") + std::string(30, 'x');
  package[package.size() - 2] = static_cast<char>(comment.size());
  package += comment;
  const auto layout = read_layout(package);
  ASSERT_TRUE(layout) << layout.error().error;
  ASSERT_EQ(layout->entries.size(), 2U);
  EXPECT_EQ(layout->end_offset, package.size() - comment.size() - 22);
}

}  // namespace

// The central directory read from a package that has arrived: none of it where the end of the
// archive is a matter of choice, and the Zip64 end record where the end record cannot count.
#include "steps/unpack/central_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "steps/unpack/archive.h"
#include "support/arrived_package.h"
#include "support/raw_zip.h"
#include "support/scratch.h"

using namespace testing_support;

TEST(CentralEntries, GivesUpWhenTheEndOfTheArchiveIsAmbiguous) {
  std::string package = make_raw_zip({RawMember("a", "A")});
  // A comment that holds a second end record: which one is the archive's is a matter of choice.
  const std::string comment = std::string("PK\5\6") + std::string(18, '\0');
  package[package.size() - 2] = static_cast<char>(comment.size());
  package += comment;
  auto archive = open_archive(package);
  if (!archive) GTEST_SKIP() << "libzip refuses the archive outright";
  ArrivingBytes bytes(package.data());
  bytes.publish(package.size());
  bytes.finish();
  const auto entries = central_entries(bytes, archive->get());
  EXPECT_TRUE(std::ranges::none_of(entries, [](const auto& entry) { return entry.has_value(); }));
}

// More members than the end record counts: the Zip64 end record holds the directory's place.
TEST(CentralEntries, ReadsTheZip64EndRecord) {
  std::vector<Member> members;
  constexpr int COUNT = 0x10000 + 5;
  for (int i = 0; i < COUNT; ++i) members.push_back({"d" + std::to_string(i) + "/", ""});
  const std::string package = make_zip(members);
  const auto entries = central_entries_of(package);
  ASSERT_EQ(entries.size(), static_cast<size_t>(COUNT));
  ASSERT_TRUE(entries.back().has_value());
  EXPECT_EQ(entries.back()->name, "d" + std::to_string(COUNT - 1) + "/");
  EXPECT_EQ(package.compare(entries.back()->header_offset, 4, "PK\3\4"), 0);
}

// Each entry is taken only where libzip, which extracts the members, read the same: an entry
// whose CRC-32 libzip reads otherwise is left out, the others kept.
TEST(CentralEntries, LeavesOutAnEntryWhoseCrcLibzipReadsOtherwise) {
  constexpr uint32_t OTHER_CRC = 0xdeadbeef;
  const std::string package = make_raw_zip({RawMember("a", "A"), RawMember("b", "B")});
  const std::string other =
      make_raw_zip({RawMember("a", "A"), RawMember("b", "B").with_crc(OTHER_CRC)});
  ASSERT_EQ(other.size(), package.size());
  auto archive = open_archive(other);
  ASSERT_TRUE(archive) << archive.error().error;
  ArrivingBytes bytes(package.data());
  bytes.publish(package.size());
  bytes.finish();
  const auto entries = central_entries(bytes, archive->get());
  ASSERT_EQ(entries.size(), 2U);
  ASSERT_TRUE(entries[0].has_value());
  EXPECT_EQ(entries[0]->name, "a");
  EXPECT_FALSE(entries[1].has_value());
}

// A directory whose entries end short of where the end records say it ends holds something
// besides them, which libzip would have refused: the entries are no reading of libzip's, and none
// is given, even with libzip's reading of the package without that room at hand.
TEST(CentralEntries, GivesNoneForEntriesThatStopShortOfTheDirectorysEnd) {
  constexpr size_t END_DIRECTORY_SIZE_AT = 12;
  constexpr size_t PADDING_BYTES = 46;  // as long as an entry without a name
  const std::string package = make_raw_zip({RawMember("a", "A"), RawMember("b", "B")});
  std::string padded = package;
  const size_t end = padded.rfind("PK\5\6");
  padded.insert(end, PADDING_BYTES, '\0');
  const size_t size_at = end + PADDING_BYTES + END_DIRECTORY_SIZE_AT;
  const uint32_t size = read_u32(padded.data() + size_at) + PADDING_BYTES;
  for (size_t byte = 0; byte < sizeof size; ++byte) {
    padded[size_at + byte] = static_cast<char>(size >> (8 * byte));
  }
  auto archive = open_archive(package);
  ASSERT_TRUE(archive) << archive.error().error;
  for (const std::string* arrived : std::vector<const std::string*>{&package, &padded}) {
    ArrivingBytes bytes(arrived->data());
    bytes.publish(arrived->size());
    bytes.finish();
    const auto entries = central_entries(bytes, archive->get());
    EXPECT_EQ(entries.size(), 2U);
    const bool whole = arrived == &package;
    EXPECT_TRUE(std::ranges::all_of(entries, [whole](const auto& entry) {
      return entry.has_value() == whole;
    })) << (whole ? "the package" : "the package with room after its entries");
  }
}

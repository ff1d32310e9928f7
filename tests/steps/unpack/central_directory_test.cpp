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

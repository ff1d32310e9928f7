// The one reader of ZIP records that the installer and the maker share: which end record it
// takes, and what it refuses, saying what.
#include "steps/unpack/zip_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "steps/unpack/archive.h"
#include "support/arrived_package.h"
#include "support/raw_zip.h"

using namespace testing_support;

namespace {

// A package whose comment is `comment`.
std::string with_comment(std::string package, const std::string& comment) {
  // The package must end with its end record and hold no comment yet, or this lands on the wrong
  // bytes. The length is a 16-bit field, low byte first, so a comment may have at most 65,535
  // bytes.
  const size_t length_at = package.size() - zip_end::BYTES + zip_end::COMMENT_LENGTH_AT;
  package[length_at] = static_cast<char>(comment.size() & 0xff);
  package[length_at + 1] = static_cast<char>(comment.size() >> 8);
  return package + comment;
}

// Where the first central directory header of the package lies (no comment, no Zip64).
size_t first_central(const std::string& package) {
  // The directory offset counts from the start of the package, so it serves directly as an index
  // into the string.
  return read_u32(package.data() + package.size() - zip_end::BYTES + zip_end::DIRECTORY_OFFSET_AT);
}

}  // namespace

// A comment may hold the end record's signature: only the record whose comment ends the package
// is the end record, and the package is read from it, by the installer too.
TEST(ZipRecords, ReadsAPackageFromItsRealEndRecordWhateverItsCommentHolds) {
  const std::string plain = make_raw_zip({RawMember("a", "A"), RawMember("b", "B")});
  // The false signature has 53 bytes from its start to the end of the package, enough for a whole
  // 22-byte record. Where its comment length would lie stand the letters "or", read as 29,295,
  // while only 31 bytes follow: its comment does not end the package.
  const std::string package =
      with_comment(plain, std::string("see PK\5\6 for the end record") + std::string(30, 'x'));
  const auto end = read_end_records(read_from(package), package.size());
  ASSERT_TRUE(end) << end.error().error;
  EXPECT_EQ(end->end_offset, plain.size() - zip_end::BYTES);
  EXPECT_EQ(end->count, 2U);
  const auto entries = central_entries_of(package);
  ASSERT_EQ(entries.size(), 2U);
  ASSERT_TRUE(entries[0] && entries[1]);
  EXPECT_EQ(entries[1]->name, "b");
}

// Each case damages one thing in a good package and expects the exact message of the reader it is
// given to.
TEST(ZipRecords, RefusesWhatIsNoRecordSayingWhat) {
  const std::string package = make_raw_zip({RawMember("a", "A")});
  const size_t central = first_central(package);
  // Overwrites without changing the length, so `central` and the offsets stored in the package
  // still hold.
  const auto changed = [&package](size_t at, const std::string& bytes) {
    std::string copy = package;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  const std::string end_record(package, package.size() - zip_end::BYTES);
  struct Case {
    std::string what;
    std::string bytes;
    std::function<StepOutcome<void>(const std::string&)> read;
    std::string error;
  };
  // The three readers return different types; these wrappers drop the value and keep the error, so
  // that one table can hold them all.
  const auto end_records = [](const std::string& bytes) -> StepOutcome<void> {
    auto end = read_end_records(read_from(bytes), bytes.size());
    if (!end) return std::unexpected(end.error());
    return {};
  };
  const auto central_header = [central](const std::string& bytes) -> StepOutcome<void> {
    auto record = read_central_header(read_from(bytes), central);
    if (!record) return std::unexpected(record.error());
    return {};
  };
  const auto local_header = [](const std::string& bytes) -> StepOutcome<void> {
    auto header = read_local_header(read_from(bytes), 0);
    if (!header) return std::unexpected(header.error());
    return {};
  };
  // The second case's comment is 22 bytes with a zero comment length of its own, so both records
  // end exactly with the package and neither can be preferred. The zeros after the locator's
  // signature point it at offset 0, where a local header lies. The local header cut short keeps
  // its whole fixed part and lacks only the name after it. A 32-bit size of all ones says that the
  // real one is in a zip64 field.
  const std::vector<Case> cases = {
      {"no package", "not a package", end_records,
       "no end of central directory record in the package"},
      {"a comment that is an end record too",
       with_comment(package, std::string("PK\5\6") + std::string(18, '\0')), end_records,
       "more than one end of central directory record in the package"},
      {"a locator pointing at no zip64 end record",
       package.substr(0, package.size() - zip_end::BYTES) + "PK\6\7" + std::string(16, '\0') +
           end_record,
       end_records, "a zip64 end record that is not one in the package"},
      {"a central header without its signature", changed(central, "PK\1\1"), central_header,
       "a central directory record that is not one in the package"},
      {"a central header cut short", package.substr(0, central + zip_central::BYTES - 1),
       central_header, "a central directory record cut short in the package"},
      {"a central header whose size lies in a zip64 field it lacks",
       changed(central + zip_central::SIZE_AT, "\xff\xff\xff\xff"), central_header,
       "a central directory record without its zip64 values in the package"},
      {"a local header without its signature", changed(0, "PK\1\1"), local_header,
       "a local header that is not one in the package"},
      {"a local header cut short", package.substr(0, zip_local::BYTES), local_header,
       "a local header past the end of the package"},
      {"a local header whose size lies in a zip64 field it lacks",
       changed(zip_local::COMPRESSED_SIZE_AT, "\xff\xff\xff\xff"), local_header,
       "a local header without its zip64 values in the package"},
  };
  // The assertion stops the test before `error()` is asked of a result that holds none.
  for (const Case& c : cases) {
    const auto read = c.read(c.bytes);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().error, c.error) << c.what;
  }
  // The undamaged package passes all three readers, so the refusals above come from the changes
  // made to it.
  EXPECT_TRUE(end_records(package));
  EXPECT_TRUE(central_header(package));
  EXPECT_TRUE(local_header(package));
}

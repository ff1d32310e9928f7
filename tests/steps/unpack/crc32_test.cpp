// The ZIP checksum, as ISA-L sums it: the same value as zlib's for every length, alignment and
// split of the bytes, across the lengths where ISA-L passes from one routine to the next.
#include "steps/unpack/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "support/scratch.h"

namespace {

using testing_support::random_bytes;

constexpr size_t LONGEST_RUN = 1024;
constexpr size_t MOST_MISALIGNMENT = 16;
constexpr size_t LARGE_BYTES = 3 * 1024 * 1024 + 7;

uint32_t zlib_crc32(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

TEST(Crc32, MatchesZlibForEveryLengthAndAlignment) {
  const std::string bytes = random_bytes(LONGEST_RUN + MOST_MISALIGNMENT, 1);
  for (size_t start = 0; start < MOST_MISALIGNMENT; ++start) {
    for (size_t size = 0; size <= LONGEST_RUN; ++size) {
      const std::string_view run(bytes.data() + start, size);
      ASSERT_EQ(add_crc32(0, run), zlib_crc32(run)) << "start " << start << ", size " << size;
    }
  }
}

TEST(Crc32, SumsRunsAsOne) {
  const std::string bytes = random_bytes(LARGE_BYTES, 2);
  const uint32_t whole = zlib_crc32(bytes);
  EXPECT_EQ(add_crc32(0, bytes), whole);
  for (const size_t run : {1, 15, 63, 64, 65, 4096, 65536 + 3}) {
    uint32_t crc = 0;
    for (size_t at = 0; at < bytes.size(); at += run) {
      crc = add_crc32(crc, std::string_view(bytes).substr(at, run));
    }
    EXPECT_EQ(crc, whole) << "runs of " << run;
  }
}

TEST(Crc32, GivesTheKnownValues) {
  EXPECT_EQ(add_crc32(0, std::string_view("123456789")), 0xcbf43926u);
  EXPECT_EQ(add_crc32(0, std::string(LONGEST_RUN, '\0')),
            zlib_crc32(std::string(LONGEST_RUN, '\0')));
  EXPECT_EQ(add_crc32(0, std::string(LONGEST_RUN, '\xff')),
            zlib_crc32(std::string(LONGEST_RUN, '\xff')));
}

}  // namespace

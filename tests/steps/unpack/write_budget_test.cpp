#include "steps/unpack/write_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint64_t GIB = uint64_t{1} << 30;
constexpr uint64_t MIB = uint64_t{1} << 20;
constexpr uint64_t ALLOCATION_UNIT_BYTES = 4096;

}  // namespace

// The reserve is 5 % of what was free, of space and of inodes alike, and never less than 256 MiB
// and 16,384 inodes: a small disk keeps the floor, a large one its share.
TEST(WriteBudget, KeepsAShareOfTheFreeRoomAndAFloor) {
  struct Case {
    std::string what;
    FreeRoom free;
    Reserve kept;
  };
  const std::vector<Case> cases = {
      {"10 GiB and a million inodes free",
       {10 * GIB, 1'000'000, true, ALLOCATION_UNIT_BYTES},
       {512 * MIB, 50'000}},
      {"1 GiB and 100,000 inodes free",
       {GIB, 100'000, true, ALLOCATION_UNIT_BYTES},
       {256 * MIB, 16'384}},
      {"nothing free", {0, 0, true, ALLOCATION_UNIT_BYTES}, {256 * MIB, 16'384}},
  };
  for (const Case& c : cases) {
    const Reserve kept = WriteBudget::reserve_for(c.free);
    EXPECT_EQ(kept.bytes, c.kept.bytes) << c.what;
    EXPECT_EQ(kept.inodes, c.kept.inodes) << c.what;
  }
}

#include "steps/unpack/write_budget.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "steps/base/files.h"
#include "support/small_disk.h"

namespace {

constexpr uint64_t GIB = uint64_t{1} << 30;
constexpr uint64_t MIB = uint64_t{1} << 20;
constexpr uint64_t ALLOCATION_UNIT_BYTES = 4096;
// Enough received that the ratio to the package's bytes never binds: only the room does.
constexpr uint64_t ALL_RECEIVED = uint64_t{1} << 40;
constexpr uint64_t SMALL_FILE_BYTES = 100;
constexpr uint64_t LARGE_WRITE_BYTES = MIB;

using testing_support::free_bytes;
using testing_support::SmallDisk;

// The reserve a budget keeps on the file system of `path`, as it is free now.
Reserve reserve_of(const std::filesystem::path& path) {
  return WriteBudget::reserve_for({free_bytes(path), testing_support::free_inodes(path), true, 0});
}

// Writes `size` bytes at the end of `fd`, as the readers ahead write what they inflate.
void append(int fd, uint64_t size) {
  const std::string bytes(size, 'b');
  ASSERT_TRUE(write_all(fd, bytes.data(), bytes.size())) << errno_text();
}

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

// A small file takes a whole block of the file system, not its bytes: the budget counts blocks,
// so that writing many small files ahead never eats into the reserve.
TEST(WriteBudget, ChargesSmallFilesTheirWholeBlocks) {
  // Half a MiB over whole MiBs: the files made between two measurements do not fill it exactly.
  const uint64_t room = 8 * MIB + MIB / 2;
  SmallDisk disk(WriteBudget::reserve_for({}).bytes + room);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const Reserve reserve = reserve_of(disk.path());
  const auto folder = open_folder(disk.path().string());
  ASSERT_TRUE(folder) << folder.error().error;
  WriteBudget budget(folder->get());
  size_t files = 0;
  for (; files < room / SMALL_FILE_BYTES; ++files) {
    if (!budget.take_file(ALL_RECEIVED, folder->get())) break;
    const std::string name = "f" + std::to_string(files);
    const UniqueFd file(openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    ASSERT_TRUE(file) << errno_text();
    if (!budget.take(0, SMALL_FILE_BYTES, ALL_RECEIVED, file.get())) break;
    append(file.get(), SMALL_FILE_BYTES);
  }
  EXPECT_TRUE(budget.spent());
  EXPECT_GT(files, 0U);
  EXPECT_GE(free_bytes(disk.path()), reserve.bytes) << files << " files written";
}

// The free room is measured again every few MiB written, not only every so many files: when
// another program fills the disk while a few large members are written ahead, the writing stops
// at the reserve, less at most one step's bytes.
TEST(WriteBudget, StopsLargeMembersAtTheReserveWhenAnotherWriterFillsTheDisk) {
  const uint64_t room = 64 * MIB;
  const uint64_t step = 4 * MIB;  // how much may be written between two measurements
  SmallDisk disk(WriteBudget::reserve_for({}).bytes + room);
  if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
  const Reserve reserve = reserve_of(disk.path());
  const auto folder = open_folder(disk.path().string());
  ASSERT_TRUE(folder) << folder.error().error;
  WriteBudget budget(folder->get());
  const auto open_new = [&](const char* name) {
    return UniqueFd(openat(folder->get(), name, O_WRONLY | O_CREAT | O_EXCL, 0644));
  };
  const UniqueFd member(open_new("member"));
  ASSERT_TRUE(budget.take_file(ALL_RECEIVED, folder->get()));
  uint64_t held = 0;
  for (; held < room / 4; held += LARGE_WRITE_BYTES) {
    ASSERT_TRUE(budget.take(held, LARGE_WRITE_BYTES, ALL_RECEIVED, member.get()));
    append(member.get(), LARGE_WRITE_BYTES);
  }
  // Another program leaves a MiB above the reserve.
  const UniqueFd other(open_new("other"));
  append(other.get(), free_bytes(disk.path()) - reserve.bytes - MIB);
  // Written on until refused, or until the reserve is plainly gone.
  while (free_bytes(disk.path()) + 2 * step > reserve.bytes &&
         budget.take(held, LARGE_WRITE_BYTES, ALL_RECEIVED, member.get())) {
    append(member.get(), LARGE_WRITE_BYTES);
    held += LARGE_WRITE_BYTES;
  }
  EXPECT_TRUE(budget.spent());
  EXPECT_GE(free_bytes(disk.path()) + step, reserve.bytes);
}

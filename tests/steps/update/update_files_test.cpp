// Writing an update's members as their bytes arrive: a member that inflates to more than its
// index says is refused while it inflates, not after the disk has taken what it holds.
#include "steps/update/update_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/release.h"
#include "support/scratch.h"

using namespace testing_support;

namespace {

constexpr size_t MEMBER_BYTES = 1 << 20;
constexpr uint64_t INDEXED_BYTES = 64 * 1024;  // what the index claims the member inflates to
constexpr size_t PIECE_BYTES = 4096;           // the runs the bytes arrive in

}  // namespace

TEST(UpdateFiles, RefusesAMemberAsItInflatesPastItsIndexedSize) {
  // Its headers claim what the index claims: only its bytes tell.
  Release release = make_release(
      {RawMember("a.bin", random_bytes(MEMBER_BYTES, 6)).with_declared_size(INDEXED_BYTES)});
  release.index.members[0].size = INDEXED_BYTES;
  const ScratchFolder scratch;
  const auto folder = open_folder(scratch.path());
  const auto plan = plan_update(release.index, folder->get());
  ASSERT_TRUE(plan) << plan.error().error;
  UpdateFiles files(release.index, *plan, folder->get(), scratch.path().string());
  const auto runs = files.ranges();
  ASSERT_EQ(runs.size(), 1U);
  uint64_t fed = 0;
  std::string refusal;
  while (fed < runs[0].size) {
    const size_t piece = std::min<uint64_t>(PIECE_BYTES, runs[0].size - fed);
    const auto taken =
        files.take(runs[0].offset + fed, {release.zip.data() + runs[0].offset + fed, piece});
    if (!taken) {
      refusal = taken.error().error;
      break;
    }
    fed += piece;
  }
  EXPECT_EQ(refusal, "the member a.bin of the package does not match its index");
  // Refused once it passed its size, long before its last compressed byte.
  EXPECT_LT(fed, 2 * INDEXED_BYTES);
}

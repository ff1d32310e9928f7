// The maker's check of an index against its package, as the installer reads both: an index that
// lists other members, in another order, or with other places than the package holds is refused
// before it can be signed.
#include "maker/package_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/release.h"
#include "support/scratch.h"

using namespace testing_support;

namespace {

constexpr size_t BIG_BYTES = 200 * 1024;  // some blocks of TEST_BLOCK_BOUNDS

// The tests reach these members by position: 0 and 1 for the swapped names, 2 for the blocks, 3
// for the link, so their order must stay. Seen from lib/, the link's target is a.txt in the
// package.
Release sample_release() {
  return make_release(
      {RawMember("a.txt", "the first member\n"),
       RawMember("b.txt", "the second member, a little longer\n"),
       RawMember("big.bin", random_bytes(BIG_BYTES, 3)).with_blocks(TEST_BLOCK_BOUNDS),
       RawMember("lib/a.so", "../a.txt").with_mode(SYMLINK_MODE)});
}

TEST(CheckIndex, TakesTheIndexOfThePackage) {
  const Release release = sample_release();
  // This and the next check guard the cases of the other test: swapping blocks 0 and 1 needs both
  // to exist, and clearing the link changes nothing where there is none.
  ASSERT_GT(release.index.members[2].blocks.size(), 2U);
  ASSERT_TRUE(release.index.members[3].link);
  const auto checked = check_index(release.zip, format_index(release.index));
  EXPECT_TRUE(checked) << checked.error().error;
}

TEST(CheckIndex, RefusesAnIndexThatDescribesAnotherPackage) {
  const Release release = sample_release();
  struct Case {
    std::string what;
    std::function<void(ReleaseIndex&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"names swapped",
       [](ReleaseIndex& index) { std::swap(index.members[0].name, index.members[1].name); },
       "its member 0 (b.txt) is not a.txt as the package holds it"},
      {"blocks swapped",
       [](ReleaseIndex& index) {
         // The blocks' sizes add up to the same totals in either order, so it takes a comparison
         // with the package to tell.
         std::swap(index.members[2].blocks[0], index.members[2].blocks[1]);
       },
       "the blocks of its member big.bin are not the package's"},
      {"a member left out",
       [](ReleaseIndex& index) { index.members.erase(index.members.begin() + 1); },
       "a gap after the member before that no data descriptor fills on line 5"},
      {"the last member left out", [](ReleaseIndex& index) { index.members.pop_back(); },
       "it lists 3 members and the package 4"},
      {"a link taken for a file", [](ReleaseIndex& index) { index.members[3].link.reset(); },
       "its member 3 (lib/a.so) is not lib/a.so as the package holds it"},
      {"members more",
       [](ReleaseIndex& index) {
         const IndexedMember& last = index.members.back();
         // Worked out before push_back, which may move the members and leave last dangling.
         // Starting where the last member's data ends leaves no gap, so the refusal comes from the
         // count, 5 against 4.
         const uint64_t at = last.data_offset + last.compressed_size;
         index.members.push_back(
             {"extra", 0, at, at + 30, 1, 1, *content_hash(std::string_view("x")), {}, {}});
       },
       "it lists 5 members and the package 4"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that no change carries over into the next.
    ReleaseIndex index = release.index;
    c.change(index);
    const auto checked = check_index(release.zip, format_index(index));
    // Leaves the test if the index was taken, as there is then no error to read below.
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().error, "the index does not describe the package: " + c.error)
        << c.what;
  }
}

}  // namespace

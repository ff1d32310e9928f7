// The content-defined chunker: the same cuts however the bytes are fed, blocks within their
// bounds, an edit that moves only the cuts near it, and cuts that never change between builds.
#include "steps/update/content_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace {

using testing_support::random_bytes;

constexpr BlockBounds BOUNDS = {2 * 1024, 8 * 1024, 32 * 1024};
constexpr size_t STREAM_BYTES = 4 * 1024 * 1024;
constexpr size_t INSERTED_BYTES = 100;

// The block ends in `bytes`, fed to one cutter in runs of `run` bytes.
std::vector<uint64_t> cuts_of(std::string_view bytes, size_t run, const BlockBounds& bounds) {
  BlockCutter cutter(bounds);
  std::vector<uint64_t> cuts;
  for (size_t at = 0; at < bytes.size(); at += run) {
    cutter.feed(std::span(bytes.data() + at, std::min(run, bytes.size() - at)), cuts);
  }
  cutter.finish(cuts);
  return cuts;
}

std::vector<uint64_t> cuts_of(std::string_view bytes) {
  return cuts_of(bytes, bytes.size(), BOUNDS);
}

TEST(ContentBlocks, CutsAlikeWhateverTheRunsTheBytesComeIn) {
  const std::string bytes = random_bytes(STREAM_BYTES / 4, 1);
  // Bounds where a run ends while bytes are skipped, hashed before the aim or after it, and
  // bounds that leave no room between them.
  for (const BlockBounds& bounds : {BOUNDS, BlockBounds{1, 1, 1}, BlockBounds{64, 64, 64},
                                    BlockBounds{100, 1000, 1000}, BlockBounds{1, 4096, 8192}}) {
    const std::vector<uint64_t> whole = cuts_of(bytes, bytes.size(), bounds);
    for (const size_t run : {size_t{1}, size_t{7}, size_t{4095}, size_t{65536 + 3}}) {
      EXPECT_EQ(cuts_of(bytes, run, bounds), whole) << run << " " << bounds.aim;
    }
  }
  EXPECT_EQ(cuts_of(bytes, 1, {64, 64, 64}).size(), bytes.size() / 64);
}

TEST(ContentBlocks, KeepsBlocksWithinTheirBounds) {
  // Bytes whose hash meets no cut end each block at `most`; random bytes average near `aim`.
  for (const std::string& bytes :
       {random_bytes(STREAM_BYTES, 2), std::string(STREAM_BYTES, '\0')}) {
    const std::vector<uint64_t> cuts = cuts_of(bytes);
    ASSERT_FALSE(cuts.empty());
    EXPECT_EQ(cuts.back(), bytes.size());
    uint64_t start = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      const uint64_t size = cuts[i] - start;
      EXPECT_LE(size, BOUNDS.most);
      if (i + 1 < cuts.size()) {
        EXPECT_GE(size, BOUNDS.least);
      }
      start = cuts[i];
    }
    if (bytes.front() == '\0') continue;
    const uint64_t average = bytes.size() / cuts.size();
    EXPECT_GT(average, BOUNDS.aim / 2);
    EXPECT_LT(average, BOUNDS.aim * 2);
  }
  EXPECT_EQ(cuts_of(std::string(100, 'x')), std::vector<uint64_t>{100});
  EXPECT_TRUE(cuts_of("").empty());
}

TEST(ContentBlocks, MovesOnlyTheCutsNearAnInsertion) {
  const std::string bytes = random_bytes(STREAM_BYTES, 3);
  const size_t inserted_at = STREAM_BYTES / 2;
  std::string edited = bytes;
  edited.insert(inserted_at, random_bytes(INSERTED_BYTES, 4));
  // The cuts of the original bytes, where they lie in the edited ones.
  std::vector<uint64_t> expected;
  for (const uint64_t cut : cuts_of(bytes)) {
    expected.push_back(cut <= inserted_at ? cut : cut + INSERTED_BYTES);
  }
  const std::vector<uint64_t> cuts = cuts_of(edited);
  std::vector<uint64_t> moved;
  std::ranges::set_symmetric_difference(cuts, expected, std::back_inserter(moved));
  EXPECT_LE(moved.size(), 4U);
  for (const uint64_t cut : moved) {
    EXPECT_GT(cut, inserted_at);
    EXPECT_LT(cut, inserted_at + INSERTED_BYTES + 2 * BOUNDS.most);
  }
}

// The table and masks are part of the index's format: a maker and an installer must cut alike.
TEST(ContentBlocks, CutsAsEveryBuildBefore) {
  const std::vector<uint64_t> cuts = cuts_of(random_bytes(64 * 1024, 5));
  EXPECT_EQ(cuts,
            (std::vector<uint64_t>{8604, 19701, 22442, 24492, 42074, 50792, 60517, 63874, 65536}));
}

}  // namespace

// The stream's last byte is a block of its own when a cut falls just before it: the file on disk
// and the member in the index must end with the same block.
TEST(ContentBlocks, EndsWithABlockOfOneByte) {
  const BlockBounds fixed = {64, 64, 64};
  EXPECT_EQ(cuts_of(std::string(129, 'x'), 7, fixed), (std::vector<uint64_t>{64, 128, 129}));
  EXPECT_EQ(cuts_of("x"), std::vector<uint64_t>{1});
}

#include "steps/net/package_body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace std::literals;

namespace {

// Bytes that differ from one position to the next, so that a misplaced run shows.
std::string numbered_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return bytes;
}

// Appends `bytes` to `body` in pieces of `piece` bytes; false when an append is refused.
bool append_in_pieces(PackageBody& body, const std::string& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (!body.append(std::string_view(bytes).substr(at, piece))) return false;
  }
  return true;
}

}  // namespace

TEST(PackageBody, HoldsAnUnannouncedBodyInWholeBlocksInOrder) {
  struct Case {
    size_t size;
    size_t piece;
  };
  const std::vector<Case> cases = {
      {0, 1},
      {1, 1},
      {BODY_BLOCK_BYTES, 4096},
      {BODY_BLOCK_BYTES + 1, 16384},
      {2 * BODY_BLOCK_BYTES + 12345, 7777},          // pieces that straddle the blocks' ends
      {3 * BODY_BLOCK_BYTES, 3 * BODY_BLOCK_BYTES},  // one append filling several blocks
  };
  for (const Case& c : cases) {
    const std::string bytes = numbered_bytes(c.size);
    PackageBody body;
    body.start(std::nullopt);
    ASSERT_TRUE(append_in_pieces(body, bytes, c.piece)) << c.size;
    EXPECT_EQ(body.size(), c.size);
    EXPECT_EQ(body.blocks(), (c.size + BODY_BLOCK_BYTES - 1) / BODY_BLOCK_BYTES) << c.size;
    const auto pieces = body.pieces();
    ASSERT_EQ(pieces.size(), body.blocks()) << c.size;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].data(), body.block(i)) << c.size;
      EXPECT_EQ(pieces[i].size(), std::min(BODY_BLOCK_BYTES, c.size - i * BODY_BLOCK_BYTES));
    }
    EXPECT_TRUE(body.joined() == bytes) << c.size;
  }
}

// A reader on another thread holds addresses into the blocks: appending must never move them.
TEST(PackageBody, NeverMovesBytesOnceWritten) {
  const std::string bytes = numbered_bytes(5 * BODY_BLOCK_BYTES / 2);
  PackageBody body;
  body.start(std::nullopt);
  ASSERT_TRUE(body.append(std::string_view(bytes).substr(0, 10)));
  const char* first = body.block(0);
  ASSERT_TRUE(body.append(std::string_view(bytes).substr(10)));
  EXPECT_EQ(body.block(0), first);
  EXPECT_EQ(std::string(first, 10), bytes.substr(0, 10));

  PackageBody announced;
  announced.start(bytes.size());
  const char* reserved = announced.block(0);
  ASSERT_TRUE(append_in_pieces(announced, bytes, 65536));
  EXPECT_EQ(announced.blocks(), 1u);
  EXPECT_EQ(announced.block(0), reserved);
  EXPECT_TRUE(announced.joined() == bytes);
}

TEST(PackageBody, RefusesBytesPastTheAnnouncedLength) {
  PackageBody body;
  body.start(10);
  ASSERT_TRUE(body.append("0123456"sv));
  EXPECT_FALSE(body.append("7890"sv));
  EXPECT_EQ(body.size(), 7u);
  EXPECT_TRUE(body.append("789"sv));
  EXPECT_FALSE(body.append("x"sv));
  EXPECT_EQ(body.joined(), "0123456789");

  PackageBody empty;
  empty.start(0);
  EXPECT_EQ(empty.blocks(), 0u);
  EXPECT_FALSE(empty.append("x"sv));
  EXPECT_TRUE(empty.pieces().empty());
}

TEST(PackageBody, StartingOverDropsWhatWasHeld) {
  PackageBody body;
  body.start(std::nullopt);
  ASSERT_TRUE(body.append(numbered_bytes(BODY_BLOCK_BYTES + 5)));
  body.start(4);
  EXPECT_EQ(body.size(), 0u);
  ASSERT_TRUE(body.append("abcd"sv));
  EXPECT_EQ(body.joined(), "abcd");
  body.release();
  EXPECT_EQ(body.size(), 0u);
  EXPECT_EQ(body.blocks(), 0u);
}

// A length no block could be made for is refused as memory that cannot be had, never asked of the
// allocator.
TEST(PackageBody, RefusesALengthNoBlockCouldHold) {
  PackageBody body;
  EXPECT_THROW(body.start(SIZE_MAX), std::bad_alloc);
  EXPECT_EQ(body.size(), 0u);
  EXPECT_EQ(body.blocks(), 0u);
}

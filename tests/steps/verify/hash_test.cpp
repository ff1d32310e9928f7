/*
 * Checks the content hash against a known SHA-256 value, taken in one call and through a hasher
 * that is fed in pieces, finished and used again.
 */
#include "steps/verify/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(ContentHash, IsSha256OfTheBytesWhateverTheirRuns) {
  // SHA-256("abc") from FIPS 180-2's examples.
  const std::string abc_hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const auto hex = [](const ContentHash& hash) {
    std::string text;
    for (const unsigned char byte : hash) {
      text += "0123456789abcdef"[byte >> 4];
      text += "0123456789abcdef"[byte & 0xf];
    }
    return text;
  };
  EXPECT_EQ(hex(*content_hash(std::string_view("abc"))), abc_hash);
  ContentHasher hasher;
  // Cutting "abc" into "a" and "bc" shows that where the runs end does not enter the hash.
  hasher.add(std::string_view("a"));
  hasher.add(std::string_view("bc"));
  EXPECT_EQ(hex(*hasher.finish()), abc_hash);
  hasher.add(std::string_view("abc"));
  EXPECT_EQ(hex(*hasher.finish()), abc_hash);  // it started over
}

}  // namespace

/*
 * Checks the hexadecimal and decimal text helpers against tables of inputs and expected results.
 * Hex is written to fixed strings and read back in one letter case at a time. The decimal reader
 * that takes a prefix is checked for its value and for the text it leaves, the whole-text reader
 * for its value alone.
 */
#include "steps/base/text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint64_t MOST_UINT64 = UINT64_MAX;

}  // namespace

TEST(Hex, WritesBytesAndNumbersInEitherCaseWithTheirZeros) {
  const std::array<unsigned char, 4> bytes = {0x00, 0x0a, 0xbf, 0xff};
  // Starts non-empty to show that the digits go after what the string already holds.
  std::string lower = "x";
  append_hex(lower, bytes, HexCase::Lower);
  std::string upper;
  append_hex(upper, bytes, HexCase::Upper);
  std::string number;
  append_hex_digits(number, 0xfedcba9876543210ULL, 16, HexCase::Lower);
  std::string short_number;
  // The 5 is a width: 0xabc has three digits, so two zeros lead, giving 00ABC.
  append_hex_digits(short_number, 0xabc, 5, HexCase::Upper);
  EXPECT_EQ(lower, "x000abfff");
  EXPECT_EQ(upper, "000ABFFF");
  EXPECT_EQ(number, "fedcba9876543210");
  EXPECT_EQ(short_number, "00ABC");
}

TEST(Hex, ReadsBackExactlyTheDigitsOfItsCase) {
  struct Case {
    std::string_view text;
    HexCase letters;
    std::optional<std::array<unsigned char, 2>> bytes;
  };
  // Two bytes need exactly four digits, so texts of three and five are refused, as are letters of
  // the other case.
  const std::vector<Case> cases = {
      {"0aff", HexCase::Lower, {{0x0a, 0xff}}}, {"0AFF", HexCase::Upper, {{0x0a, 0xff}}},
      {"0AFF", HexCase::Lower, std::nullopt},   {"0aff", HexCase::Upper, std::nullopt},
      {"0af", HexCase::Lower, std::nullopt},    {"0aff0", HexCase::Lower, std::nullopt},
      {"0agf", HexCase::Lower, std::nullopt},   {"0a f", HexCase::Lower, std::nullopt},
  };
  for (const Case& c : cases) {
    std::array<unsigned char, 2> bytes{};
    const bool read = hex_into(c.text, bytes, c.letters);
    EXPECT_EQ(read, c.bytes.has_value()) << c.text;
    if (read && c.bytes) {
      EXPECT_EQ(bytes, *c.bytes) << c.text;
    }
  }
}

TEST(Decimal, TakesTheLeadingNumberWithinItsBound) {
  struct Case {
    std::string_view text;
    uint64_t most;
    std::optional<uint64_t> value;
    std::string_view left;
  };
  const std::vector<Case> cases = {
      {"42-7", MOST_UINT64, 42, "-7"},
      {"007/", MOST_UINT64, 7, "/"},
      {"18446744073709551615", MOST_UINT64, MOST_UINT64, ""},
      {"18446744073709551616", MOST_UINT64, std::nullopt, "18446744073709551616"},
      {"99999999999999999999999", MOST_UINT64, std::nullopt, "99999999999999999999999"},
      {"100", 99, std::nullopt, "100"},
      {"99", 99, 99, ""},
      {"5", 4, std::nullopt, "5"},
      {"-1", MOST_UINT64, std::nullopt, "-1"},
      {"+1", MOST_UINT64, std::nullopt, "+1"},
      {" 1", MOST_UINT64, std::nullopt, " 1"},
      {"", MOST_UINT64, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // A copy, since take_decimal moves the view past the digits it takes. On a refusal the view
    // must stay whole: 100 with a bound of 99 leaves 100, not the last 0.
    std::string_view text = c.text;
    EXPECT_EQ(take_decimal(text, c.most), c.value) << c.text;
    EXPECT_EQ(text, c.left) << c.text;
  }
}

TEST(Decimal, ReadsAWholeTextOfDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"131072", 131072},
      {"12 ", std::nullopt},
      {"12k", std::nullopt},
      {"0x10", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decimal_number(c.text), c.value) << c.text;
  // One past the given bound is refused, though the number fits in 64 bits.
  EXPECT_EQ(decimal_number("65536", 65535), std::nullopt);
}

/*
 * Converts numbers and bytes to text and back, digit by digit. Both hex directions use the same
 * table for a letter case, in which a digit's index is its value. The decimal readers share one
 * loop that checks the bound before each step, so the value cannot overflow.
 */
#include "steps/base/text.h"

namespace {

constexpr std::string_view LOWER_HEX_DIGITS = "0123456789abcdef";
constexpr std::string_view UPPER_HEX_DIGITS = "0123456789ABCDEF";
constexpr unsigned BITS_PER_HEX_DIGIT = 4;
constexpr uint64_t HEX_DIGIT_MASK = 0xf;
constexpr size_t HEX_DIGITS_PER_BYTE = 2;
constexpr uint64_t DECIMAL_BASE = 10;

std::string_view hex_digits(HexCase letters) {
  return letters == HexCase::Lower ? LOWER_HEX_DIGITS : UPPER_HEX_DIGITS;
}

}  // namespace

void append_hex_digits(std::string& text, uint64_t value, size_t digits, HexCase letters) {
  const std::string_view table = hex_digits(letters);
  for (size_t digit = digits; digit > 0; --digit) {
    // For value 0xab and 2 digits, the shifts are 4 and 0, giving "a", then "b". Above 16 digits
    // the shift would reach 64, which is undefined.
    const unsigned shift = static_cast<unsigned>(digit - 1) * BITS_PER_HEX_DIGIT;
    text += table[(value >> shift) & HEX_DIGIT_MASK];
  }
}

void append_hex(std::string& text, std::span<const unsigned char> bytes, HexCase letters) {
  text.reserve(text.size() + HEX_DIGITS_PER_BYTE * bytes.size());
  for (const unsigned char byte : bytes)
    append_hex_digits(text, byte, HEX_DIGITS_PER_BYTE, letters);
}

bool hex_into(std::string_view text, std::span<unsigned char> bytes, HexCase letters) {
  if (text.size() != HEX_DIGITS_PER_BYTE * bytes.size()) return false;
  const std::string_view table = hex_digits(letters);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const size_t high = table.find(text[HEX_DIGITS_PER_BYTE * i]);
    const size_t low = table.find(text[HEX_DIGITS_PER_BYTE * i + 1]);
    if (high == std::string_view::npos || low == std::string_view::npos) return false;
    bytes[i] = static_cast<unsigned char>(high << BITS_PER_HEX_DIGIT | low);
  }
  return true;
}

std::optional<uint64_t> take_decimal(std::string_view& text, uint64_t most) {
  uint64_t value = 0;
  size_t digits = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const auto digit = static_cast<uint64_t>(text[digits] - '0');
    // Tests value * 10 + digit against the bound without computing it. With most 255 and value 25,
    // digit 5 passes (250 / 10 = 25) and digit 6 fails (249 / 10 = 24). Checking digit > most
    // first keeps the subtraction from wrapping.
    if (digit > most || value > (most - digit) / DECIMAL_BASE) return std::nullopt;
    value = value * DECIMAL_BASE + digit;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

std::optional<uint64_t> decimal_number(std::string_view text, uint64_t most) {
  // This shortens only the local view, so whatever remains in it is trailing text.
  const auto value = take_decimal(text, most);
  if (!value || !text.empty()) return std::nullopt;
  return value;
}

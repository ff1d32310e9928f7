// Numbers as text: hex digits for hashes, names and escapes, and bounded decimal numbers for what
// an index, a server's header or a command line claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// Which letters stand for the hex digits ten to fifteen.
enum class HexCase { Lower, Upper };

/// Appends the low `digits` (at most 16) hex digits of `value` to `text`, most significant first,
/// zeros included; cannot fail.
void append_hex_digits(std::string& text, uint64_t value, size_t digits, HexCase letters);

/// Appends each of `bytes`, in order, as two hex digits to `text`; cannot fail.
void append_hex(std::string& text, std::span<const unsigned char> bytes, HexCase letters);

/// Fills `bytes` from `text`, two hex digits of `letters` a byte; false when `text` is not exactly
/// that long or holds any other character (`bytes` then holds part of it).
bool hex_into(std::string_view text, std::span<unsigned char> bytes, HexCase letters);

/// The decimal number that `text` starts with, its digits then removed from `text`; none, and
/// `text` untouched, when it starts with no digit or the number is above `most`.
std::optional<uint64_t> take_decimal(std::string_view& text,
                                     uint64_t most = std::numeric_limits<uint64_t>::max());

/// The decimal number that the whole of `text` is, digits only (no sign or space); none when
/// `text` is empty, holds anything else, or the number is above `most`.
std::optional<uint64_t> decimal_number(std::string_view text,
                                       uint64_t most = std::numeric_limits<uint64_t>::max());

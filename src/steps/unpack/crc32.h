// The ZIP format's CRC-32 (the IEEE polynomial, bit-reflected), as zlib's crc32_z computes it,
// summed by ISA-L with the fastest routine the processor has.
#pragma once

#include <cstdint>
#include <span>

/// The CRC-32 of the bytes summed into `crc` so far followed by `bytes`; 0 is the CRC-32 of no
/// bytes. Gives the same value as zlib's crc32_z on every processor.
uint32_t add_crc32(uint32_t crc, std::span<const char> bytes);

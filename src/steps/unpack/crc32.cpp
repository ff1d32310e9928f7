#include "steps/unpack/crc32.h"

#include <isa-l/crc.h>

// ISA-L's reflected gzip CRC takes and gives the CRC itself, not the inverted running register, so
// that runs chain as zlib's do.
uint32_t add_crc32(uint32_t crc, std::span<const char> bytes) {
  return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

/*
 * Writes a line and its line feed in one locked, flushed write.
 */
#include "steps/console.h"

#include <cstdio>
#include <string>

namespace {

void write_whole_line(std::FILE* stream, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  // Held across both calls, since stdio's own lock would let another thread in between write and
  // flush.
  flockfile(stream);
  std::fwrite(whole.data(), 1, whole.size(), stream);
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace

void write_line(std::string_view line) { write_whole_line(stdout, line); }

void write_error_line(std::string_view line) { write_whole_line(stderr, line); }

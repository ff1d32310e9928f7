#include "steps/console.h"

#include <cstdio>
#include <string>

void write_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  flockfile(stdout);
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

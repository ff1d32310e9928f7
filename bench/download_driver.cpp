// Runs the installer's own installation sequence once, without its window, for the benchmarks:
//
//   bench_download_driver HOME URL CA_FILE [KEY]
//
// installs the package that the server at URL hands out for mode dk and system linux into
// HOME/Marlun/tavena-stable, trusting the roots in CA_FILE, and writes its menu entry when
// HOME/.local/share/applications exists. With KEY, a minisign public key's base64 line, the
// package must carry its signature, as in an installer built with that key. The run's lines go to
// standard output; a failed download ends the program with status 1, as it ends the installer.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "frontend/run.h"
#include "steps/base/layout.h"
#include "steps/base/settings.h"
#include "steps/unpack/archive.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int OVERWRITE = 1;
constexpr const char* NAME = "stable";

// The roots in the PEM file `path`, as the installer holds those it is built with.
std::string read_roots(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s HOME URL CA_FILE [KEY]\n", argv[0]);
    return EXIT_USAGE;
  }
  pin_time_zone();
  if (setenv("HOME", argv[1], OVERWRITE) != 0 ||
      curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("bench_download_driver: can't set up the run\n", stderr);
    return EXIT_FAILED;
  }
  URL_CURRENT = argv[2];
  CA_CURRENT = read_roots(argv[3]);
  if (argc == 5) KEY_CURRENT = argv[4];
  int status = EXIT_SUCCESS;
  run_installation(NAME, std::string(MODE_DESKTOP), std::string(SYSTEM_LINUX),
                   windowless_surroundings(status));
  curl_global_cleanup();
  return status;
}

// Runs the installer's download-and-install step once, without a window, for the benchmarks:
//
//   bench_download_driver HOME URL CA_FILE
//
// installs the package that the server at URL hands out for mode dk and system linux into
// HOME/Marlun/tavena-stable, trusting the roots in CA_FILE. The step's own lines go to standard
// output; a failure is reported on standard error and ends the program with status 1.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "steps/download.h"
#include "steps/settings.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int OVERWRITE = 1;
constexpr const char* NAME = "stable";
constexpr const char* MODE = "dk";
constexpr const char* SYSTEM = "linux";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOME URL CA_FILE\n", argv[0]);
    return EXIT_USAGE;
  }
  if (setenv("HOME", argv[1], OVERWRITE) != 0 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("bench_download_driver: can't set up the run\n", stderr);
    return EXIT_FAILED;
  }
  URL_CURRENT = argv[2];
  CA_CURRENT = argv[3];
  const auto folder = download_tavena_version(NAME, MODE, SYSTEM);
  curl_global_cleanup();
  if (!folder) {
    std::fprintf(stderr, "bench_download_driver: %s\n", folder.error().error.c_str());
    return EXIT_FAILED;
  }
  return EXIT_SUCCESS;
}

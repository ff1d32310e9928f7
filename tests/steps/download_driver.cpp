// The installer's run without its window, for tests that need the run in a process of its own: to
// kill it midway, or to bound the size of the files it may write. It runs the installer's own
// sequence (download, unpack, arrange, menu entry), with the lines and exit status of the run.
// Usage: download_driver <base-url> <ca-file> [<file-size-limit-bytes> [<package-key>]]
// An empty limit sets none; a package key stands for the one an installer is built with.
#include <curl/curl.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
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
constexpr const char* NAME = "stable";

// Bounds every file the process writes; a write past it fails with EFBIG instead of a signal.
bool limit_file_size(const char* bytes) {
  const rlim_t limit = std::stoull(bytes);
  const rlimit bound{limit, limit};
  return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &bound) == 0;
}

// The roots in the PEM file `path`, as the installer holds those it is built with.
std::string read_roots(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5 || (argc >= 4 && argv[3][0] != '\0' && !limit_file_size(argv[3]))) {
    std::fputs("usage: download_driver <base-url> <ca-file> [<file-size-limit-bytes> [<key>]]\n",
               stderr);
    return EXIT_USAGE;
  }
  pin_time_zone();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return EXIT_FAILED;
  URL_CURRENT = argv[1];
  CA_CURRENT = read_roots(argv[2]);
  if (argc == 5) KEY_CURRENT = argv[4];
  int status = 0;
  run_installation(NAME, std::string(MODE_DESKTOP), std::string(SYSTEM_LINUX),
                   windowless_surroundings(status));
  curl_global_cleanup();
  return status;
}

// The installer's run without its window, for tests that need the run in a process of its own: to
// kill it midway, or to bound the size of the files it may write. It downloads, unpacks and
// arranges the package, then writes the menu entry, with the lines and exit status of the run.
// Usage: download_driver <base-url> <ca-file> [<file-size-limit-bytes>]
#include <curl/curl.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "steps/console.h"
#include "steps/download.h"
#include "steps/menu_entry.h"
#include "steps/settings.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr const char* NAME = "stable";
constexpr const char* MODE = "dk";
constexpr const char* SYSTEM = "linux";

// Bounds every file the process writes; a write past it fails with EFBIG instead of a signal.
bool limit_file_size(const char* bytes) {
  const rlim_t limit = std::stoull(bytes);
  const rlimit bound{limit, limit};
  return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &bound) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && !limit_file_size(argv[3]))) {
    std::fputs("usage: download_driver <base-url> <ca-file> [<file-size-limit-bytes>]\n", stderr);
    return EXIT_USAGE;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return EXIT_FAILED;
  URL_CURRENT = argv[1];
  CA_CURRENT = argv[2];
  auto folder = download_tavena_version(NAME, MODE, SYSTEM);
  if (!folder) {
    write_line("Failed to download the Tavena version. Error: " + folder.error().error);
    curl_global_cleanup();
    return EXIT_FAILED;
  }
  shortcut_dk(NAME);
  curl_global_cleanup();
  return 0;
}

// The installer's entry: opens the window and runs its event loop until the user leaves.
#include <curl/curl.h>

#include <cstdio>

#include "frontend/startup.h"
#include "steps/unpack/archive.h"

namespace {

constexpr int EXIT_NO_LIBCURL = 3;

}  // namespace

int main(int, char** argv) {
  if (!choose_window_platform()) return EXIT_NO_DISPLAY;
  pin_time_zone();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fputs("installer: can't start libcurl\n", stderr);
    return EXIT_NO_LIBCURL;
  }
  const int status = run_window(argv[0]);
  curl_global_cleanup();
  return status;
}

// A link on loopback that drops connections mid-transfer, for timing a download that resumes:
//
//   dropping_link PORT [CUT...]
//
// listens on a free port of 127.0.0.1, prints it on a line of its own, and passes each connection
// to 127.0.0.1:PORT; the n-th connection is dropped once CUT n bytes have come back from the
// server, and those after the last CUT pass whole. It runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "support/loopback_peers.h"

namespace {

constexpr int EXIT_USAGE = 2;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [CUT...]\n", argv[0]);
    return EXIT_USAGE;
  }
  // Blocked before the link's thread starts, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::vector<size_t> cuts;
  for (int i = 2; i < argc; ++i) cuts.push_back(std::stoull(argv[i]));
  const testing_support::DroppingLink link(std::stoi(argv[1]), cuts);
  std::printf("%d\n", link.port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}

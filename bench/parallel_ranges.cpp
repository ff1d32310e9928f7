// Times fetching runs of a served file by range requests, the ways an update can ask for them:
//
//   parallel_ranges URL CA_FILE FILE_BYTES RUNS RUN_BYTES ROUNDS MODE...
//
// RUNS runs of RUN_BYTES, spread evenly over the FILE_BYTES served at URL, are fetched ROUNDS
// times in each MODE: "multipart" (fetch_ranges: many ranges a request on one connection), "h2"
// (fetch_ranges_parallel over HTTP/2 on a new connection: a first request learns the protocol),
// "h2-shared" (the same on the connection a request before it made, untimed, as an update's index
// leaves it, the protocol known) or "h1:N" (fetch_ranges_parallel over HTTP/1.1
// on at most N connections). Prints a line a mode: the mode, the median milliseconds, the requests
// and the connections of the last round. Exits 1 when a fetch fails.
#include "steps/net/parallel_ranges.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "steps/net/ranges.h"
#include "steps/net/transfer.h"

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FAILED = 1;
constexpr int FIRST_MODE_ARGUMENT = 7;
constexpr std::string_view HTTP1_PREFIX = "h1:";

struct Timed {
  double milliseconds = 0;
  size_t requests = 0;
  long connections = 0;
};

std::string read_whole(const char* path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<ByteRange> spread_runs(uint64_t file_bytes, uint64_t runs, uint64_t run_bytes) {
  std::vector<ByteRange> spread;
  const uint64_t spacing = file_bytes / runs;
  for (uint64_t run = 0; run < runs; ++run) spread.push_back({run * spacing, run_bytes});
  return spread;
}

// One round of `mode`; fails with its words.
StepOutcome<Timed> fetch_once(const std::string& mode, std::string url, const std::string& roots,
                              uint64_t file_bytes, const std::vector<ByteRange>& runs) {
  const RangeSink sink = [](uint64_t, std::span<const char>) { return true; };
  ParallelShape shape;
  // Declared before the handle that uses it, so that it goes after it.
  ConnectionShare share;
  CurlHandle warm;
  if (mode == "h2-shared") {
    auto made = open_connection_share();
    if (!made) return std::unexpected(made.error());
    share = std::move(*made);
    auto connection = open_connection(url);
    if (!connection) return std::unexpected(connection.error());
    warm = std::move(*connection);
    curl_easy_setopt(warm.get(), CURLOPT_SHARE, share.get());
    const ByteRange first[] = {runs.front()};
    auto fetched = fetch_ranges(warm.get(), url, roots, TransferLimits{}, file_bytes, first, sink);
    if (!fetched) return std::unexpected(fetched.error());
    shape.connections = share.get();
    curl_easy_getinfo(warm.get(), CURLINFO_HTTP_VERSION, &shape.server_version);
  }
  const auto started = std::chrono::steady_clock::now();
  Timed timed;
  if (mode == "multipart") {
    auto connection = open_connection(url);
    if (!connection) return std::unexpected(connection.error());
    auto fetched =
        fetch_ranges(connection->get(), url, roots, TransferLimits{}, file_bytes, runs, sink);
    if (!fetched) return std::unexpected(fetched.error());
    timed.requests = range_headers(runs).size();
    curl_easy_getinfo(connection->get(), CURLINFO_NUM_CONNECTS, &timed.connections);
  } else {
    if (mode.starts_with(HTTP1_PREFIX)) {
      shape.http2 = false;
      shape.most_connections = std::stol(mode.substr(HTTP1_PREFIX.size()));
    } else if (mode != "h2" && mode != "h2-shared") {
      return fail("no mode " + mode);
    }
    auto cost = fetch_ranges_parallel(url, roots, TransferLimits{}, file_bytes, runs, sink, shape);
    if (!cost) return std::unexpected(cost.error());
    timed.requests = cost->requests;
    timed.connections = cost->connections;
  }
  timed.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return timed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= FIRST_MODE_ARGUMENT) {
    std::fprintf(stderr, "usage: %s URL CA_FILE FILE_BYTES RUNS RUN_BYTES ROUNDS MODE...\n",
                 argv[0]);
    return EXIT_USAGE;
  }
  const std::string url = argv[1];
  const std::string roots = read_whole(argv[2]);
  const uint64_t file_bytes = std::stoull(argv[3]);
  const std::vector<ByteRange> runs =
      spread_runs(file_bytes, std::stoull(argv[4]), std::stoull(argv[5]));
  const int rounds = std::stoi(argv[6]);
  for (int mode_at = FIRST_MODE_ARGUMENT; mode_at < argc; ++mode_at) {
    const std::string mode = argv[mode_at];
    std::vector<double> times;
    Timed last;
    for (int round = 0; round < rounds; ++round) {
      auto timed = fetch_once(mode, url, roots, file_bytes, runs);
      if (!timed) {
        std::fprintf(stderr, "%s: %s\n", mode.c_str(), timed.error().error.c_str());
        return EXIT_FAILED;
      }
      times.push_back(timed->milliseconds);
      last = *timed;
    }
    std::sort(times.begin(), times.end());
    std::printf("%s %.0f %zu %ld\n", mode.c_str(), times[times.size() / 2], last.requests,
                last.connections);
    std::fflush(stdout);
  }
  return 0;
}

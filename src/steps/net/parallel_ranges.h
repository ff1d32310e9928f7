// Fetching runs of the package's bytes by single-range requests sent side by side through
// libcurl's multi interface: over HTTP/2 as streams of one connection, so that many runs cost
// about one round trip; over HTTP/1.1 on a few connections at once. Each answer is checked, as
// it arrives, for exactly the run it was asked for.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "steps/base/settings.h"
#include "steps/base/step_outcome.h"
#include "steps/net/ranges.h"

/// Requests at most under way at once: below the streams a server lets one HTTP/2 connection
/// carry (nginx: 128, Caddy: 250), and each holds a handle and its buffers.
inline constexpr size_t MOST_RANGE_REQUESTS_IN_FLIGHT = 100;
/// Connections at most to the host where it speaks only HTTP/1.1: the time of one range a
/// request falls with each one added (330 runs at a 40 ms round trip: 13.9 s on one, 2.4 s on six,
/// 1.8 s on eight; bench/parallel-ranges), and six is what browsers open to one host, which
/// servers and their fronts are made to take.
inline constexpr long MOST_HTTP1_CONNECTIONS = 6;
/// Bytes at most held for runs that arrived before an earlier run was handed to the sink.
inline constexpr uint64_t MOST_HELD_RUN_BYTES = 16 * 1024 * 1024;

struct CurlShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
/// A connection cache that handles set to it (CURLOPT_SHARE) keep their connections in, so that
/// a run's handle and its parallel fetches use one another's; it must outlive them, and serves one
/// thread.
using ConnectionShare = std::unique_ptr<CURLSH, CurlShareCleanup>;

/// A new connection cache to share; fails when libcurl can't make one.
StepOutcome<ConnectionShare> open_connection_share();

/// How the requests go out; the defaults suit an update.
struct ParallelShape {
  size_t most_in_flight = MOST_RANGE_REQUESTS_IN_FLIGHT;
  long most_connections = MOST_HTTP1_CONNECTIONS;  // over HTTP/1.1
  bool http2 = true;                               // offered by ALPN; false: HTTP/1.1 only
  // Where the connections come from and go back to: a share the run's handle has used since
  // before its first request saves a handshake; none: connections of the fetch's own.
  CURLSH* connections = nullptr;
  // The CURL_HTTP_VERSION_* the host last answered with (CURLINFO_HTTP_VERSION of the run's
  // handle), so that all requests can go at once; 0: one request goes first to learn it.
  long server_version = 0;
};

/// What a parallel fetch cost.
struct ParallelCost {
  size_t requests = 0;
  size_t most_under_way = 0;  // the most requests under way at once
  long connections = 0;       // connections opened for the requests
  long http_version = 0;      // CURL_HTTP_VERSION_* of the answers (HTTP/2 or 1.1)
};

/// Fetches each of `ranges` (sorted by offset, not overlapping, none empty, within
/// `package_size`) of the package at `url` by a GET of its own, each with the options of every
/// request (see transfer.h) and `roots` as the only trust: over HTTP/2 at most
/// shape.most_in_flight at once on one connection, over HTTP/1.1 one a connection on at most
/// shape.most_connections; where shape.server_version does not say which, the first goes alone.
/// Near runs are not merged here: merge_near first where a gap is cheaper than a request.
/// `sink` gets each run's bytes once, in order, and the runs in the order of `ranges`, as
/// fetch_ranges gives them: runs that complete ahead of an earlier one are held (at most
/// MOST_HELD_RUN_BYTES, beyond which no more are started) until it is done. It is called on the
/// calling thread. `url` becomes the address the first answer came from. Fails, in fetch_ranges'
/// words, when a transfer fails, when an answer is not a 206 with a Content-Range of exactly its
/// run and `package_size`, when its ETag is not the first answer's, when it brings more or fewer
/// bytes than its run, and when the sink yields false; the requests still under way are dropped.
StepOutcome<ParallelCost> fetch_ranges_parallel(std::string& url, const std::string& roots,
                                                const TransferLimits& limits, uint64_t package_size,
                                                std::span<const ByteRange> ranges,
                                                const RangeSink& sink,
                                                const ParallelShape& shape = {});

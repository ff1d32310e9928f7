// What works on the package's bytes while they arrive: the hash its signature is checked over,
// and the readers that unpack it ahead of its last byte.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "steps/net/package_body.h"
#include "steps/net/transfer.h"
#include "steps/unpack/arriving_bytes.h"
#include "steps/unpack/stream_unpack.h"
#include "steps/verify/hash.h"

/// Hands the package's transfer's bytes to a hash and to readers working ahead. The readers
/// work on the body's blocks, which never move while they read; without a thread to be had, or
/// past the blocks they can track, they stop, and the package is unpacked after its last byte.
class PackageSink : public TransferSink {
 public:
  /// Feeds `hash` (none: no hash) and, with `destination` (the folder the package is to be
  /// unpacked into; empty: none), the readers working ahead. Their nameless files wait in the
  /// nearest folder on the way to it that exists; where there is none, no reader starts.
  PackageSink(PackageHasher* hash, const std::string& destination);

  void restart(std::optional<size_t> announced, size_t most_bytes) override;
  void arrived(const PackageBody& body, std::span<const char> bytes) override;
  void finished() override;

  /// The readers working ahead; none where they never started.
  Speculation* speculation() const { return speculation_.get(); }
  /// The bytes the readers were handed; none where they never started.
  ArrivingBytes* arriving() const { return arriving_.get(); }
  /// Lets the readers go, and the files they made that nothing took.
  void release();

 private:
  void start_readers(const PackageBody& body);
  void publish(const PackageBody& body);

  PackageHasher* hash_;
  std::string folder_;  // where the readers' nameless files wait; empty: no readers
  std::optional<size_t> announced_;
  size_t most_bytes_ = 0;
  bool started_ = false;         // the readers were started (or could not be) on this package
  size_t blocks_published_ = 0;  // the body's blocks that the readers have been handed
  std::unique_ptr<ArrivingBytes> arriving_;
  std::unique_ptr<Speculation> speculation_;  // declared after what it reads, so it goes first
};

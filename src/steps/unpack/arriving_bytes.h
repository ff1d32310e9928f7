// The package's bytes as they arrive, shared between the thread that receives them and the
// readers that unpack members ahead of the last byte.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>

/// The package's bytes as they arrive, in one reserved buffer or in fixed-size fragments. One
/// thread receives (add_fragment, publish, finish); others read what has been published. The
/// published count tells a reader how far it may read: bytes below it never change again. A
/// reader that waits says how many bytes it wants, and is woken only once they are all there:
/// the receiver publishes every few kilobytes, and waking readers for each piece cost more than
/// the unpacking they then did.
class ArrivingBytes {
 public:
  /// Bytes that arrive into the room reserved at `base`, which stays put for the object's life.
  explicit ArrivingBytes(const char* base);
  /// Bytes that arrive into fragments of `fragment_bytes` each, at most `most_fragments` of them.
  ArrivingBytes(size_t fragment_bytes, size_t most_fragments);
  ArrivingBytes(const ArrivingBytes&) = delete;
  ArrivingBytes& operator=(const ArrivingBytes&) = delete;

  /// Receiver: the next fragment, before any byte in it is published; false when the table of
  /// fragments is full.
  bool add_fragment(const char* fragment);
  /// Receiver: the first `received` bytes are in place and may be read.
  void publish(uint64_t received);
  /// Receiver: no more bytes will come.
  void finish();
  /// Anyone: the reader is to give up at once, as if no more bytes would come.
  void stop();

  /// Reader: waits until `wanted` bytes (at least one) from `offset` on are published, or no more
  /// will come, and yields the run of contiguous published bytes there; empty when none will come.
  std::span<const char> wait_stretch(uint64_t offset, uint64_t wanted = 1);
  /// Reader: copies the `size` bytes at `offset` into `out`, waiting for them; false when they
  /// never come.
  bool read_exact(uint64_t offset, char* out, size_t size);
  /// The count of bytes published so far.
  uint64_t received() const { return received_.load(std::memory_order_acquire); }

 private:
  std::span<const char> stretch(uint64_t offset, uint64_t received) const;
  void wake_all();

  const char* const base_ = nullptr;
  const size_t fragment_bytes_ = 0;
  const size_t most_fragments_ = 0;
  // Written by the receiver before the bytes in each are published; never moves.
  std::unique_ptr<const char*[]> fragments_;
  size_t fragment_count_ = 0;  // the receiver's alone

  std::atomic<uint64_t> received_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stopped_{false};
  // The published count at which the first waiting reader is to be woken; none waits at the
  // highest count. Stored under mutex_, read by the receiver without it.
  std::atomic<uint64_t> wake_at_{UINT64_MAX};
  std::mutex mutex_;
  std::multiset<uint64_t> waiting_for_;  // the counts the waiting readers wait for
  std::condition_variable arrived_;
};

/*
 * Passes a growing run of bytes to readers that wait for it, by publishing how many have been
 * received. The bytes lie either in one block at a base address or in fragments of equal size, and
 * stay in the caller's memory, since only pointers are kept. A fragment must be added before a
 * count reaching into it is published, because readers look its pointer up unchecked.
 */
#include "steps/arriving_bytes.h"

#include <algorithm>
#include <cstring>

ArrivingBytes::ArrivingBytes(const char* base) : base_(base) {}

ArrivingBytes::ArrivingBytes(size_t fragment_bytes, size_t most_fragments)
    : fragment_bytes_(fragment_bytes),
      most_fragments_(most_fragments),
      fragments_(std::make_unique<const char*[]>(most_fragments)) {}

bool ArrivingBytes::add_fragment(const char* fragment) {
  if (fragment_count_ >= most_fragments_) return false;
  fragments_[fragment_count_++] = fragment;
  return true;
}

// The lock is taken between storing and waking so that a reader that has just found too few bytes
// is already waiting when the wake-up comes.
void ArrivingBytes::publish(uint64_t received) {
  // Pairs with the readers' acquire loads: whoever sees this count also sees the bytes and
  // fragment pointers stored before it.
  received_.store(received, std::memory_order_release);
  { const std::lock_guard lock(mutex_); }
  arrived_.notify_all();
}

void ArrivingBytes::finish() {
  finished_.store(true, std::memory_order_release);
  { const std::lock_guard lock(mutex_); }
  arrived_.notify_all();
}

// Unlike finish, this makes waits return empty even where bytes have already been received.
void ArrivingBytes::stop() {
  stopped_.store(true, std::memory_order_release);
  { const std::lock_guard lock(mutex_); }
  arrived_.notify_all();
}

// Needs offset below received. A stretch ends at its fragment's end: with fragments of 100 bytes,
// offset 250 and 420 received, it is 50 bytes from position 50 of fragment 2.
std::span<const char> ArrivingBytes::stretch(uint64_t offset, uint64_t received) const {
  if (base_ != nullptr) return {base_ + offset, static_cast<size_t>(received - offset)};
  const size_t fragment = static_cast<size_t>(offset / fragment_bytes_);
  const size_t within = static_cast<size_t>(offset % fragment_bytes_);
  const uint64_t fragment_end = (static_cast<uint64_t>(fragment) + 1) * fragment_bytes_;
  return {fragments_[fragment] + within,
          static_cast<size_t>(std::min(received, fragment_end) - offset)};
}

std::span<const char> ArrivingBytes::wait_stretch(uint64_t offset) {
  uint64_t received = received_.load(std::memory_order_acquire);
  if (received <= offset) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] {
      received = received_.load(std::memory_order_acquire);
      return received > offset || finished_.load(std::memory_order_acquire) ||
             stopped_.load(std::memory_order_acquire);
    });
    // Bytes published just before the end still count.
    received = received_.load(std::memory_order_acquire);
  }
  if (received <= offset || stopped_.load(std::memory_order_acquire)) return {};
  return stretch(offset, received);
}

// Joins stretches across fragment ends. On false, out may already hold the first part.
bool ArrivingBytes::read_exact(uint64_t offset, char* out, size_t size) {
  while (size > 0) {
    const std::span<const char> stretch = wait_stretch(offset);
    if (stretch.empty()) return false;
    const size_t piece = std::min(stretch.size(), size);
    std::memcpy(out, stretch.data(), piece);
    out += piece;
    offset += piece;
    size -= piece;
  }
  return true;
}

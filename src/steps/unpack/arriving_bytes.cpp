#include "steps/unpack/arriving_bytes.h"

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

// The count is stored before the wake-up count is looked at, and a waiter stores its wake-up count
// before it looks at the published count (both sequentially consistent), so that at least one of
// the two sees the other's: either the waiter finds its bytes, or the receiver wakes it.
void ArrivingBytes::publish(uint64_t received) {
  received_.store(received);
  if (received >= wake_at_.load()) wake_all();
}

void ArrivingBytes::finish() {
  finished_.store(true);
  wake_all();
}

void ArrivingBytes::stop() {
  stopped_.store(true);
  wake_all();
}

// The lock is taken between storing and waking so that a reader that has just found too few bytes
// is already waiting when the wake-up comes.
void ArrivingBytes::wake_all() {
  { const std::lock_guard lock(mutex_); }
  arrived_.notify_all();
}

std::span<const char> ArrivingBytes::stretch(uint64_t offset, uint64_t received) const {
  if (base_ != nullptr) return {base_ + offset, static_cast<size_t>(received - offset)};
  const size_t fragment = static_cast<size_t>(offset / fragment_bytes_);
  const size_t within = static_cast<size_t>(offset % fragment_bytes_);
  const uint64_t fragment_end = (static_cast<uint64_t>(fragment) + 1) * fragment_bytes_;
  return {fragments_[fragment] + within,
          static_cast<size_t>(std::min(received, fragment_end) - offset)};
}

std::span<const char> ArrivingBytes::wait_stretch(uint64_t offset, uint64_t wanted) {
  const uint64_t enough = offset + std::clamp<uint64_t>(wanted, 1, UINT64_MAX - offset);
  uint64_t received = received_.load(std::memory_order_acquire);
  if (received < enough) {
    std::unique_lock lock(mutex_);
    const auto waiting = waiting_for_.insert(enough);
    wake_at_.store(*waiting_for_.begin());
    arrived_.wait(
        lock, [&] { return received_.load() >= enough || finished_.load() || stopped_.load(); });
    waiting_for_.erase(waiting);
    wake_at_.store(waiting_for_.empty() ? UINT64_MAX : *waiting_for_.begin());
    // Bytes published just before the end still count.
    received = received_.load(std::memory_order_acquire);
  }
  if (received <= offset || stopped_.load(std::memory_order_acquire)) return {};
  return stretch(offset, received);
}

bool ArrivingBytes::read_exact(uint64_t offset, char* out, size_t size) {
  while (size > 0) {
    const std::span<const char> stretch = wait_stretch(offset, size);
    if (stretch.empty()) return false;
    const size_t piece = std::min(stretch.size(), size);
    std::memcpy(out, stretch.data(), piece);
    out += piece;
    offset += piece;
    size -= piece;
  }
  return true;
}

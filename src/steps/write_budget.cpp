#include "steps/write_budget.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace {

// The reserve is the larger of a share of the free space found at the start and a floor: a
// desktop keeps writing its caches, logs and downloads while the package arrives.
constexpr uint64_t RESERVE_PERCENT = 5;
constexpr uint64_t PERCENT = 100;
constexpr uint64_t LEAST_RESERVE_BYTES = uint64_t{256} << 20;
// The free space is measured again after this many bytes: the system call costs more than a write
// of one inflate buffer, and other programs may have taken room meanwhile.
constexpr uint64_t MEASURE_EVERY_BYTES = uint64_t{4} << 20;

// The bytes free to an unprivileged user on the file system of `fd`; none when it cannot be told.
uint64_t free_bytes(int fd) {
  struct statvfs disk {};
  if (fstatvfs(fd, &disk) != 0) return 0;
  return static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
}

}  // namespace

WriteBudget::WriteBudget(int folder) {
  const uint64_t free_at_start = free_bytes(folder);
  reserve_ = std::max(free_at_start / PERCENT * RESERVE_PERCENT, LEAST_RESERVE_BYTES);
  room_ = free_at_start > reserve_ ? free_at_start - reserve_ : 0;
}

bool WriteBudget::take(uint64_t size, uint64_t received, int fd) {
  if (spent()) return false;
  const bool within_ratio =
      written_ + size <= std::max(INFLATION_BOUND * received, SMALL_START_BYTES);
  if (within_ratio && (size > room_ || since_measure_ >= MEASURE_EVERY_BYTES)) measure(fd);
  if (!within_ratio || size > room_) {
    spent_.store(true, std::memory_order_relaxed);
    return false;
  }
  written_ += size;
  room_ -= size;
  since_measure_ += size;
  return true;
}

void WriteBudget::measure(int fd) {
  const uint64_t free_now = free_bytes(fd);
  room_ = free_now > reserve_ ? free_now - reserve_ : 0;
  since_measure_ = 0;
}

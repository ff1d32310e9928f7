#include "steps/unpack/write_budget.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace {

// The reserve is the larger of a share of what was free at the start and a floor: a desktop keeps
// writing its caches, logs and downloads, and making their files, while the package arrives.
constexpr uint64_t RESERVE_PERCENT = 5;
constexpr uint64_t PERCENT = 100;
constexpr uint64_t LEAST_RESERVE_BYTES = uint64_t{256} << 20;
constexpr uint64_t LEAST_RESERVE_INODES = 16384;
// The free room is measured again once this much is spent, or this many files made: the system
// call costs more than a write of one inflate buffer, and other programs may have taken room
// meanwhile. Files are counted too, since empty ones spend an inode and next to no bytes.
constexpr uint64_t MEASURE_EVERY_BYTES = uint64_t{4} << 20;
constexpr uint64_t MEASURE_EVERY_FILES = 256;

// The room free to an unprivileged user on the file system of `fd`; none when it cannot be told.
FreeRoom free_room(int fd) {
  struct statvfs disk {};
  if (fstatvfs(fd, &disk) != 0) return {};
  return {static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize, disk.f_favail, disk.f_files != 0,
          disk.f_frsize};
}

// RESERVE_PERCENT of `free`, rounded down, without overflow.
uint64_t reserve_share(uint64_t free) {
  return free / PERCENT * RESERVE_PERCENT + free % PERCENT * RESERVE_PERCENT / PERCENT;
}

uint64_t above(uint64_t free, uint64_t kept) { return free > kept ? free - kept : 0; }

uint64_t rounded_up(uint64_t bytes, uint64_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

Reserve WriteBudget::reserve_for(const FreeRoom& free) {
  return {std::max(reserve_share(free.bytes), LEAST_RESERVE_BYTES),
          std::max(reserve_share(free.inodes), LEAST_RESERVE_INODES)};
}

WriteBudget::WriteBudget(int folder) {
  const FreeRoom free = free_room(folder);
  reserve_ = reserve_for(free);
  allocation_unit_ = std::max<uint64_t>(free.allocation_unit, 1);
  counts_inodes_ = free.counts_inodes;
  room_bytes_ = above(free.bytes, reserve_.bytes);
  room_inodes_ = above(free.inodes, reserve_.inodes);
}

bool WriteBudget::take_file(uint64_t received, int folder, uint64_t in_flight) {
  return charge(FILE_COST_BYTES, 1, received, folder, in_flight);
}

bool WriteBudget::take(uint64_t held, uint64_t size, uint64_t received, int fd,
                       uint64_t in_flight) {
  return charge(cost(held, size), 0, received, fd, in_flight);
}

uint64_t WriteBudget::cost(uint64_t held, uint64_t size) const {
  return rounded_up(held + size, allocation_unit_) - rounded_up(held, allocation_unit_);
}

bool WriteBudget::charge(uint64_t cost, uint64_t files, uint64_t received, int fd,
                         uint64_t in_flight) {
  if (spent()) return false;
  const bool within_ratio =
      spent_bytes_ + cost <= std::max(INFLATION_BOUND * received, SMALL_START_BYTES);
  const auto fits = [&] {
    return cost <= room_bytes_ && (!counts_inodes_ || files <= room_inodes_);
  };
  // Measured before the cost would take the spending since the last measurement past either
  // step, so that what another program took meanwhile costs the reserve at most one step.
  if (within_ratio && (!fits() || bytes_since_measure_ + cost > MEASURE_EVERY_BYTES ||
                       files_since_measure_ + files > MEASURE_EVERY_FILES)) {
    measure(fd, in_flight);
  }
  if (!within_ratio || !fits()) {
    spent_.store(true, std::memory_order_relaxed);
    return false;
  }
  spent_bytes_ += cost;
  room_bytes_ -= cost;
  room_inodes_ -= files;
  bytes_since_measure_ += cost;
  files_since_measure_ += files;
  return true;
}

void WriteBudget::measure(int fd, uint64_t in_flight) {
  const FreeRoom free = free_room(fd);
  room_bytes_ = above(above(free.bytes, reserve_.bytes), in_flight);
  room_inodes_ = above(free.inodes, reserve_.inodes);
  bytes_since_measure_ = 0;
  files_since_measure_ = 0;
}

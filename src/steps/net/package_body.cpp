#include "steps/net/package_body.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// The longest body held in one block: as long as a string may be. Beyond it a length is no
// request for memory at all, and fails as one that cannot be met.
constexpr size_t MOST_BLOCK_BYTES = PTRDIFF_MAX / 2;

}  // namespace

void PackageBody::start(std::optional<size_t> announced) {
  release();
  if (announced && *announced > MOST_BLOCK_BYTES) throw std::bad_alloc();
  announced_ = announced;
  if (announced_ && *announced_ > 0) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(*announced_));
  }
}

bool PackageBody::append(std::span<const char> data) {
  if (announced_ && data.size() > *announced_ - size_) return false;
  const size_t block = block_bytes();
  while (!data.empty()) {
    const size_t within = size_ % block;
    if (within == 0 && size_ / block == blocks_.size()) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
    }
    const size_t piece = std::min(data.size(), block - within);
    std::memcpy(blocks_[size_ / block].get() + within, data.data(), piece);
    size_ += piece;
    data = data.subspan(piece);
  }
  return true;
}

void PackageBody::release() {
  blocks_ = std::vector<std::unique_ptr<char[]>>();
  announced_.reset();
  size_ = 0;
}

std::vector<std::span<const char>> PackageBody::pieces() const {
  std::vector<std::span<const char>> runs;
  const size_t block = block_bytes();
  for (size_t index = 0; index < blocks_.size() && index * block < size_; ++index) {
    runs.emplace_back(blocks_[index].get(), std::min(block, size_ - index * block));
  }
  return runs;
}

std::string PackageBody::joined() const {
  std::string bytes;
  bytes.reserve(size_);
  for (const std::span<const char> run : pieces()) bytes.append(run.data(), run.size());
  return bytes;
}

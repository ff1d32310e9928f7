// The package's bytes as they arrive over the network: held once, and never moved once written,
// so that another thread may read them while more come in.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

/// The size of each block that a body of unannounced length is held in: large enough that the
/// table of blocks and reads across them cost next to nothing, small enough that the last block,
/// partly filled, wastes little.
inline constexpr size_t BODY_BLOCK_BYTES = 1024 * 1024;

/// A package's bytes, appended in order. An announced length is reserved as one block up front;
/// without one, blocks of BODY_BLOCK_BYTES are added as the bytes fill them, so that a growing
/// body is never copied. Blocks are uninitialised until written.
class PackageBody {
 public:
  /// Drops every byte held and reserves one block for the `announced` length, if any; throws
  /// std::bad_alloc when there is no memory for it.
  void start(std::optional<size_t> announced);
  /// Appends `data`, adding blocks as needed; false, with nothing appended, when it would pass
  /// the announced length. Throws std::bad_alloc when there is no memory for a block.
  bool append(std::span<const char> data);
  /// Drops every byte held and gives the memory back.
  void release();

  /// The count of bytes held.
  size_t size() const { return size_; }
  /// The count of blocks, the last one possibly partly filled.
  size_t blocks() const { return blocks_.size(); }
  /// The first byte of block `index`; bytes appended there stay at the same address.
  const char* block(size_t index) const { return blocks_[index].get(); }
  /// The bytes held, as runs in order, one per block.
  std::vector<std::span<const char>> pieces() const;
  /// The bytes held, copied into one string.
  std::string joined() const;

 private:
  size_t block_bytes() const { return announced_ ? *announced_ : BODY_BLOCK_BYTES; }

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::optional<size_t> announced_;
  size_t size_ = 0;
};

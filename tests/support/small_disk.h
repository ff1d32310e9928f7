// A small file system of its own for disk faults: full disks and read-only folders that hold even
// for root, who passes every permission check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/scratch.h"

namespace testing_support {

/// A tmpfs of a given size, and of a given count of inodes when one is given, mounted on a fresh
/// scratch folder, unmounted when the object goes. Mounting needs the right to mount (root); when
/// it is refused, mounted() is false and refusal() says why, so that a test can skip.
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes, std::optional<size_t> inodes = std::nullopt);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  /// Whether the file system is mounted.
  bool mounted() const { return mounted_; }
  /// Why mounting failed; empty when it worked.
  const std::string& refusal() const { return refusal_; }
  /// The mounted folder.
  const std::filesystem::path& path() const { return folder_.path(); }
  /// Remounts the file system read-only; throws when that fails.
  void make_read_only();

 private:
  ScratchFolder folder_;
  std::string options_;
  bool mounted_ = false;
  std::string refusal_;
};

/// The existing `folder` made read-only where it stands, for root too: bound read-only onto
/// itself, unbound when the object goes. Binding needs the right to mount (root); when it is
/// refused, mounted() is false and refusal() says why, so that a test can skip.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  /// Whether the folder is bound read-only.
  bool mounted() const { return mounted_; }
  /// Why binding failed; empty when it worked.
  const std::string& refusal() const { return refusal_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string refusal_;
};

/// The bytes free to an unprivileged user on the file system of `path`; throws
/// std::runtime_error when they cannot be measured.
uint64_t free_bytes(const std::filesystem::path& path);

/// The inodes free to an unprivileged user on the file system of `path`; throws
/// std::runtime_error when they cannot be counted.
uint64_t free_inodes(const std::filesystem::path& path);

}  // namespace testing_support

// Throwaway folders, a throwaway home and small file helpers for the tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

/// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Sets an environment variable for the object's lifetime, restoring the earlier value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> earlier_;
};

/// Sets the process's file-creation mask for the object's lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t earlier_;
};

/// A home folder of its own with ~/.local/share/applications made, set as HOME meanwhile.
class ScratchHome {
 public:
  ScratchHome();
  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path applications() const;

 private:
  ScratchFolder folder_;
  ScopedEnv home_;
};

/// The whole contents of the file at `path`; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);

/// Writes `contents` to `path`, making its folders; throws on failure.
void write_file(const std::filesystem::path& path, const std::string& contents);

/// The permission bits of `path` (lstat), as in 0755.
mode_t permission_bits(const std::filesystem::path& path);

/// Waits up to `limit` until the process `pid` holds a file without a name (made with O_TMPFILE, or
/// unlinked) in `folder`; false when none comes in time.
bool wait_for_nameless_file(pid_t pid, const std::filesystem::path& folder,
                            std::chrono::milliseconds limit);

/// Every path below `folder`, relative to it, sorted; folders end in "/".
std::vector<std::string> tree(const std::filesystem::path& folder);

/// `size` bytes that repeat nowhere near each other, the same for the same `seed` on every run.
std::string random_bytes(size_t size, uint64_t seed);

/// One member of a test archive; a name ending in "/" makes a folder member.
struct Member {
  std::string name;
  std::string contents;
};

/// A ZIP archive with `members` in this order, as bytes; throws when libzip refuses.
std::string make_zip(const std::vector<Member>& members);

}  // namespace testing_support

/*
 * Mounts and unmounts the file systems behind the disk-fault tests and measures what is left on
 * them. Both constructors record a refused mount as text instead of throwing, so a caller has to
 * look at mounted() before relying on the disk, and the destructors unmount only what was mounted.
 * The two measuring functions share one statvfs call, which throws when it fails.
 */
#include "support/small_disk.h"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace testing_support {
namespace {

constexpr const char* FILE_SYSTEM = "tmpfs";
constexpr const char* SOURCE = "tavena-test-disk";

struct statvfs measured(const std::filesystem::path& path) {
  struct statvfs disk {};
  if (statvfs(path.c_str(), &disk) != 0) {
    throw std::runtime_error("can't measure the free space of " + path.string() + ": " +
                             std::strerror(errno));
  }
  return disk;
}

}  // namespace

// For 4096 bytes and 10 inodes this gives "size=4096,mode=0755,nr_inodes=10". The string is kept
// because the read-only remount passes it again.
SmallDisk::SmallDisk(size_t bytes, std::optional<size_t> inodes)
    : options_("size=" + std::to_string(bytes) + ",mode=0755" +
               (inodes ? ",nr_inodes=" + std::to_string(*inodes) : std::string())) {
  if (mount(SOURCE, path().c_str(), FILE_SYSTEM, 0, options_.c_str()) == 0) {
    mounted_ = true;
  } else {
    refusal_ = std::string("can't mount a small tmpfs: ") + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  // Detached, so that a file still open somewhere cannot keep the mount in place.
  if (mounted_) umount2(path().c_str(), MNT_DETACH);
}

void SmallDisk::make_read_only() {
  if (mount(SOURCE, path().c_str(), FILE_SYSTEM, MS_REMOUNT | MS_RDONLY, options_.c_str()) != 0) {
    throw std::runtime_error(std::string("can't make the small tmpfs read-only: ") +
                             std::strerror(errno));
  }
}

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  // A bind takes the flags of its source; only a remount of the bind makes it read-only.
  if (mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    refusal_ = std::string("can't bind a folder onto itself: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  if (mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    refusal_ = std::string("can't make a bound folder read-only: ") + std::strerror(errno);
    // The writable bind is already in place here, so it is taken off again; otherwise it would
    // stay behind while mounted() says false.
    umount2(folder_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

uint64_t free_bytes(const std::filesystem::path& path) {
  const struct statvfs disk = measured(path);
  // f_bavail counts fragments, not bytes: 256 of them at 4096 bytes each are 1048576 bytes free.
  return static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
}

uint64_t free_inodes(const std::filesystem::path& path) { return measured(path).f_favail; }

}  // namespace testing_support

#include "steps/unpack/archive.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "steps/base/files.h"

namespace {

// What TZ names where it is unset: the file glibc reads then anyway.
constexpr const char* SYSTEM_TIME_ZONE = ":/etc/localtime";
constexpr int KEEP_EXISTING = 0;

// Room kept free beyond the allocation units of the members' own bytes, for the folders' entries
// and the file system's bookkeeping.
constexpr uint64_t FREE_SPACE_MARGIN_BYTES = 64 * 1024;

// The size the member declares for its inflated bytes; fails when libzip cannot tell it.
StepOutcome<zip_uint64_t> declared_size(zip_t* archive, zip_uint64_t index,
                                        const std::string& name) {
  zip_stat_t status;
  zip_stat_init(&status);
  if (zip_stat_index(archive, index, 0, &status) != 0 || (status.valid & ZIP_STAT_SIZE) == 0) {
    return fail("can't read member " + name + ": " + zip_strerror(archive));
  }
  return status.size;
}

// a + b, or the largest value where the sum would not fit: declared sizes may be anything.
uint64_t saturating_sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The room `size` bytes take in whole allocation units of `unit` bytes.
uint64_t in_units(uint64_t size, uint64_t unit) {
  return saturating_sum(size / unit * unit, size % unit != 0 ? unit : 0);
}

}  // namespace

StepOutcome<ZipArchive> open_archive(PackagePieces pieces, bool checked) {
  // libzip keeps its own table of the runs, pointing into the caller's bytes.
  std::vector<zip_buffer_fragment_t> fragments;
  fragments.reserve(pieces.size());
  for (const std::span<const char> run : pieces) {
    if (run.empty()) continue;
    // libzip reads through these and never writes: the archive is opened read-only.
    auto* data = reinterpret_cast<zip_uint8_t*>(const_cast<char*>(run.data()));
    fragments.push_back({data, run.size()});
  }
  // libzip takes no bytes at all for a new, empty archive; as a package they are a broken answer.
  if (fragments.empty()) return fail("can't open the package as a ZIP archive: Not a zip archive");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_buffer_fragment_create(fragments.data(), fragments.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("can't open the package as a ZIP archive: " + text);
  }
  // The consistency checks refuse members whose headers disagree, that reach past the central
  // directory, or that repeat a name: among them, many entries sharing one stream.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | (checked ? ZIP_CHECKCONS : 0), &error);
  if (archive == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("can't open the package as a ZIP archive: " + text);
  }
  zip_error_fini(&error);
  return ZipArchive(archive);
}

StepOutcome<ZipArchive> open_archive(std::span<const char> bytes, bool checked) {
  const std::span<const char> runs[] = {bytes};
  return open_archive(PackagePieces(runs), checked);
}

void pin_time_zone() { setenv("TZ", SYSTEM_TIME_ZONE, KEEP_EXISTING); }

StepOutcome<std::vector<std::string>> member_names(zip_t* archive) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
    if (name == nullptr) {
      return fail("can't read the name of member " + std::to_string(index) + ": " +
                  zip_strerror(archive));
    }
    names.emplace_back(name);
  }
  return names;
}

std::string format_member_list(const std::vector<std::string>& names) {
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += '\'';
    list += names[i];
    list += '\'';
  }
  list += ']';
  return list;
}

std::string safe_member_path(std::string_view name) {
  std::string path;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!part.empty() && part != "." && part != "..") {
      if (!path.empty()) path += '/';
      path += part;
    }
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return path;
}

StepOutcome<void> check_room(zip_t* archive, const std::vector<std::string>& names,
                             const std::string& folder, const Occupied& reclaimable) {
  std::vector<uint64_t> sizes;
  size_t folders = 0;
  for (size_t index = 0; index < names.size(); ++index) {
    const Placement placement = place(names[index]);
    if (placement.relative.empty()) continue;
    if (placement.is_folder) {
      ++folders;
      continue;
    }
    const auto size = declared_size(archive, index, names[index]);
    if (!size) return std::unexpected(size.error());
    sizes.push_back(*size);
  }
  return check_room_for(sizes, folders, folder, reclaimable);
}

StepOutcome<void> check_room_for(std::span<const uint64_t> sizes, size_t folders,
                                 const std::string& folder, const Occupied& reclaimable) {
  struct statvfs disk {};
  std::filesystem::path existing = folder;
  while (statvfs(existing.c_str(), &disk) != 0) {
    if (errno != ENOENT || !existing.has_relative_path()) {
      return fail("can't unpack the package into " + folder + ": " + errno_text());
    }
    existing = existing.parent_path();
  }
  const uint64_t unit = disk.f_frsize > 0 ? disk.f_frsize : 1;  // the file system's allocation unit
  // Each folder takes a unit of its own, each file its units and what its inode and entry cost.
  uint64_t needed = saturating_sum(FREE_SPACE_MARGIN_BYTES, static_cast<uint64_t>(folders) * unit);
  for (const uint64_t size : sizes) {
    needed =
        saturating_sum(needed, saturating_sum(in_units(size, unit), WriteBudget::FILE_COST_BYTES));
  }
  const uint64_t free_bytes = saturating_sum(
      static_cast<uint64_t>(disk.f_bavail) * unit,
      saturating_sum(reclaimable.bytes, reclaimable.files * WriteBudget::FILE_COST_BYTES));
  if (needed > free_bytes) {
    return fail("can't unpack the package into " + folder + ": it needs " + std::to_string(needed) +
                " bytes and " + std::to_string(free_bytes) + " are free");
  }
  // A file system that makes inodes as it goes (btrfs) reports none, and runs out of bytes first.
  const uint64_t needed_inodes = sizes.size() + folders;
  const uint64_t free_inodes = saturating_sum(disk.f_favail, reclaimable.files);
  if (disk.f_files != 0 && needed_inodes > free_inodes) {
    return fail("can't unpack the package into " + folder + ": it needs " +
                std::to_string(needed_inodes) + " inodes and " + std::to_string(free_inodes) +
                " are free");
  }
  return {};
}

Placement place(const std::string& name) { return {safe_member_path(name), name.ends_with('/')}; }

std::unique_ptr<char[]> make_member_buffer() {
  // Uninitialised: zeroing it would be wasted.
  return std::make_unique_for_overwrite<char[]>(MEMBER_CHUNK_BYTES);
}

/*
 * Gives tests folders, environment settings and a umask that are put back when an object ends,
 * with helpers that read, write, list and await files and build archives through libzip. The
 * scoped classes save the earlier state on construction and restore it in their destructors.
 * Environment and umask belong to the whole process, so overlapping scopes must end in reverse
 * order for the first value to return.
 */
#include "support/scratch.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace testing_support {

namespace {

constexpr const char* SCRATCH_TEMPLATE = "tavena-test-XXXXXX";
// How the kernel shows a descriptor's file that has no name: its folder's path, then this.
constexpr std::string_view NAMELESS_SUFFIX = " (deleted)";
constexpr std::chrono::milliseconds NAMELESS_POLL{2};

}  // namespace

ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / SCRATCH_TEMPLATE).string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
  // the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("can't make a scratch folder");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // Tests may leave folders without write permission behind; give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the second test a link's target outside the scratch
    // folder would get new permissions. The change comes before the iterator steps into the
    // folder, which lets it enter one that was unreadable.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  // Errors are dropped because an exception leaving a destructor would end the process.
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The value is copied at once, since the setenv below may invalidate the pointer. An empty
  // earlier_ means the variable was unset, which differs from set to an empty string.
  if (const char* earlier = std::getenv(name_.c_str())) earlier_ = earlier;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (earlier_) {
    setenv(name_.c_str(), earlier_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// umask returns the mask it replaces, so one call both sets the new one and saves the old.
ScopedUmask::ScopedUmask(mode_t mask) : earlier_(umask(mask)) {}
ScopedUmask::~ScopedUmask() { umask(earlier_); }

// folder_ is declared before home_, so its path exists when HOME is set, and HOME is restored
// before the folder is removed.
ScratchHome::ScratchHome() : home_("HOME", folder_.path().string()) {
  std::filesystem::create_directories(applications());
}

std::filesystem::path ScratchHome::applications() const {
  return path() / ".local/share/applications";
}

std::string random_bytes(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  uint64_t state = seed;
  for (char& byte : bytes) {
    // A linear congruential generator modulo 2^64, where overflow is intended. Only the top byte
    // is used, because the lowest byte of the state repeats every 256 steps. With seed 0 the first
    // state equals the increment and the first byte is 0x14.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("can't write " + path.string());
}

mode_t permission_bits(const std::filesystem::path& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) throw std::runtime_error("can't stat " + path.string());
  // The mask keeps the setuid, setgid and sticky bits along with the nine usual ones.
  return status.st_mode & 07777;
}

bool wait_for_nameless_file(pid_t pid, const std::filesystem::path& folder,
                            std::chrono::milliseconds limit) {
  // The slash keeps /tmp/ab from matching when the folder is /tmp/a. Targets are compared as text,
  // so the folder must be given as the kernel shows it: absolute, with links resolved.
  const std::string prefix = folder.string() + "/";
  const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The descriptors are scanned before the clock is read, so even a limit of zero gets one look.
  do {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
      std::error_code ignored;
      // A descriptor may close between listing and reading; the path is then empty and matches
      // nothing.
      const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
      if (target.starts_with(prefix) && target.ends_with(NAMELESS_SUFFIX)) return true;
    }
    std::this_thread::sleep_for(NAMELESS_POLL);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::vector<std::string> tree(const std::filesystem::path& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string relative = entry.path().lexically_relative(folder).string();
    if (entry.is_directory() && !entry.is_symlink()) relative += '/';
    paths.push_back(relative);
  }
  // Directory order is unspecified, so sorting makes results comparable. The slash takes part:
  // "a.txt" comes before "a/".
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string make_zip(const std::vector<Member>& members) {
  ScratchFolder scratch;
  const std::string path = (scratch.path() / "package.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("can't create a test archive");
  for (const Member& member : members) {
    zip_int64_t index;
    if (member.name.ends_with('/')) {
      index = zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer with the caller: libzip reads it only during zip_close, so
      // members must stay unchanged until then.
      zip_source_t* source =
          zip_source_buffer(archive, member.contents.data(), member.contents.size(), 0);
      index = source == nullptr
                  ? -1
                  : zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // zip_file_add takes over the source only when it succeeds.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) {
      // The text belongs to the archive, so it is copied before zip_discard frees it.
      std::string reason = zip_strerror(archive);
      zip_discard(archive);
      throw std::runtime_error("can't add " + member.name + " to a test archive: " + reason);
    }
  }
  // An archive with no members is not written by libzip at all: write the bare end record.
  if (zip_close(archive) != 0) {
    std::string reason = zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error("can't write a test archive: " + reason);
  }
  if (members.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  // The bytes are read before scratch goes out of scope and removes the file.
  return read_file(path);
}

}  // namespace testing_support

#include "steps/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

constexpr mode_t NEW_FILE_MODE = 0666;  // narrowed by the file-creation mask
constexpr size_t PASSWD_BUFFER_FALLBACK = 16384;
constexpr std::string_view TEMPORARY_SUFFIX = ".tavena-part";
constexpr size_t NAME_BYTES_MAX = NAME_MAX;  // the longest name one folder entry may have
constexpr uint64_t FNV_OFFSET_BASIS = 14695981039346656037ULL;
constexpr uint64_t FNV_PRIME = 1099511628211ULL;
constexpr size_t DOTS_ADDED = 2;  // the temporary's leading dot and the one before the hash
constexpr int HASH_HEX_DIGITS = 16;
constexpr int BITS_PER_HEX_DIGIT = 4;
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// A stable stand-in for a base name too long to carry the temporary's dot and suffix: its start
// and a 64-bit FNV-1a hash of the whole, so that different long names keep different temporaries.
std::string shortened_base(std::string_view base) {
  uint64_t hash = FNV_OFFSET_BASIS;
  for (const char c : base) hash = (hash ^ static_cast<unsigned char>(c)) * FNV_PRIME;
  const size_t kept = NAME_BYTES_MAX - DOTS_ADDED - HASH_HEX_DIGITS - TEMPORARY_SUFFIX.size();
  std::string shortened(base.substr(0, kept));
  shortened += '.';
  for (int digit = HASH_HEX_DIGITS - 1; digit >= 0; --digit) {
    shortened += HEX_DIGITS[(hash >> (digit * BITS_PER_HEX_DIGIT)) & 0xf];
  }
  return shortened;
}

// The temporary name for `path`: hidden, in the same folder (so the rename stays on one file
// system) and the same for every attempt, so a temporary left by a killed run is reused and
// renamed away by the next one. A base name that would make it longer than a name may be is
// shortened, so that every file whose own name fits can be written.
std::string temporary_path_for(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t base_start = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view base = std::string_view(path).substr(base_start);
  std::string temporary = path.substr(0, base_start);
  temporary += '.';
  if (1 + base.size() + TEMPORARY_SUFFIX.size() <= NAME_BYTES_MAX) {
    temporary += base;
  } else {
    temporary += shortened_base(base);
  }
  temporary += TEMPORARY_SUFFIX;
  return temporary;
}

StepOutcome<std::string> home_from_password_database() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : PASSWD_BUFFER_FALLBACK);
  passwd entry{};
  passwd* found = nullptr;
  const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
    return fail("can't find the home folder: HOME is not set and " +
                std::string(error != 0 ? std::strerror(error) : "the user has no password entry"));
  }
  return std::string(entry.pw_dir);
}

// Opens a fresh temporary file, replacing any left behind by an earlier attempt.
int open_temporary(const std::string& temporary) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(temporary.c_str(), flags, NEW_FILE_MODE);
  if (fd < 0 && errno == EEXIST && unlink(temporary.c_str()) == 0) {
    fd = open(temporary.c_str(), flags, NEW_FILE_MODE);
  }
  return fd;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

std::string errno_text() { return std::strerror(errno); }

StepOutcome<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  return home_from_password_database();
}

StepOutcome<std::string> expand_home(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  auto home = home_folder();
  if (!home) return home;
  return *home + std::string(path.substr(1));
}

StepOutcome<void> create_folders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return fail("can't create folder " + path + ": " + error.message());
  return {};
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

StepOutcome<void> replace_file(const std::string& path, std::optional<mode_t> mode,
                               const FileFiller& fill) {
  const std::string temporary = temporary_path_for(path);
  const int fd = open_temporary(temporary);
  if (fd < 0) return fail("can't write " + path + ": " + errno_text());

  StepOutcome<void> filled = fill(fd);
  if (filled && mode && fchmod(fd, *mode) != 0) filled = fail("can't write " + path + ": " + errno_text());
  if (close(fd) != 0 && filled) filled = fail("can't write " + path + ": " + errno_text());
  if (filled && rename(temporary.c_str(), path.c_str()) != 0) {
    filled = fail("can't write " + path + ": " + errno_text());
  }
  if (!filled) unlink(temporary.c_str());
  return filled;
}

#include "steps/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "steps/base/text.h"

namespace {

constexpr mode_t NEW_FILE_MODE = 0666;  // narrowed by the file-creation mask
constexpr size_t PASSWD_BUFFER_FALLBACK = 16384;
constexpr std::string_view TEMPORARY_SUFFIX = ".tavena-part";
constexpr std::string_view OWN_DESCRIPTORS = "/proc/self/fd/";
constexpr size_t COPY_CHUNK_BYTES = 256 * 1024;  // large enough that the calls cost little
constexpr size_t NAME_BYTES_MAX = NAME_MAX;      // the longest name one folder entry may have
constexpr uint64_t FNV_OFFSET_BASIS = 14695981039346656037ULL;
constexpr uint64_t FNV_PRIME = 1099511628211ULL;
constexpr size_t DOTS_ADDED = 2;  // the temporary's leading dot and the one before the hash
constexpr size_t HASH_HEX_DIGITS = 16;
constexpr mode_t NEW_FOLDER_MODE = 0777;  // narrowed by the file-creation mask
constexpr uint64_t BENEATH_ONLY = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
constexpr const char* SYMLINK_IN_THE_WAY = "a symbolic link is in the way";

// A stable stand-in for a base name too long to carry the temporary's dot and suffix: its start
// and a 64-bit FNV-1a hash of the whole, so that different long names keep different temporaries.
std::string shortened_base(std::string_view base) {
  uint64_t hash = FNV_OFFSET_BASIS;
  for (const char c : base) hash = (hash ^ static_cast<unsigned char>(c)) * FNV_PRIME;
  const size_t kept = NAME_BYTES_MAX - DOTS_ADDED - HASH_HEX_DIGITS - TEMPORARY_SUFFIX.size();
  std::string shortened(base.substr(0, kept));
  shortened += '.';
  append_hex_digits(shortened, hash, HASH_HEX_DIGITS, HexCase::Lower);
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

// Opens a fresh temporary file `temporary` in `folder`, replacing any left behind by an earlier
// attempt.
int open_temporary(int folder, const std::string& temporary) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(folder, temporary.c_str(), flags, NEW_FILE_MODE);
  if (fd < 0 && errno == EEXIST && unlinkat(folder, temporary.c_str(), 0) == 0) {
    fd = openat(folder, temporary.c_str(), flags, NEW_FILE_MODE);
  }
  return fd;
}

// Whether linkat may name an open file by its descriptor alone, until the kernel says otherwise.
std::atomic<bool> linking_by_descriptor{true};

// Links the nameless file `fd` as `name` in `folder`. Named by its descriptor, the file is linked
// without the walk through /proc that takes half of each link's time; kernels before Linux 6.10
// allow that only with privileges, and refuse with ENOENT, so the file's entry among the process's
// descriptors serves there, from then on.
int link_nameless(int fd, int folder, const std::string& name) {
  if (linking_by_descriptor.load(std::memory_order_relaxed)) {
    const int linked = linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH);
    if (linked == 0 || errno != ENOENT) return linked;
  }
  const std::string entry = std::string(OWN_DESCRIPTORS) + std::to_string(fd);
  const int linked = linkat(AT_FDCWD, entry.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
  if (linked == 0) linking_by_descriptor.store(false, std::memory_order_relaxed);
  return linked;
}

struct FolderListingClose {
  void operator()(DIR* listing) const { closedir(listing); }
};

// Whether the open file `fd` is a symbolic link itself (opened with O_PATH | O_NOFOLLOW).
bool is_link(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISLNK(status.st_mode);
}

// Whether the entry `name` of `folder` is a symbolic link.
bool names_link(int folder, const std::string& name) {
  struct stat status {};
  return fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode);
}

// open_beneath for kernels without openat2: each part is opened with O_NOFOLLOW, the folders on
// the way as handles that a symbolic link cannot stand in for.
int open_by_walking(int folder, std::string_view relative, int flags) {
  UniqueFd walked;
  for (;;) {
    const int at = walked ? walked.get() : folder;
    const size_t slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    if (part.empty() || part == "." || part == "..") {
      errno = EINVAL;
      return -1;
    }
    const bool last = slash == std::string_view::npos;
    UniqueFd opened(
        openat(at, part.c_str(), last ? flags | O_NOFOLLOW : O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) {
      // A link met by an O_PATH | O_DIRECTORY open is no folder; openat2 says ELOOP, and so does
      // the walk, so that the link is reported as such.
      if (errno == ENOTDIR && names_link(at, part)) errno = ELOOP;
      return -1;
    }
    // Only an O_PATH open yields a symbolic link itself; every other open refused it with ELOOP.
    if ((!last || (flags & O_PATH) != 0) && is_link(opened.get())) {
      errno = ELOOP;
      return -1;
    }
    if (last) return opened.release();
    walked = std::move(opened);
    relative.remove_prefix(slash + 1);
  }
}

// The name of a temporary being written in `folder`: removed when the object goes unless the
// temporary was renamed into place, so that a fill that fails or throws leaves nothing behind.
class PendingTemporary {
 public:
  PendingTemporary(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~PendingTemporary() {
    if (!placed_) unlinkat(folder_, name_.c_str(), 0);
  }
  PendingTemporary(const PendingTemporary&) = delete;
  PendingTemporary& operator=(const PendingTemporary&) = delete;
  const char* name() const { return name_.c_str(); }
  // The temporary now stands at `name` in the folder: nothing is left to remove.
  void placed() { placed_ = true; }

 private:
  int folder_;
  std::string name_;
  bool placed_ = false;
};

// Writes a temporary beside `name` in `folder` with `fill` and renames it over `name`.
StepOutcome<void> write_and_rename(int folder, const std::string& name, const std::string& shown,
                                   std::optional<mode_t> mode, const FileFiller& fill) {
  const std::string temporary = temporary_path_for(name);
  UniqueFd file(open_temporary(folder, temporary));
  if (!file) return fail("can't write " + shown + ": " + errno_text());
  PendingTemporary pending(folder, temporary);

  StepOutcome<void> filled = fill(file.get());
  if (filled && mode && fchmod(file.get(), *mode) != 0)
    filled = fail("can't write " + shown + ": " + errno_text());
  // Closed by hand, for its error: a write that failed late is only reported here.
  if (close(file.release()) != 0 && filled)
    filled = fail("can't write " + shown + ": " + errno_text());
  if (!filled) return filled;
  if (renameat(folder, pending.name(), folder, name.c_str()) != 0) {
    return fail("can't write " + shown + ": " + errno_text());
  }
  pending.placed();
  return {};
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::string errno_text() { return errno == ELOOP ? SYMLINK_IN_THE_WAY : std::strerror(errno); }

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

ssize_t read_at(int fd, char* data, size_t size, off_t offset) {
  ssize_t got = -1;
  do {
    got = pread(fd, data, size, offset);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool read_runs(int fd, std::span<char> buffer, const RunTaker& take) {
  for (off_t offset = 0;;) {
    const ssize_t got = read_at(fd, buffer.data(), buffer.size(), offset);
    if (got < 0) return false;
    if (got == 0) return true;
    if (!take(buffer.first(static_cast<size_t>(got)), offset)) return false;
    offset += got;
  }
}

StepOutcome<void> copy_contents(int from, int to, const std::string& source,
                                const std::string& target) {
  std::vector<char> chunk(COPY_CHUNK_BYTES);
  bool write_failed = false;
  const bool copied = read_runs(from, chunk, [&](std::span<const char> run, off_t) {
    write_failed = !write_all(to, run.data(), run.size());
    return !write_failed;
  });
  if (copied) return {};
  if (write_failed) return fail("can't write " + target + ": " + errno_text());
  return fail("can't read " + source + ": " + errno_text());
}

StepOutcome<void> replace_file(const std::string& path, std::optional<mode_t> mode,
                               const FileFiller& fill) {
  const size_t slash = path.rfind('/');
  const std::string parent =
      slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
  const UniqueFd folder(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail("can't write " + path + ": " + errno_text());
  return write_and_rename(folder.get(), path.substr(slash + 1), path, mode, fill);
}

StepOutcome<void> write_whole_file(const std::string& path, std::string_view bytes,
                                   std::optional<mode_t> mode) {
  return replace_file(path, mode, [&](int fd) -> StepOutcome<void> {
    if (!write_all(fd, bytes.data(), bytes.size())) {
      return fail("can't write " + path + ": " + errno_text());
    }
    return {};
  });
}

StepOutcome<UniqueFd> open_folder(const std::string& path) {
  UniqueFd folder(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail("can't open folder " + path + ": " + errno_text());
  return folder;
}

int open_beneath(int folder, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = BENEATH_ONLY;
  long fd = -1;
  do {  // EAGAIN: a rename raced the lookup, which the kernel asks to retry
    fd = syscall(__NR_openat2, folder, relative.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  if (fd < 0 && errno == ENOSYS) return open_by_walking(folder, relative, flags | O_CLOEXEC);
  return static_cast<int>(fd);
}

StepOutcome<UniqueFd> make_folders_beneath(int folder, const std::string& relative,
                                           const std::string& shown) {
  // Handles reach deeper than a path may name, but the user's tools and the uninstaller work by
  // path: nothing is made that they could not reach.
  if (shown.size() >= PATH_MAX)
    return fail("can't create folder " + shown + ": " + std::strerror(ENAMETOOLONG));
  UniqueFd made(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  for (std::string_view rest = relative; made && !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    UniqueFd next(open_beneath(made.get(), part, O_PATH | O_DIRECTORY));
    if (!next && errno == ENOENT &&
        (mkdirat(made.get(), part.c_str(), NEW_FOLDER_MODE) == 0 || errno == EEXIST)) {
      next = UniqueFd(open_beneath(made.get(), part, O_PATH | O_DIRECTORY));
    }
    made = std::move(next);
  }
  if (!made) return fail("can't create folder " + shown + ": " + errno_text());
  return made;
}

StepOutcome<void> refuse_link(int folder, const std::string& name, std::string_view verb,
                              const std::string& shown) {
  if (names_link(folder, name)) {
    return fail("can't " + std::string(verb) + " " + shown + ": " + SYMLINK_IN_THE_WAY);
  }
  return {};
}

StepOutcome<void> replace_file_in(int folder, const std::string& name, const std::string& shown,
                                  std::optional<mode_t> mode, const FileFiller& fill) {
  if (auto refused = refuse_link(folder, name, "write", shown); !refused) return refused;
  return write_and_rename(folder, name, shown, mode, fill);
}

void remove_stale_temporaries(int folder) {
  UniqueFd listing(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  const std::unique_ptr<DIR, FolderListingClose> entries(fdopendir(listing.get()));
  if (!entries) return;
  listing.release();  // the listing owns it now
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() > 1 + TEMPORARY_SUFFIX.size() && name.starts_with('.') &&
        name.ends_with(TEMPORARY_SUFFIX)) {
      stale.emplace_back(name);
    }
  }
  for (const std::string& name : stale) unlinkat(folder, name.c_str(), 0);
}

int open_nameless_file(int folder) {
  return openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, NEW_FILE_MODE);
}

bool nameless_files_work(int folder) {
  const UniqueFd probe(open_nameless_file(folder));
  return probe && access(std::string(OWN_DESCRIPTORS).c_str(), X_OK) == 0;
}

// Where nothing stands at `name` yet, as on a first installation, the file is linked there at
// once: linkat never follows or replaces what stands at its new name, and the file is whole, so
// it appears complete in one step, as the rename would give it. This saves two of the three
// system calls per member, which count where a package has many small files.
StepOutcome<void> publish_file(int fd, int folder, const std::string& name,
                               const std::string& shown, std::optional<mode_t> mode) {
  // A run that ends between the link and a later chmod would leave the file with its name and
  // the wrong bits: the main executable, say, there but not runnable.
  if (mode && fchmod(fd, *mode) != 0) return fail("can't write " + shown + ": " + errno_text());
  int linked = link_nameless(fd, folder, name);
  if (linked == 0) return {};
  if (errno != EEXIST && errno != EXDEV) return fail("can't write " + shown + ": " + errno_text());
  if (auto refused = refuse_link(folder, name, "write", shown); !refused) return refused;
  const std::string temporary = temporary_path_for(name);
  linked = link_nameless(fd, folder, temporary);
  // A temporary left by a killed run is replaced, as open_temporary does.
  if (linked != 0 && errno == EEXIST && unlinkat(folder, temporary.c_str(), 0) == 0) {
    linked = link_nameless(fd, folder, temporary);
  }
  if (linked != 0 && errno == EXDEV) {
    return write_and_rename(folder, name, shown, mode,
                            [&](int to) { return copy_contents(fd, to, shown, shown); });
  }
  if (linked != 0) return fail("can't write " + shown + ": " + errno_text());
  if (renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    auto failed = fail("can't write " + shown + ": " + errno_text());
    unlinkat(folder, temporary.c_str(), 0);
    return failed;
  }
  return {};
}

StepOutcome<void> place_link(int folder, const std::string& name, const std::string& target,
                             const std::string& shown) {
  const std::string temporary = temporary_path_for(name);
  int made = symlinkat(target.c_str(), folder, temporary.c_str());
  // A temporary left by a killed run is replaced, as open_temporary does.
  if (made != 0 && errno == EEXIST && unlinkat(folder, temporary.c_str(), 0) == 0) {
    made = symlinkat(target.c_str(), folder, temporary.c_str());
  }
  if (made != 0) return fail("can't write " + shown + ": " + errno_text());
  PendingTemporary pending(folder, temporary);
  if (renameat(folder, pending.name(), folder, name.c_str()) != 0) {
    return fail("can't write " + shown + ": " + errno_text());
  }
  pending.placed();
  return {};
}

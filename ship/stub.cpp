// The start of the shipped installer: unpacks the bundle that follows it in its own file into a
// private temporary folder, runs the installer from there and removes the folder when the
// installer ends, however it ends. The layout it reads is described in payload.h.
//
// It writes nothing on standard output (that carries the installer's own lines alone), passes no
// command line on, leaves the file-creation mask and the environment as it found them (files that
// the installer makes come out as the user's mask says, and nothing of the bundle leaks into
// programs started later), passes every signal that would end it on to the installer, and ends as
// the installer did: with its exit status, or by the same signal.
//
// It needs nothing but the C library's oldest symbols, so that on a system whose C library is
// older than the bundled programs need it can still say so, in one line.
#include <fcntl.h>
#include <ftw.h>
#include <gnu/libc-version.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "payload.h"

namespace {

constexpr int EXIT_CANNOT_START = 127;
constexpr int EXIT_BY_SIGNAL_BASE = 128;
constexpr unsigned MAX_THREADS = 4;
constexpr const char* PROGRAM = "tavena-installer";
constexpr const char* FOLDER_PREFIX = "tavena-installer-";
constexpr const char* FOLDER_RANDOM = "XXXXXX";
constexpr const char* INSTALLER = "installer";
constexpr mode_t PRIVATE_FOLDER = 0700;
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;
constexpr uid_t ROOT_USER = 0;
constexpr int CLEANUP_DESCRIPTORS = 16;
// No bundled file comes near this; a larger size is a damaged index, refused before anything is
// written.
constexpr uint64_t MAX_UNPACKED_SIZE = uint64_t{1} << 30;
// Signals that stop or continue a program, or that it ignores: job control and the terminal keep
// their usual effect on the stub. Every other signal but SIGKILL is passed on to the installer.
constexpr int LEFT_ALONE[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGWINCH, SIGURG};

void say(const std::string& line) {
  const std::string text = std::string(PROGRAM) + ": " + line + "\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
}

std::string reason() { return std::strerror(errno); }

// A descriptor that closes when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int opened) : fd(opened) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The stub's own file, mapped whole; unmapped when it goes.
struct Mapping {
  const unsigned char* data = nullptr;
  size_t size = 0;
  ~Mapping() {
    if (data != nullptr) munmap(const_cast<unsigned char*>(data), size);
  }
};

bool map_self(Mapping& mapping, std::string& failure) {
  const Fd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct stat status {};
  if (self.fd < 0 || fstat(self.fd, &status) != 0) {
    failure = "can't read its own file: " + reason();
    return false;
  }
  void* data = mmap(nullptr, status.st_size, PROT_READ, MAP_PRIVATE, self.fd, 0);
  if (data == MAP_FAILED) {
    failure = "can't read its own file: " + reason();
    return false;
  }
  mapping.data = static_cast<const unsigned char*>(data);
  mapping.size = status.st_size;
  return true;
}

// The index entries and the C library the programs need, checked to lie inside the file and to be
// of sizes the stub can unpack; false when the payload is damaged.
bool read_index(const Mapping& self, std::vector<payload::Entry>& entries,
                payload::GlibcVersion& floor) {
  if (self.size < payload::TRAILER_SIZE) return false;
  const unsigned char* trailer = self.data + self.size - payload::TRAILER_SIZE;
  if (std::memcmp(trailer, payload::MAGIC.data(), payload::MAGIC.size()) != 0) return false;
  const uint64_t offset = payload::get(trailer + payload::MAGIC.size(), 8);
  const uint64_t size = payload::get(trailer + payload::MAGIC.size() + 8, 8);
  floor.major = static_cast<uint16_t>(payload::get(trailer + payload::MAGIC.size() + 16, 2));
  floor.minor = static_cast<uint16_t>(payload::get(trailer + payload::MAGIC.size() + 18, 2));
  if (offset > self.size || size > self.size - offset) return false;
  const unsigned char* at = self.data + offset;
  const unsigned char* end = at + size;
  while (at < end) {
    if (static_cast<size_t>(end - at) < payload::ENTRY_FIXED_SIZE) return false;
    payload::Entry entry;
    entry.kind = static_cast<payload::Kind>(at[0]);
    entry.mode = static_cast<uint32_t>(payload::get(at + 1, 4)) & 07777;
    entry.offset = payload::get(at + 5, 8);
    entry.packed_size = payload::get(at + 13, 8);
    entry.size = payload::get(at + 21, 8);
    entry.at = payload::get(at + 29, 8);
    const size_t length = payload::get(at + 37, 2);
    at += payload::ENTRY_FIXED_SIZE;
    if (static_cast<size_t>(end - at) < length) return false;
    entry.path.assign(reinterpret_cast<const char*>(at), length);
    at += length;
    if (entry.offset > self.size || entry.packed_size > self.size - entry.offset) return false;
    if (entry.size > MAX_UNPACKED_SIZE || entry.at > MAX_UNPACKED_SIZE - entry.size) return false;
    if (entry.kind == payload::Kind::kFile &&
        ZSTD_getFrameContentSize(self.data + entry.offset, entry.packed_size) != entry.size) {
      return false;
    }
    if (entry.path.empty() || entry.path.front() == '/' ||
        entry.path.find("..") != std::string::npos) {
      return false;
    }
    entries.push_back(std::move(entry));
  }
  return true;
}

// The system's C library, when it is older than `floor`: the bundled programs could not start,
// and the loader would say so in a page of lines about symbol versions.
bool c_library_too_old(payload::GlibcVersion floor, std::string& failure) {
  const char* running = gnu_get_libc_version();
  payload::GlibcVersion version;
  if (!payload::parse_version(running, version) || version >= floor) return false;
  failure = "this installer needs a C library (glibc) of version " + std::to_string(floor.major) +
            "." + std::to_string(floor.minor) + " or newer; this system has " + running;
  return true;
}

bool write_all_at(int fd, const char* data, size_t size, uint64_t at) {
  while (size > 0) {
    const ssize_t written = pwrite(fd, data, size, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
    at += static_cast<uint64_t>(written);
  }
  return true;
}

// Why a file of the bundle could not be made: the payload itself, or the place it went to.
struct Failure {
  std::string text;
  bool of_the_place = false;
};

// Unpacks one piece of a file into `file` at its place, streaming; `path` names the file.
Failure unpack_piece(const Mapping& self, const payload::Entry& entry, int file,
                     const std::string& path, ZSTD_DCtx* context, std::vector<char>& buffer) {
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  ZSTD_inBuffer in{self.data + entry.offset, entry.packed_size, 0};
  const Failure wrong_size{"can't unpack " + entry.path + ": wrong size"};
  uint64_t made = 0;
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const size_t left = ZSTD_decompressStream(context, &out, &in);
    if (ZSTD_isError(left)) return {"can't unpack " + entry.path + ": " + ZSTD_getErrorName(left)};
    if (out.pos > entry.size - made) return wrong_size;
    if (!write_all_at(file, buffer.data(), out.pos, entry.at + made)) {
      return {"can't write " + path + ": " + reason(), true};
    }
    made += out.pos;
    if (left == 0) break;                                            // the frame is whole
    if (in.pos == in.size && out.pos < out.size) return wrong_size;  // and it ends early
  }
  if (made != entry.size) return wrong_size;
  return {};
}

// The bundle's files, each made empty and held open while its pieces are written.
struct OpenFiles {
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<Fd>> fds;
  std::vector<uint32_t> modes;

  // The index of the file at `path`, made when it is new; -1 when it could not be made.
  int open(int folder, const payload::Entry& entry) {
    const auto found = std::find(paths.begin(), paths.end(), entry.path);
    if (found != paths.end()) return static_cast<int>(found - paths.begin());
    auto file = std::make_unique<Fd>(openat(
        folder, entry.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file->fd < 0) return -1;
    paths.push_back(entry.path);
    fds.push_back(std::move(file));
    modes.push_back(entry.mode);
    return static_cast<int>(paths.size() - 1);
  }
};

// Makes the folders and the files, then unpacks the files' pieces on a few threads, largest
// first as the packer ordered them, and gives each file its stored mode bits; the first failure,
// or none.
Failure unpack(const Mapping& self, const std::vector<payload::Entry>& entries, int folder,
               const std::string& shown) {
  OpenFiles files;
  std::vector<std::pair<const payload::Entry*, int>> pieces;
  for (const auto& entry : entries) {
    const std::string path = shown + "/" + entry.path;
    if (entry.kind == payload::Kind::kFolder) {
      if (mkdirat(folder, entry.path.c_str(), PRIVATE_FOLDER) != 0) {
        return {"can't create folder " + path + ": " + reason(), true};
      }
      const Fd made(openat(folder, entry.path.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (made.fd < 0 || fchmod(made.fd, entry.mode) != 0) {
        return {"can't create folder " + path + ": " + reason(), true};
      }
    } else {
      const int file = files.open(folder, entry);
      if (file < 0) return {"can't write " + path + ": " + reason(), true};
      pieces.emplace_back(&entry, file);
    }
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  Failure failure;
  std::atomic_flag failure_taken = ATOMIC_FLAG_INIT;
  auto work = [&] {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    std::vector<char> buffer(ZSTD_DStreamOutSize());
    for (size_t index = next++; index < pieces.size() && !failed; index = next++) {
      const auto [piece, file] = pieces[index];
      Failure problem = context == nullptr
                            ? Failure{"can't unpack " + piece->path + ": out of memory"}
                            : unpack_piece(self, *piece, files.fds[file]->fd,
                                           shown + "/" + piece->path, context.get(), buffer);
      if (!problem.text.empty() && !failure_taken.test_and_set()) {
        failure = std::move(problem);
        failed = true;
      }
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_THREADS);
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  for (unsigned i = 1; i < threads && i < pieces.size(); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {  // no more threads to be had: fewer do the work
      break;
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
  if (failed) return failure;
  for (size_t file = 0; file < files.paths.size(); ++file) {
    if (fchmod(files.fds[file]->fd, files.modes[file]) != 0) {
      return {"can't write " + shown + "/" + files.paths[file] + ": " + reason(), true};
    }
  }
  return {};
}

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

// Removes the folder and all in it, never following a symbolic link left there, nor entering
// another file system mounted below it.
void remove_folder(const std::string& folder) {
  if (!folder.empty()) {
    nftw(folder.c_str(), remove_entry, CLEANUP_DESCRIPTORS, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  }
}

// Places for the temporary folder, in order: $TMPDIR, /tmp, /var/tmp, $XDG_RUNTIME_DIR and the
// home folder.
std::vector<std::string> places() {
  std::vector<std::string> found;
  auto add = [&found](const char* place) {
    if (place != nullptr && place[0] == '/' &&
        std::find(found.begin(), found.end(), place) == found.end()) {
      found.emplace_back(place);
    }
  };
  add(std::getenv("TMPDIR"));
  add("/tmp");
  add("/var/tmp");
  add(std::getenv("XDG_RUNTIME_DIR"));
  add(std::getenv("HOME"));
  return found;
}

// Why `place` cannot hold the folder, or empty. Another user who can rename what lies in it could
// put a program of theirs where the installer is about to start; a place mounted noexec cannot
// run one.
std::string unsuitable(const std::string& place) {
  struct stat status {};
  struct statvfs mounted {};
  if (stat(place.c_str(), &status) != 0) return reason();
  if (!S_ISDIR(status.st_mode)) return std::strerror(ENOTDIR);
  if (status.st_uid != getuid() && status.st_uid != ROOT_USER) return "it is another user's";
  if ((status.st_mode & OTHERS_WRITE) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return "other users can write there";
  }
  if (statvfs(place.c_str(), &mounted) == 0 && (mounted.f_flag & ST_NOEXEC) != 0) {
    return "it is mounted noexec";
  }
  return "";
}

// A new private folder in `place` (0700, unpredictable name), held open; empty when none could be
// made there.
std::string make_folder(const std::string& place, int& folder, std::string& failure) {
  std::string path = place + "/" + FOLDER_PREFIX + FOLDER_RANDOM;
  if (mkdtemp(path.data()) == nullptr) {
    failure = "can't make a temporary folder in " + place + ": " + reason();
    return "";
  }
  folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (folder < 0 || fstat(folder, &status) != 0 || status.st_uid != getuid() ||
      (status.st_mode & 07777) != PRIVATE_FOLDER) {
    failure = "can't make a temporary folder in " + place + ": it is not private";
    if (folder >= 0) close(folder);
    folder = -1;
    return "";
  }
  return path;
}

// Unpacks the bundle into a new folder in the first place that takes it whole; the folder, or
// empty with the failure. A place that is full or unwritable passes the work to the next one; a
// damaged payload ends it.
std::string unpack_somewhere(const Mapping& self, const std::vector<payload::Entry>& entries,
                             std::string& failure) {
  failure = "can't make a temporary folder: no place for one";
  for (const std::string& place : places()) {
    if (const std::string why = unsuitable(place); !why.empty()) {
      failure = "can't make a temporary folder in " + place + ": " + why;
      continue;
    }
    int handle = -1;
    const std::string folder = make_folder(place, handle, failure);
    if (folder.empty()) continue;
    const Fd held(handle);
    Failure unpacked;
    try {
      unpacked = unpack(self, entries, held.fd, folder);
    } catch (const std::exception& error) {  // no room for a buffer or a thread
      unpacked = {std::string("can't unpack the installer: ") + error.what()};
    }
    if (unpacked.text.empty()) return folder;
    remove_folder(folder);
    failure = unpacked.text;
    if (!unpacked.of_the_place) return "";
  }
  return "";
}

// Ends the stub as the installer ended: by the same signal (no core of its own), else 128 + it.
[[noreturn]] void end_by_signal(int signal) {
  const struct rlimit no_core { 0, 0 };
  setrlimit(RLIMIT_CORE, &no_core);
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(EXIT_BY_SIGNAL_BASE + signal);
}

// Starts the installer with no arguments, the caller's environment and signal mask; waits for it
// while passing on every signal that arrives. Its wait status, or -1 when it could not be started.
int run_installer(const std::string& program, const sigset_t& waited, const sigset_t& original) {
  const pid_t child = fork();
  if (child < 0) {
    say("can't start the installer: " + reason());
    return -1;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &original, nullptr);
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execv(program.c_str(), argv);
    say("can't start " + program + ": " + reason());
    _exit(EXIT_CANNOT_START);
  }
  for (;;) {
    siginfo_t info{};
    if (sigwaitinfo(&waited, &info) < 0) continue;  // EINTR
    if (info.si_signo != SIGCHLD) {
      kill(child, info.si_signo);
      continue;
    }
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child && (WIFEXITED(status) || WIFSIGNALED(status))) return status;
  }
}

}  // namespace

int main() {
  // A parent may have left SIGCHLD ignored, which survives exec: the kernel would then reap the
  // installer unseen, and the stub would wait for it for ever, its folder left behind.
  std::signal(SIGCHLD, SIG_DFL);
  // Every signal waits until the stub asks for it, so that none ends the stub and leaves the
  // folder behind, and none is lost between unpacking and the installer's start.
  sigset_t waited;
  sigset_t original;
  sigfillset(&waited);
  for (const int signal : LEFT_ALONE) sigdelset(&waited, signal);
  sigprocmask(SIG_BLOCK, &waited, &original);

  Mapping self;
  std::vector<payload::Entry> entries;
  payload::GlibcVersion floor;
  std::string failure;
  if (!map_self(self, failure)) {
    say(failure);
    return EXIT_CANNOT_START;
  }
  if (!read_index(self, entries, floor)) {
    say("can't unpack the installer: its file is damaged or incomplete");
    return EXIT_CANNOT_START;
  }
  if (c_library_too_old(floor, failure)) {
    say(failure);
    return EXIT_CANNOT_START;
  }
  const std::string folder = unpack_somewhere(self, entries, failure);
  if (folder.empty()) {
    say(failure);
    return EXIT_CANNOT_START;
  }
  const int status = run_installer(folder + "/" + INSTALLER, waited, original);
  remove_folder(folder);
  if (status == -1) return EXIT_CANNOT_START;
  if (WIFSIGNALED(status)) end_by_signal(WTERMSIG(status));
  return WEXITSTATUS(status);
}

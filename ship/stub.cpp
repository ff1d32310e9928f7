// The start of the shipped installer: unpacks the bundle that follows it in its own file into a
// private temporary folder, runs the installer from there and removes the folder when the
// installer ends, however it ends. The layout it reads is described in payload.h.
//
// It writes nothing on standard output (that carries the installer's own lines alone), passes no
// command line on, leaves the file-creation mask and the environment as it found them (files that
// the installer makes come out as the user's mask says, and nothing of the bundle leaks into
// programs started later), forwards termination signals to the installer, and ends as the
// installer did: with its exit status, or by the same signal.
#include <fcntl.h>
#include <ftw.h>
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
constexpr const char* FOLDER_TEMPLATE = "/tavena-installer-XXXXXX";
constexpr const char* INSTALLER = "/installer";
// Signals that end a program and that the installer must see: the stub passes them on and waits.
constexpr int FORWARDED[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

void say(const std::string& line) {
  const std::string text = std::string(PROGRAM) + ": " + line + "\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
}

std::string reason() { return std::strerror(errno); }

// The stub's own file, mapped whole; unmapped when it goes.
struct Mapping {
  const unsigned char* data = nullptr;
  size_t size = 0;
  ~Mapping() {
    if (data != nullptr) munmap(const_cast<unsigned char*>(data), size);
  }
};

bool map_self(Mapping& mapping, std::string& failure) {
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    failure = "can't read its own file: " + reason();
    if (fd >= 0) close(fd);
    return false;
  }
  void* data = mmap(nullptr, status.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (data == MAP_FAILED) {
    failure = "can't read its own file: " + reason();
    return false;
  }
  mapping.data = static_cast<const unsigned char*>(data);
  mapping.size = status.st_size;
  return true;
}

// The index entries, checked to lie inside the file; false when the payload is damaged.
bool read_index(const Mapping& self, std::vector<payload::Entry>& entries) {
  if (self.size < payload::TRAILER_SIZE) return false;
  const unsigned char* trailer = self.data + self.size - payload::TRAILER_SIZE;
  if (std::memcmp(trailer, payload::MAGIC.data(), payload::MAGIC.size()) != 0) return false;
  const uint64_t offset = payload::get(trailer + payload::MAGIC.size(), 8);
  const uint64_t size = payload::get(trailer + payload::MAGIC.size() + 8, 8);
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
    const size_t length = payload::get(at + 29, 2);
    at += payload::ENTRY_FIXED_SIZE;
    if (static_cast<size_t>(end - at) < length) return false;
    entry.path.assign(reinterpret_cast<const char*>(at), length);
    at += length;
    if (entry.offset > self.size || entry.packed_size > self.size - entry.offset) return false;
    if (entry.path.empty() || entry.path.front() == '/' ||
        entry.path.find("..") != std::string::npos) {
      return false;
    }
    entries.push_back(std::move(entry));
  }
  return true;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Unpacks one file part into `path` with exactly its stored mode bits; empty on success.
std::string unpack_file(const Mapping& self, const payload::Entry& entry, const std::string& path,
                        ZSTD_DCtx* context, std::vector<char>& buffer) {
  buffer.resize(entry.size);
  const size_t made = ZSTD_decompressDCtx(context, buffer.data(), buffer.size(),
                                          self.data + entry.offset, entry.packed_size);
  if (ZSTD_isError(made) || made != entry.size) {
    return "can't unpack " + entry.path + ": " +
           (ZSTD_isError(made) ? ZSTD_getErrorName(made) : "wrong size");
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "can't write " + path + ": " + reason();
  bool written = write_all(fd, buffer.data(), buffer.size()) && fchmod(fd, entry.mode) == 0;
  const int error = errno;
  if (close(fd) != 0 && written) return "can't write " + path + ": " + reason();
  errno = error;
  return written ? "" : "can't write " + path + ": " + reason();
}

// Makes the folders, then unpacks the files on a few threads, largest first as the packer
// ordered them; the first failure, or empty.
std::string unpack(const Mapping& self, const std::vector<payload::Entry>& entries,
                   const std::string& folder) {
  std::vector<const payload::Entry*> files;
  for (const auto& entry : entries) {
    if (entry.kind == payload::Kind::kFolder) {
      const std::string path = folder + "/" + entry.path;
      if (mkdir(path.c_str(), 0700) != 0 || chmod(path.c_str(), entry.mode) != 0) {
        return "can't create folder " + path + ": " + reason();
      }
    } else {
      files.push_back(&entry);
    }
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::atomic_flag failure_taken = ATOMIC_FLAG_INIT;
  auto work = [&] {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    std::vector<char> buffer;
    for (size_t index = next++; index < files.size() && !failed; index = next++) {
      const payload::Entry& file = *files[index];
      std::string problem;
      try {
        problem = context == nullptr
                      ? "can't unpack " + file.path + ": out of memory"
                      : unpack_file(self, file, folder + "/" + file.path, context, buffer);
      } catch (const std::exception& error) {  // no room for the file's buffer
        problem = "can't unpack " + file.path + ": " + error.what();
      }
      if (!problem.empty() && !failure_taken.test_and_set()) {
        failure = std::move(problem);
        failed = true;
      }
    }
    ZSTD_freeDCtx(context);
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_THREADS);
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  for (unsigned i = 1; i < threads && i < files.size(); ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {  // no more threads to be had: fewer do the work
      break;
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
  return failure;
}

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

void remove_folder(const std::string& folder) {
  if (!folder.empty()) nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A new private folder (0700, unpredictable name) where programs may run: the first of $TMPDIR,
// /tmp, /var/tmp, $XDG_RUNTIME_DIR and the home folder that takes one and is not mounted noexec.
std::string make_folder(std::string& failure) {
  std::vector<std::string> places;
  auto add = [&places](const char* place) {
    if (place != nullptr && place[0] == '/' &&
        std::find(places.begin(), places.end(), place) == places.end()) {
      places.emplace_back(place);
    }
  };
  add(std::getenv("TMPDIR"));
  add("/tmp");
  add("/var/tmp");
  add(std::getenv("XDG_RUNTIME_DIR"));
  add(std::getenv("HOME"));
  failure = "can't make a temporary folder: no place for one";
  for (const std::string& place : places) {
    struct statvfs mounted {};
    if (statvfs(place.c_str(), &mounted) == 0 && (mounted.f_flag & ST_NOEXEC) != 0) continue;
    std::string folder = place + FOLDER_TEMPLATE;
    if (mkdtemp(folder.data()) != nullptr) return folder;
    failure = "can't make a temporary folder in " + place + ": " + reason();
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
// while passing on the forwarded signals. Its wait status, or -1 when it could not be started.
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
  // Signals wait until the stub asks for them, so that none is lost between unpacking and the
  // installer's start, and the folder is removed whatever arrives.
  sigset_t waited;
  sigset_t original;
  sigemptyset(&waited);
  for (const int signal : FORWARDED) sigaddset(&waited, signal);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, &original);

  Mapping self;
  std::vector<payload::Entry> entries;
  std::string failure;
  if (!map_self(self, failure)) {
    say(failure);
    return EXIT_CANNOT_START;
  }
  if (!read_index(self, entries)) {
    say("can't unpack the installer: its file is damaged or incomplete");
    return EXIT_CANNOT_START;
  }
  const std::string folder = make_folder(failure);
  if (folder.empty()) {
    say(failure);
    return EXIT_CANNOT_START;
  }
  try {
    failure = unpack(self, entries, folder);
  } catch (
      const std::exception& error) {  // no room for a buffer or a thread: the folder still goes
    failure = std::string("can't unpack the installer: ") + error.what();
  }
  int status = -1;
  if (failure.empty()) {
    status = run_installer(folder + INSTALLER, waited, original);
  } else {
    say(failure);
  }
  remove_folder(folder);
  if (status == -1) return EXIT_CANNOT_START;
  if (WIFSIGNALED(status)) end_by_signal(WTERMSIG(status));
  return WEXITSTATUS(status);
}

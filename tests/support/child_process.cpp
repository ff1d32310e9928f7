/*
 * Starts programs with fork and execve, hands them chosen descriptors, and collects their exit
 * status and output. The constructor does all that allocates before the fork; the child then makes
 * system calls only, and reports a failed one through a close-on-exec pipe that the parent reads
 * before it goes on. Later questions about the program go through reap, which keeps the status
 * once it has it. The free functions at the end build on the class and leave the killing of a late
 * program to its destructor.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {
namespace {

constexpr int EXEC_FAILED_STATUS = 127;
constexpr int SIGNAL_STATUS_BASE = 128;
constexpr int TIMED_OUT_STATUS = -1;
// Before the child puts descriptors in place it parks them at or above this number, so that no
// move can overwrite a descriptor that a later move still needs.
constexpr int PARKING_FLOOR = 100;
constexpr unsigned FIRST_INHERITABLE = 3;  // after standard input, output and error
constexpr mode_t OUTPUT_FILE_MODE = 0644;
constexpr std::chrono::milliseconds POLL_INTERVAL{10};
constexpr size_t READ_CHUNK_BYTES = 4096;
constexpr const char* NULL_DEVICE = "/dev/null";

using Clock = std::chrono::steady_clock;

// The program file that `name` runs: itself when it holds a slash, else the first match on PATH.
// Looked up before forking, since the child may only make async-signal-safe calls.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty entry, as in "/bin::/usr/bin", stands for the current folder, so "tool" is tried
    // there as "./tool".
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("can't find " + name + " on PATH");
}

// The pointers lead into `strings`, which must outlive them unchanged; execve finds the end of the
// list by the closing null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

int decode_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A program killed by SIGKILL (9) gives 128 + 9 = 137, the same as one that exits with 137; only
  // ending_signal_ tells the two apart.
  return SIGNAL_STATUS_BASE + WTERMSIG(wait_status);
}

[[noreturn]] void report_and_exit(int report) {
  // Saved first, since write may change errno.
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = write(report, &error, sizeof error);
  _exit(EXEC_FAILED_STATUS);
}

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void become_program(const char* program, char* const* argv, char* const* env,
                                 const std::vector<std::pair<int, int>>& moves,
                                 std::vector<int>& parked, std::optional<mode_t> mask,
                                 const std::optional<rlimit>& open_files,
                                 const std::vector<int>& ignored, pid_t parent, int report) {
  // Asked for before the parent is checked: a parent that ended earlier sends no signal, but
  // getppid then no longer gives its id.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) report_and_exit(report);
  if (getppid() != parent) _exit(EXEC_FAILED_STATUS);  // the parent is already gone
  // The new group takes the child's pid as its id, so the destructor can reach the program's
  // descendants through -pid_. The parent waits on the report pipe, so the group exists before the
  // constructor returns.
  if (setpgid(0, 0) != 0) report_and_exit(report);
  if (mask) umask(*mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across execve, whereas a handler would be reset to the
  // default.
  for (const int signal : ignored) {
    if (sigaction(signal, &ignore, nullptr) != 0) report_and_exit(report);
  }
  for (size_t i = 0; i < moves.size(); ++i) {
    // With the moves 5 to 1 and 1 to 2, a direct dup2 for the first would replace descriptor 1
    // before the second copies it. The parked copies keep both sources, as long as the target
    // numbers stay below the floor.
    parked[i] = fcntl(moves[i].first, F_DUPFD_CLOEXEC, PARKING_FLOOR);
    if (parked[i] < 0) report_and_exit(report);
  }
  // Nothing else the test process holds (a test server's sockets, say) reaches the program; on a
  // kernel without this call the descriptors opened close-on-exec still stay behind.
  close_range(FIRST_INHERITABLE, ~0U, CLOSE_RANGE_CLOEXEC);
  // dup2 leaves close-on-exec off on its target, so the targets survive execve while the parked
  // copies close. Done before close_range, the targets from 3 up would be marked as well.
  for (size_t i = 0; i < moves.size(); ++i) {
    if (dup2(parked[i], moves[i].second) < 0) report_and_exit(report);
  }
  // Last, so that parking descriptors above the floor is never refused by a low limit.
  if (open_files && setrlimit(RLIMIT_NOFILE, &*open_files) != 0) report_and_exit(report);
  // Returns only on failure. Success closes the report pipe's write end, which the parent sees as
  // the end of the pipe.
  execve(program, argv, env);
  report_and_exit(report);
}

// Reads what the child reported through the close-on-exec pipe: nothing once execve succeeded,
// else the errno of the call that failed.
std::optional<int> child_start_error(int report) {
  int error = 0;
  for (;;) {
    const ssize_t got = read(report, &error, sizeof error);
    if (got < 0 && errno == EINTR) continue;
    if (got == sizeof error) return error;
    return std::nullopt;
  }
}

// Opens `path` for a program's output: truncated, created 0644.
UniqueFd open_for_output(const std::filesystem::path& path) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, OUTPUT_FILE_MODE));
  if (!fd) throw std::runtime_error("can't write " + path.string() + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

ChildProcess::ChildProcess(const Launch& launch) {
  const std::string program = find_program(launch.argv.at(0));
  // These copies own the characters that argv and env point to. The child has its own image of
  // them after the fork, so they may go when the constructor ends.
  std::vector<std::string> arguments = launch.argv;
  std::vector<std::string> environment =
      launch.environment.empty() ? current_environment() : launch.environment;
  const std::vector<char*> argv = pointers(arguments);
  const std::vector<char*> env = pointers(environment);

  const UniqueFd null_input(open(NULL_DEVICE, O_RDONLY | O_CLOEXEC));
  if (!null_input) throw std::runtime_error("can't open /dev/null");
  std::vector<std::pair<int, int>> moves = {{null_input.get(), STDIN_FILENO}};
  moves.insert(moves.end(), launch.descriptors.begin(), launch.descriptors.end());
  UniqueFd output;
  UniqueFd errors;
  if (!launch.output.empty()) {
    output = open_for_output(launch.output);
    errors = launch.errors.empty() ? UniqueFd() : open_for_output(launch.errors);
    // Added after the caller's descriptors, so the file wins if both name the same target. Without
    // a separate errors file, both streams share one open file and its offset, so neither
    // overwrites the other's text.
    moves.emplace_back(output.get(), STDOUT_FILENO);
    moves.emplace_back(errors ? errors.get() : output.get(), STDERR_FILENO);
  }
  std::vector<int> parked(moves.size(), -1);

  std::array<int, 2> report{};
  if (pipe2(report.data(), O_CLOEXEC) != 0) throw std::runtime_error("can't make a pipe");
  const UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  // Taken before the fork, for the child to compare with getppid.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("can't fork: " + std::string(std::strerror(errno)));
  if (pid_ == 0) {
    become_program(program.c_str(), argv.data(), env.data(), moves, parked, launch.umask,
                   launch.open_files, launch.ignored_signals, parent, report_write.get());
  }
  report_write = UniqueFd();  // so that the read below sees the end
  if (const auto error = child_start_error(report_read.get())) {
    // A constructor that throws runs no destructor, so the failed child has to be reaped here or
    // it would stay a zombie.
    int ignored = 0;
    waitpid(pid_, &ignored, 0);
    pid_ = -1;
    throw std::runtime_error("can't start " + program + ": " + std::strerror(*error));
  }
}

ChildProcess::~ChildProcess() {
  // After reaping, the system may give the pid to another process, so no signal may go to it.
  if (pid_ <= 0 || status_) return;
  kill(-pid_, SIGKILL);
  int ignored = 0;
  waitpid(pid_, &ignored, 0);
}

bool ChildProcess::reap() {
  if (status_) return true;
  int wait_status = 0;
  // WNOHANG makes waitpid return 0 while the program runs. A successful call uses up the exit
  // status, so later calls answer from status_.
  if (waitpid(pid_, &wait_status, WNOHANG) != pid_) return false;
  status_ = decode_status(wait_status);
  if (WIFSIGNALED(wait_status)) ending_signal_ = WTERMSIG(wait_status);
  return true;
}

bool ChildProcess::running() { return !reap(); }

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Reaping comes before the deadline check, so even a zero timeout notices a program that has
  // ended. With 25 ms the tries fall at about 0, 10, 20 and 30 ms, so the wait can overrun by
  // about one interval.
  while (!reap()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
  return status_;
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
  // Reaping first keeps the signal from a pid that is no longer the program's.
  if (!reap()) kill(pid_, signal);
  return wait_for_exit(timeout);
}

ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe2(out.data(), O_CLOEXEC) != 0) throw std::runtime_error("can't make a pipe");
  // Both ends get owners before the next call that can throw, so a failure there leaves no
  // descriptor open.
  const UniqueFd out_read(out[0]);
  UniqueFd out_write(out[1]);
  if (pipe2(err.data(), O_CLOEXEC) != 0) throw std::runtime_error("can't make a pipe");
  const UniqueFd err_read(err[0]);
  UniqueFd err_write(err[1]);

  ChildProcess tool(
      {.argv = argv,
       .descriptors = {{out_write.get(), STDOUT_FILENO}, {err_write.get(), STDERR_FILENO}}});
  // If this process kept a write end, read would never report the end and the loop would last
  // until the deadline.
  out_write = UniqueFd();  // the tool holds the only write ends now
  err_write = UniqueFd();

  const auto deadline = Clock::now() + timeout;
  std::string output;
  std::string errors;
  std::array<pollfd, 2> streams{{{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&output, &errors};
  std::array<char, READ_CHUNK_BYTES> chunk{};
  // Both pipes are drained together: reading one to its end first could leave the tool blocked on
  // the other once that is full.
  while ((streams[0].fd >= 0 || streams[1].fd >= 0) && Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The added 1 makes up for truncation: with 0.4 ms left the count is 0, and poll would return
    // at once, over and over, until the deadline.
    if (poll(streams.data(), streams.size(), static_cast<int>(left.count()) + 1) < 0 &&
        errno != EINTR) {
      break;
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      // Any event leads to a read, not just POLLIN, since a hang-up without data must reach the
      // read that returns 0 and retires the stream.
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      const ssize_t got = read(streams[i].fd, chunk.data(), chunk.size());
      if (got > 0) {
        sinks[i]->append(chunk.data(), static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        streams[i].fd = -1;  // poll skips negative descriptors; the owner still closes it
      }
    }
  }
  // Closed streams don't prove that the tool has ended, so the rest of the time goes to waiting
  // for its exit, or one last try when none is left.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const auto status = tool.wait_for_exit(std::max(left, std::chrono::milliseconds(0)));
  return {status.value_or(TIMED_OUT_STATUS), std::move(output), std::move(errors)};
}

int run_to_end(const Launch& launch, std::chrono::milliseconds timeout) {
  ChildProcess program(launch);
  return program.wait_for_exit(timeout).value_or(TIMED_OUT_STATUS);
}

std::string run_tool_or_throw(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout) {
  ToolResult result = run_tool(argv, timeout);
  if (result.status != 0) {
    std::string command;
    for (const std::string& part : argv) command += (command.empty() ? "" : " ") + part;
    throw std::runtime_error(command + " ended with status " + std::to_string(result.status) +
                             (result.status == TIMED_OUT_STATUS ? " (timed out)" : "") + ": " +
                             result.errors);
  }
  // A member of a local variable isn't moved on return by itself, hence the explicit move.
  return std::move(result.output);
}

}  // namespace testing_support

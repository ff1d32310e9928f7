// Programs that the tests start: the installer and its driver, Xvfb, nginx, the X tools and
// stand-ins for a running program.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "steps/base/files.h"

namespace testing_support {

/// How to start a program.
struct Launch {
  /// The program's path, then its arguments.
  std::vector<std::string> argv{};
  /// The whole environment, "NAME=value" entries; empty hands over the caller's own.
  std::vector<std::string> environment{};
  /// Descriptors of the caller handed to the program as (caller's fd, program's fd); standard
  /// input is always /dev/null.
  std::vector<std::pair<int, int>> descriptors{};
  /// The program's file-creation mask; none keeps the caller's.
  std::optional<mode_t> umask{};
  /// Signals the program starts with ignored, as a parent that ignores them hands them on.
  std::vector<int> ignored_signals{};
  /// A file, made afresh, that takes the program's standard output; empty: none.
  std::filesystem::path output{};
  /// A file, made afresh, that takes its standard error; empty: the output file, when there is one.
  std::filesystem::path errors{};
  /// The program's limit on open files, soft and hard; none keeps the caller's.
  std::optional<rlimit> open_files{};
};

/// A running program in a process group of its own. It gets SIGTERM when the thread that started
/// it ends, so a crashed test leaves nothing behind; the object kills its group and reaps it when
/// it goes out of scope while the program still runs.
class ChildProcess {
 public:
  /// Starts the program; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const Launch& launch);
  /// Kills the process group if the program still runs, then reaps it.
  ~ChildProcess();
  /// Not copyable: one owner per process.
  ChildProcess(const ChildProcess&) = delete;
  /// Not assignable: a process's owner is fixed.
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// The program's process id.
  pid_t pid() const { return pid_; }
  /// Whether the program still runs; reaps it once it has ended.
  bool running();
  /// Waits up to `timeout` for the program to end; its exit status, or 128 + the signal that
  /// ended it; none when it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  /// Sends `signal` to the program alone, then waits up to `timeout` for it to end; its status as
  /// wait_for_exit gives it.
  std::optional<int> stop(int signal, std::chrono::milliseconds timeout);
  /// The signal that ended the program; none while it runs or when it exited, with whatever
  /// status (an exit with 128 + a signal's number included).
  std::optional<int> ending_signal() const { return ending_signal_; }

 private:
  /// Reaps the program without blocking when it has ended; true once it is reaped.
  bool reap();

  /// The program's process id, which is also its process group's.
  pid_t pid_ = -1;
  /// Its exit status once reaped, as wait_for_exit gives it.
  std::optional<int> status_;
  /// The signal that ended it, once reaped, when one did.
  std::optional<int> ending_signal_;
};

/// What a tool printed and how it ended.
struct ToolResult {
  /// Exit status, or 128 + signal; -1 when the tool was killed at its time limit.
  int status = -1;
  /// Everything the tool wrote to standard output.
  std::string output;
  /// Everything the tool wrote to standard error.
  std::string errors;
};

/// Runs `argv` with the caller's environment, collecting its standard output, and kills it when
/// it takes longer than `timeout`; throws std::runtime_error when it cannot be started.
ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

/// Starts `launch` and waits up to `timeout` for it to end; its exit status as wait_for_exit
/// gives it, or -1 when it still ran at the timeout and was killed. Throws std::runtime_error
/// when it cannot be started.
int run_to_end(const Launch& launch, std::chrono::milliseconds timeout);

/// Runs `argv` as run_tool does and throws std::runtime_error, naming the tool and what it said,
/// unless it ends with status 0; yields its standard output.
std::string run_tool_or_throw(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout);

}  // namespace testing_support

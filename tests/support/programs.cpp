/*
 * Starts other programs with their output sent to files, and can wait for them to end.
 * start_program prepares the arguments and redirections, spawns and returns at once, so its caller
 * has to reap the process. run_program builds on it and blocks until the child ends.
 */
#include "support/programs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {
namespace {

constexpr int kOutputFlags = O_WRONLY | O_CREAT | O_TRUNC;
constexpr mode_t kOutputMode = 0644;

}  // namespace

pid_t start_program(const std::vector<std::string>& argv, const std::filesystem::path& output,
                    const std::filesystem::path& errors) {
  // posix_spawnp takes mutable char pointers ended by a null one; they point into this copy, which
  // must stay unchanged until the spawn.
  std::vector<std::string> parts = argv;
  std::vector<char*> pointers;
  for (std::string& part : parts) pointers.push_back(part.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), kOutputFlags,
                                   kOutputMode);
  // File actions run in the order added, so standard output is already the file when it is
  // duplicated. Both streams then share one offset and don't overwrite each other.
  if (errors.empty()) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), kOutputFlags,
                                     kOutputMode);
  }
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("can't start " + argv.at(0));
  return pid;
}

int run_program(const std::vector<std::string>& argv, const std::filesystem::path& output,
                const std::filesystem::path& errors) {
  const pid_t pid = start_program(argv, output, errors);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing_support

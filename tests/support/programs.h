// Other programs that a test runs: the installer's driver, nginx, curl in a namespace of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

/// Starts `argv` (a path, then its arguments) with this process's environment, its standard
/// output in `output` and its standard error in `errors` (both into `output` when `errors` is
/// empty); yields its process id. Throws std::runtime_error when it cannot be started.
pid_t start_program(const std::vector<std::string>& argv, const std::filesystem::path& output,
                    const std::filesystem::path& errors = {});

/// Runs `argv` as start_program does and waits for it; yields its exit status, or -1 when a
/// signal ended it.
int run_program(const std::vector<std::string>& argv, const std::filesystem::path& output,
                const std::filesystem::path& errors = {});

}  // namespace testing_support

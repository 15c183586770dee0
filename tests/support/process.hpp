#pragma once
// Child processes for tests: helper programs started with a changed
// environment, without a shell.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

// Variables to set (a value) or remove (nullopt) in a child's environment.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// This process's environment with `changes` applied, as NAME=value texts.
std::vector<std::string> environment_with(const EnvChanges& changes);

struct ProgramResult {
  int exit_code = -1;  // -1: did not exit normally
  std::string out;     // everything it wrote to standard output
};

// Runs argv[0] (a path) with `argv` and the environment changed by
// `changes`, and waits for it.
ProgramResult run_program(const std::vector<std::string>& argv, const EnvChanges& changes = {});

// A helper program left running, its standard output going to the file `out`.
struct Child {
  pid_t pid = -1;
  std::filesystem::path out;
};

// Starts argv[0] (a path) with `argv` and the environment changed by
// `changes`, standard output to `out` (created or emptied, mode 0600); a
// failed start fails the test.
Child start_program(const std::vector<std::string>& argv, const std::filesystem::path& out,
                    const EnvChanges& changes = {});

// Waits for `child`: its exit code, 128 + the signal that ended it, or -1
// when it cannot be waited for.
int wait_child(const Child& child);

}  // namespace support

#pragma once
// Child processes for tests: helper programs started with a changed
// environment, without a shell.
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

}  // namespace support

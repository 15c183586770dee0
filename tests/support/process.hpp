#pragma once
// Child processes for tests: helper programs started with a changed
// environment, without a shell.
//
//   support::Process child = support::Process::start({helper, "hold", folder}, support::PIPE_OUT);
//   ASSERT_EQ(child.line(), "held");
//   child.signal(SIGKILL);
//   EXPECT_EQ(child.wait(), -1);
//   EXPECT_EQ(child.ended_by(), SIGKILL);
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// The standard streams of a started program that become pipes the test
// holds (combined with |): it writes to the first, reads the others.
enum Pipe : unsigned { PIPE_IN = 1, PIPE_OUT = 2, PIPE_ERR = 4 };

// How a started program's standard streams are connected. A stream not
// asked for is this process's own.
struct Streams {
  Streams(unsigned pipes = 0) : pipes(pipes) {}  // NOLINT(google-explicit-constructor): flags read as streams

  unsigned pipes;
  // Standard output, or standard error, to this file instead (created or
  // emptied, mode 0600); the same file for both keeps them in order.
  std::filesystem::path out_file;
  std::filesystem::path err_file;
  std::filesystem::path folder;  // the working folder; empty: this process's
};

// A helper program the test started. Ending the object kills the program
// if it still runs, reaps it and closes the pipes, so a failed assertion
// leaves nothing behind.
class Process {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH) with `argv` and
  // the environment changed by `changes`; a failed start fails the test
  // (and pid() is -1).
  static Process start(const std::vector<std::string>& argv, const Streams& streams = {},
                       const EnvChanges& changes = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const noexcept { return pid_; }
  // Where its standard output goes when that is a file.
  const std::filesystem::path& out_file() const noexcept { return out_file_; }

  // Writes all of `text` to its standard input; false when it cannot.
  bool write(std::string_view text);
  // Closes its standard input, so it reads the end.
  void close_in();
  // The next line of its standard output without the "\n"; "" once the
  // output ended or nothing came for `timeout_ms`.
  std::string line(int timeout_ms = 60000);
  // The rest of its standard output, until it closes it.
  std::string rest();
  // Everything it writes to standard error, until it closes it.
  std::string error_text();

  // Sends it signal `number`; false when it cannot be sent.
  bool signal(int number);
  // Waits for it to end: its exit code, or -1 when a signal ended it (or it
  // cannot be waited for). Later calls give the same answer.
  int wait();
  // True while it has not ended (one that ended is waited for).
  bool running();
  // After wait: the signal that ended it, 0 when it exited.
  int ended_by() const noexcept { return signal_; }

 private:
  Process() = default;
  // Kills and reaps it if it still runs; closes the pipes.
  void end() noexcept;
  // Waits (options: as waitpid's) and records how it ended; false while it
  // still runs.
  bool reap(int options);

  pid_t pid_ = -1;
  std::filesystem::path out_file_;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;  // output read past the last line handed out
  bool waited_ = false;
  int code_ = -1;
  int signal_ = 0;
};

}  // namespace support

/*
 * Starts child programs with posix_spawn, optionally piping stdin, stdout and stderr or sending
 * them to files, with an edited copy of the environment. Process owns the child's pid and the
 * parent's pipe ends. Output is read through a pending buffer, so line() and rest() share bytes
 * already read. wait() and running() both go through reap(), which records the exit code or signal
 * once. end() kills and reaps a child not yet waited for, which runs whenever a Process is
 * destroyed or reassigned.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace support {

// Keeps every variable not named in `changes`, then appends the changed names that carry a value.
// A name with no value is therefore removed. For example, {("HOME","/x"), ("TMP", none)} drops
// both existing entries and adds HOME=/x at the end.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& change : changes) changed |= change.first == name;
    if (!changed) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

ProgramResult run_program(const std::vector<std::string>& argv, const EnvChanges& changes) {
  Process p = Process::start(argv, PIPE_OUT, changes);
  ProgramResult result;
  // All output is read before waiting, so a child blocked on a full stdout pipe can still finish.
  result.out = p.rest();
  result.exit_code = p.wait();
  return result;
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what is there (waiting up to `timeout_ms`, -1: for ever) onto
// `into`; false at the end of the stream or on time-out.
bool read_some(int fd, std::string& into, int timeout_ms) {
  if (fd < 0) return false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // A zero from poll is a time-out, and a negative value other than EINTR is an error; both end
    // reading.
    if (ready <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes is end of stream, which happens once every writer of the pipe has closed.
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

}  // namespace

Process Process::start(const std::vector<std::string>& argv, const Streams& streams, const EnvChanges& changes) {
  // Everything the child needs is built before it starts.
  std::vector<std::string> env_texts = environment_with(changes);
  std::vector<char*> env;
  // These pointers point into env_texts and arg_texts, which stay alive until the spawn call below
  // has returned.
  for (auto& t : env_texts) env.push_back(t.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_texts = argv;
  std::vector<char*> args;
  for (auto& a : arg_texts) args.push_back(a.data());
  args.push_back(nullptr);

  Process p;
  p.out_file_ = streams.out_file;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams.pipes & PIPE_IN) {
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The copies made by dup2 onto 0, 1
    // and 2 do not carry the flag, so the child keeps those.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  }
  if (streams.pipes & PIPE_OUT) {
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  if (streams.pipes & PIPE_ERR) {
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  }
  if (!streams.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, streams.folder.c_str());
  constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC;
  if (!streams.out_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.out_file.c_str(), kCreate, 0600);
  }
  // When both streams go to one file, stderr duplicates the stdout opened just before it. Both
  // then share one open file and offset, instead of two truncating opens that would overwrite each
  // other.
  if (!streams.err_file.empty() && streams.err_file == streams.out_file) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (!streams.err_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, streams.err_file.c_str(), kCreate, 0600);
  }
  // A name without a slash is looked up on PATH through posix_spawnp; otherwise it is used as a
  // path.
  const bool on_path = argv.at(0).find('/') == std::string::npos;
  const int started = on_path ? ::posix_spawnp(&p.pid_, args[0], &actions, nullptr, args.data(), env.data())
                              : ::posix_spawn(&p.pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(started, 0) << argv[0] << ": " << std::strerror(started);
  // A failed start leaves pid -1, so wait, signal and end do nothing with it.
  if (started != 0) p.pid_ = -1;
  // The parent closes the child's pipe ends. Without this, reading stdout would never see end of
  // stream, because the parent would still hold a writer.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  p.in_ = in[1];
  p.out_ = out[0];
  p.err_ = err[0];
  return p;
}

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this == &other) return *this;
  // This object first releases its own child and descriptors before taking over those of `other`.
  end();
  pid_ = std::exchange(other.pid_, -1);
  out_file_ = std::move(other.out_file_);
  in_ = std::exchange(other.in_, -1);
  out_ = std::exchange(other.out_, -1);
  err_ = std::exchange(other.err_, -1);
  pending_ = std::move(other.pending_);
  waited_ = std::exchange(other.waited_, false);
  code_ = other.code_;
  signal_ = other.signal_;
  return *this;
}

Process::~Process() { end(); }

void Process::end() noexcept {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  pid_ = -1;
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

bool Process::write(std::string_view text) {
  while (!text.empty() && in_ >= 0) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return text.empty();
}

void Process::close_in() { close_fd(in_); }

// Returns the next line without its newline. A time-out and end of stream also return "". A
// partial last line stays in pending_ for rest().
std::string Process::line(int timeout_ms) {
  for (;;) {
    const std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string l = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return l;
    }
    if (!read_some(out_, pending_, timeout_ms)) return "";
  }
}

// Starts from pending_ so bytes already read by line() are not lost.
std::string Process::rest() {
  std::string all = std::move(pending_);
  pending_.clear();
  while (read_some(out_, all, -1)) {
  }
  return all;
}

std::string Process::error_text() {
  std::string all;
  while (read_some(err_, all, -1)) {
  }
  return all;
}

// Refuses once the child has been reaped, since its pid may then belong to another process.
bool Process::signal(int number) { return pid_ > 0 && !waited_ && ::kill(pid_, number) == 0; }

int Process::wait() {
  reap(0);
  return code_;
}

bool Process::running() { return !reap(WNOHANG); }

// Returns true when there is nothing left to wait for. With WNOHANG, waitpid returns 0 while the
// child runs. A result other than the pid marks the child waited without setting the code or
// signal.
bool Process::reap(int options) {
  if (waited_ || pid_ <= 0) return true;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;  // still running
  waited_ = true;
  if (got != pid_) return true;
  if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
  return true;
}

}  // namespace support

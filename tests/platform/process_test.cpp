/*
 * Tests platform::spawn_detached by running /bin/sh children that write their reports into a FIFO.
 * The child must not inherit a descriptor opened without close-on-exec. It must start in its own
 * session, with descriptor 0 a character device and an empty blocked-signal mask, even while the
 * parent blocks SIGTERM. A missing program, or an empty argument list, must throw core::FileError.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/errors.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

// What a shell started through spawn_detached writes to a FIFO.
std::string child_report(const std::string& script) {
  const fs::path fifo = support::sandbox("spawn") / "out";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  platform::spawn_detached({"/bin/sh", "-c", "{ " + script + "; } > '" + fifo.string() + "'"});
  // Opening the FIFO for reading blocks until the shell opens it for writing. read returns 0 once
  // the shell's redirection closes it, so the whole report is collected.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST(SpawnDetached, TheChildGetsNoDescriptorMaskOrSessionOfOurs) {
  // A descriptor a library opened without close-on-exec.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  // Field 6 of /proc/PID/stat is the session id; when it equals the shell's own pid, the shell
  // leads its own session.
  const std::string report = child_report("test -e /proc/$$/fd/" + std::to_string(leaky) +
                                          " && echo leaked || echo closed;"
                                          " test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ && echo own-session;"
                                          " test -c /proc/$$/fd/0 && echo null-in");
  // The mask as the program starts (exec: no shell fork in between).
  const std::string mask = child_report("exec grep SigBlk /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaky);
  EXPECT_EQ(report, "closed\nown-session\nnull-in\n");
  EXPECT_EQ(mask, "SigBlk:\t0000000000000000\n");
}

TEST(SpawnDetached, AMissingProgramIsAFileError) {
  try {
    platform::spawn_detached({"/nonexistent/browser", "x"});
    ADD_FAILURE();
  } catch (const core::FileError& e) {
    // A missing executable is reported with the errno the failed start produced.
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  EXPECT_THROW(platform::spawn_detached({}), core::FileError);
}

}  // namespace

// The program as an owner starts it: desk_program is desk_launcher's entry
// around a fake service, with the profile root and the desktop (XDG folders,
// home) of a test folder. Once the dashboard listens it says where, whether a
// browser opened, none was wanted or none could be found; the address
// answers; Ctrl+C ends it with 0. No real browser is ever started: the
// desktop's default browser is a script that reports its arguments.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pricewright/customer_web/test_shared.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 60000;

// Everything `fd` has until its end, or until nothing came for kWaitMs.
void read_into(int fd, std::string& buffer, bool until_end) {
  for (;;) {
    if (!until_end && buffer.find('\n') != std::string::npos) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

std::string take_line(std::string& buffer) {
  const std::size_t nl = buffer.find('\n');
  if (nl == std::string::npos) return "";
  std::string line = buffer.substr(0, nl);
  buffer.erase(0, nl + 1);
  return line;
}

// desk_program with its standard output and error on pipes.
class Program {
 public:
  explicit Program(const support::EnvChanges& changes) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> env_texts = support::environment_with(changes);
    std::vector<char*> env;
    for (std::string& t : env_texts) env.push_back(t.data());
    env.push_back(nullptr);
    std::string program = std::string(PW_HELPER_DIR) + "/desk_program";
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The next line of standard output or error; "" when it ended or nothing came.
  std::string out_line() {
    read_into(out_fd_, out_, false);
    return take_line(out_);
  }
  std::string err_line() {
    read_into(err_fd_, err_, false);
    return take_line(err_);
  }
  // What standard error still has, to its end (call after wait).
  std::string err_rest() {
    read_into(err_fd_, err_, true);
    return std::exchange(err_, "");
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit code; -1 when it did not exit normally.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A test folder that plays the owner's desktop: the profile root, a home,
// XDG folders with nothing of the machine's in them and, when installed, a
// default browser that writes its arguments into the pipe `opened`.
struct Desktop {
  fs::path base = support::sandbox("first-run");
  fs::path root = base / "profile";
  fs::path opened = base / "opened";
  int opened_fd = -1;

  Desktop() {
    fs::create_directories(base / "home");
    fs::create_directories(base / "none");
    EXPECT_EQ(::mkfifo(opened.c_str(), 0600), 0);
    // Open before any writer: a read end that never had one polls quiet.
    opened_fd = ::open(opened.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(opened_fd, 0);
  }
  ~Desktop() { ::close(opened_fd); }

  void install_browser() {
    const fs::path program = base / "bin" / "chromium";
    ASSERT_EQ(opened.string().find('\''), std::string::npos);
    write_text(program, "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + opened.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    write_text(base / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n");
    write_text(base / "data" / "applications" / "test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + program.string() + " %u\n");
  }

  support::EnvChanges env(bool no_browser) const {
    return {{"ORBISK_VANTREL_CUSTOMER_ROOT", root.string()},
            {"ORBISK_VANTREL_NO_BROWSER", no_browser ? std::optional<std::string>("1") : std::nullopt},
            {"HOME", (base / "home").string()},
            {"XDG_CONFIG_HOME", (base / "config").string()},
            {"XDG_CONFIG_DIRS", (base / "none").string()},
            {"XDG_DATA_HOME", (base / "data").string()},
            {"XDG_DATA_DIRS", (base / "none").string()}};
  }

  // What the browser was started with; "" when nothing came.
  std::string browser_arguments() {
    std::string text;
    read_into(opened_fd, text, true);
    return text;
  }
  // True when no browser has written anything (no wait: with no writer the
  // pipe reads as ended).
  bool browser_untouched() {
    char c;
    return ::read(opened_fd, &c, 1) == 0;
  }
};

struct FirstRun {
  const char* name;
  bool no_browser;
  bool browser_installed;
  // The owner's message after the ready line ("" none); "{url}" stands for the address.
  std::string message;
};

void PrintTo(const FirstRun& c, std::ostream* os) { *os << c.name; }

class ProgramStart : public ::testing::TestWithParam<FirstRun> {};

TEST_P(ProgramStart, SaysWhereTheDashboardIsServesItAndQuitsOnCtrlC) {
  const FirstRun& c = GetParam();
  Desktop desktop;
  if (c.browser_installed) desktop.install_browser();
  Program program(desktop.env(c.no_browser));
  ASSERT_EQ(program.out_line(), "service " + desktop.root.string());

  // "Orbisk Vantrel: dashboard at http://127.0.0.1:<port>/ (Ctrl+C quits)"
  const std::string ready = program.err_line();
  const std::string head = "Orbisk Vantrel: dashboard at http://127.0.0.1:";
  const std::string tail = "/ (Ctrl+C quits)";
  ASSERT_TRUE(ready.size() > head.size() + tail.size() && ready.compare(0, head.size(), head) == 0 &&
              ready.compare(ready.size() - tail.size(), tail.size(), tail) == 0)
      << ready;
  const std::string digits = ready.substr(head.size(), ready.size() - head.size() - tail.size());
  ASSERT_TRUE(digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos) << ready;
  const int port = std::stoi(digits);
  const std::string url = "http://127.0.0.1:" + digits + "/";
  EXPECT_EQ(customer_web_test::bootstrap_status(static_cast<std::uint16_t>(port)), "HTTP/1.0 200 OK");

  std::string message = c.message;
  if (const auto at = message.find("{url}"); at != std::string::npos) message.replace(at, 5, url);
  if (!message.empty()) {
    EXPECT_EQ(program.err_line(), message);
  }
  if (c.browser_installed && !c.no_browser) {
    EXPECT_EQ(desktop.browser_arguments(), "--new-window " + url + "\n");
  }

  program.signal(SIGINT);
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(program.err_rest(), "") << "nothing else is written while it runs";
  if (c.no_browser) {
    EXPECT_TRUE(desktop.browser_untouched());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, ProgramStart,
    ::testing::Values(FirstRun{"BrowserOpened", false, true, ""}, FirstRun{"NoBrowserWanted", true, true, ""},
                      FirstRun{"NoBrowserFound", false, false,
                               "Orbisk Vantrel: The default browser could not be resolved. Open the local dashboard "
                               "manually: {url}"}),
    [](const ::testing::TestParamInfo<FirstRun>& info) { return info.param.name; });

}  // namespace

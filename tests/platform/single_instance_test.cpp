/*
 * Tests platform::InstanceWindow and post_to_window, which carry window messages between processes
 * over a Unix socket named after the window class. The socket is a file in the private folder, or
 * an abstract name when that path would exceed the socket address limit. A window takes only the
 * messages it was created to accept and delivers them through the MessageLoop it is attached to.
 * Posting fails before the window exists, after it is destroyed, for another class and for a
 * message it does not accept. The tests also cover stale socket files, foreign files and, as root,
 * peers and listeners of another user.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/threads.hpp"
#include "platform/message_loop.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

// Runs a loop with `window` on a thread until it quits; the messages it saw.
struct LoopRun {
  platform::MessageLoop loop;
  std::vector<std::uint32_t> seen;
  // Set by the callback when 32770 arrives, so the main thread knows the window delivered it
  // before posting the quit message.
  core::threads::Event arrived;
};

TEST(InstanceWindow, TakesOnlyItsAcceptedMessageAndEndsWithItsSocket) {
  for (const bool long_folder : {false, true}) {
    platform::NamedMutexSettings s;
    s.folder = support::sandbox("window");
    if (long_folder) {
      // Beyond the socket address limit: the name moves to the abstract namespace.
      s.folder /= std::string(60, 'f');
      fs::create_directories(s.folder);
      fs::permissions(s.folder, fs::perms::owner_all);
      s.folder /= std::string(60, 'g');
      ASSERT_GT(s.folder.string().size(), 108u);
    }
    // No window of this class exists yet, so nothing listens and the post fails.
    EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-a", 32770, s));
    auto window = platform::InstanceWindow::create("OrbiskVantrel-a", {32770}, s);
    struct stat st {};
    ASSERT_EQ(::stat(s.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    LoopRun run;
    // The attached window's accepted messages now reach the run callback alongside messages posted
    // directly to the loop.
    run.loop.set_window(window.get());
    core::threads::NamedThread loop("loop", [&] {
      run.loop.run([&](const platform::WindowMessage& m) {
        run.seen.push_back(m.message);
        if (m.message == 32770) run.arrived.set();
        if (m.message == 1) run.loop.post_quit(7);
      });
    });
    // 16 is not in the accepted list, and class b has no window, so both posts fail; the final
    // seen list confirms that neither reached the loop.
    EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-a", 16, s));
    EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-b", 32770, s));
    EXPECT_TRUE(platform::post_to_window("OrbiskVantrel-a", 32770, s));
    ASSERT_TRUE(run.arrived.wait(std::chrono::seconds(60)));
    // Message 1 is posted straight to the loop, and the callback answers it by quitting with 7.
    EXPECT_TRUE(run.loop.post({1, 0, 0}));
    ASSERT_TRUE(loop.join(std::chrono::seconds(60)));
    EXPECT_EQ(run.seen, (std::vector<std::uint32_t>{32770, 1}));
    // Once run has returned, post reports failure.
    EXPECT_FALSE(run.loop.post({2, 0, 0}));  // the loop has ended
    window.reset();
    EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-a", 32770, s));
    // Destroying the window leaves no ".sock" file in the folder, whichever kind of name it used.
    for (const auto& e : fs::directory_iterator(s.folder)) EXPECT_NE(e.path().extension(), ".sock");
  }
}

TEST(InstanceWindow, ASocketLeftByADeadInstanceIsReplacedAndAForeignFileIsNot) {
  platform::NamedMutexSettings s;
  s.folder = support::sandbox("stale");
  // The socket file is named "w-" plus the first 24 hex digits of the class name's SHA-256.
  const fs::path file = s.folder / ("w-" + core::crypto::sha256_hex("OrbiskVantrel-s").substr(0, 24) + ".sock");
  // What a killed instance leaves: a bound socket file nobody listens on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, file.c_str());
  // Binding creates the socket file; closing at once leaves the file with nobody listening on it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Connecting to the stale socket fails, so the post returns false.
  EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-s", 32770, s));
  // create replaces the stale socket file, and destroying the window then removes it.
  auto window = platform::InstanceWindow::create("OrbiskVantrel-s", {32770}, s);
  window.reset();
  EXPECT_FALSE(fs::exists(file));
  std::ofstream(file) << "not ours to remove";
  // A regular file under the socket's name is not removed: create throws FileError and the file
  // stays.
  EXPECT_THROW(platform::InstanceWindow::create("OrbiskVantrel-s", {32770}, s), core::FileError);
  EXPECT_TRUE(fs::exists(file));
}

// The abstract name a window of `class_name` gets for user 0 (the tests'
// root), as a raw address a process of another user can bind or reach.
sockaddr_un abstract_address(const std::string& class_name, socklen_t& length) {
  // Built the way this test expects the window's abstract name to be: a fixed prefix with user 0,
  // then 32 hex digits of the class name's SHA-256.
  const std::string name = "orbisk-vantrel-0-" + core::crypto::sha256_hex(class_name).substr(0, 32);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path[0] stays zero from the value-initialisation, which puts the name in the abstract
  // namespace; the length counts that zero byte and the name, with no terminator.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// Becomes user "nobody" in a forked child; false when that is refused.
bool become_other_user() { return ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0; }

TEST(InstanceWindow, AnotherUserNeitherReachesNorPosesAsTheWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  platform::NamedMutexSettings s;
  s.folder = support::sandbox("peer") / std::string(60, 'f') / std::string(60, 'g');
  fs::create_directories(s.folder.parent_path());
  ASSERT_GT(s.folder.string().size(), 108u);  // abstract names: no folder keeps others out

  // Another user's process sends the open message to our window: not taken.
  auto window = platform::InstanceWindow::create("OrbiskVantrel-u", {32770}, s);
  socklen_t len = 0;
  const sockaddr_un ours = abstract_address("OrbiskVantrel-u", len);
  const pid_t poster = ::fork();
  ASSERT_GE(poster, 0);
  // The child sets a 60 s alarm so it cannot hang, switches to the other user, connects and sends
  // a message line. It exits 0 if the send fails or no reply comes, and 1 if a reply arrives.
  if (poster == 0) {
    ::alarm(60);
    if (!become_other_user()) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ours), len) != 0) ::_exit(4);
    if (::send(fd, "32770\n", 6, MSG_NOSIGNAL) != 6) ::_exit(0);
    char reply[8] = {};
    ::_exit(::recv(fd, reply, sizeof reply, 0) > 0 ? 1 : 0);
  }
  // The test waits until the connection shows on the window's socket, then lets receive handle it;
  // the message from the other user must produce nothing.
  pollfd p{window->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  std::vector<platform::WindowMessage> got;
  window->receive(got);
  EXPECT_TRUE(got.empty());
  int status = 0;
  ASSERT_EQ(::waitpid(poster, &status, 0), poster);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user got an answer; 3: no other user; 4: no connection";

  // Another user's process listens under our window's name: nothing is posted to it.
  const sockaddr_un fake = abstract_address("OrbiskVantrel-v", len);
  // Through this pipe the impostor reports that it is listening, so the post below meets the
  // impostor's socket rather than no listener.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t impostor = ::fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0) {
    ::alarm(60);
    ::close(ready[0]);
    if (!become_other_user()) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The child binds the abstract name for class v, which no window of this process holds.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&fake), len) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
    if (::write(ready[1], "r", 1) != 1) ::_exit(5);
    const int c = ::accept(fd, nullptr, nullptr);
    char line[16] = {};
    // Exit 1 if anything was received, which would show that post_to_window sent to another user's
    // socket.
    const bool asked = ::recv(c, line, sizeof line, 0) > 0;
    ::send(c, "ok\n", 3, MSG_NOSIGNAL);
    ::_exit(asked ? 1 : 0);
  }
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  // post_to_window must neither send to a listener owned by another user nor count that listener's
  // reply as success.
  EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-v", 32770, s));
  ASSERT_EQ(::waitpid(impostor, &status, 0), impostor);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the message reached the other user's socket";
}

}  // namespace

#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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
    EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-a", 32770, s));
    auto window = platform::InstanceWindow::create("OrbiskVantrel-a", {32770}, s);
    struct stat st {};
    ASSERT_EQ(::stat(s.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    LoopRun run;
    run.loop.set_window(window.get());
    core::threads::NamedThread loop("loop", [&] {
      run.loop.run([&](const platform::WindowMessage& m) {
        run.seen.push_back(m.message);
        if (m.message == 32770) run.arrived.set();
        if (m.message == 1) run.loop.post_quit(7);
      });
    });
    EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-a", 16, s));
    EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-b", 32770, s));
    EXPECT_TRUE(platform::post_to_window("OrbiskVantrel-a", 32770, s));
    ASSERT_TRUE(run.arrived.wait(std::chrono::seconds(60)));
    EXPECT_TRUE(run.loop.post({1, 0, 0}));
    ASSERT_TRUE(loop.join(std::chrono::seconds(60)));
    EXPECT_EQ(run.seen, (std::vector<std::uint32_t>{32770, 1}));
    EXPECT_FALSE(run.loop.post({2, 0, 0}));  // the loop has ended
    window.reset();
    EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-a", 32770, s));
    for (const auto& e : fs::directory_iterator(s.folder)) EXPECT_NE(e.path().extension(), ".sock");
  }
}

TEST(InstanceWindow, ASocketLeftByADeadInstanceIsReplacedAndAForeignFileIsNot) {
  platform::NamedMutexSettings s;
  s.folder = support::sandbox("stale");
  const fs::path file = s.folder / ("w-" + core::crypto::sha256_hex("OrbiskVantrel-s").substr(0, 24) + ".sock");
  // What a killed instance leaves: a bound socket file nobody listens on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, file.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-s", 32770, s));
  auto window = platform::InstanceWindow::create("OrbiskVantrel-s", {32770}, s);
  window.reset();
  EXPECT_FALSE(fs::exists(file));
  std::ofstream(file) << "not ours to remove";
  EXPECT_THROW(platform::InstanceWindow::create("OrbiskVantrel-s", {32770}, s), core::FileError);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace

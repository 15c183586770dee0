/*
 * Exercises the one-app-per-profile rule from two sides. ShellProcess runs the shell_probe helper
 * as separate processes and checks their output lines, stderr, exit codes, shutdown receipts, the
 * profile's named-mutex lock and socket files. The later tests drive ProfileInstance and
 * run_customer in-process. A first run prints service, and a later run against the same profile,
 * under any spelling, exits and makes the first run print an open line instead.
 */
#include "pricewright/customer_tray/instance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "platform/named_mutex.hpp"
#include "support/icon.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The shell probe helper with its standard streams on pipes.
support::Process shell(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(PW_HELPER_DIR) + "/shell_probe"};
  argv.insert(argv.end(), args.begin(), args.end());
  return support::Process::start(argv, support::PIPE_IN | support::PIPE_OUT | support::PIPE_ERR);
}

// What the program says once its dashboard at `open_line`'s URL listens.
std::string ready_text(const std::string& open_line) {
  return "Orbisk Vantrel: dashboard at " + open_line.substr(std::string("open ").size()) + " (Ctrl+C quits)\n";
}

std::vector<std::string> receipt_phases(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root / "shutdown-receipts")) return out;
  for (const auto& e : fs::directory_iterator(root / "shutdown-receipts")) {
    const std::string name = e.path().stem().string();
    // Keeps what follows the second dash, so a phase containing a dash stays whole: stem
    // "a-7-forced-incomplete" gives "forced-incomplete". Sorting makes the result independent of
    // directory order.
    out.push_back(name.substr(name.find('-', name.find('-') + 1) + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ShellProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    base = support::sandbox("shell");
    root = base / "Profile";
    fs::create_directories(root);
    static_dir = base / "static";
    fs::create_directories(static_dir);
    support::write_tiny_icon(static_dir / "Orbisk.ico");
    objects = base / "objects";
  }

  // True only when this process can take the same named mutex the program uses for the profile,
  // meaning no running instance still owns it.
  bool lock_is_free() {
    platform::NamedMutexSettings s;
    s.folder = objects;
    return platform::try_lock_named_mutex("Local\\OrbiskVantrel-" + customer_tray::profile_identity(root), s).owns();
  }
  // A .sock file left in objects means a socket outlived the program's exit.
  bool socket_left() {
    for (const auto& e : fs::directory_iterator(objects)) {
      if (e.path().extension() == ".sock") return true;
    }
    return false;
  }

  std::vector<std::string> run_args(const fs::path& r) {
    return {"run", r.string(), static_dir.string(), objects.string()};
  }

  fs::path base, root, static_dir, objects;
};

TEST_F(ShellProcess, ASecondStartOpensTheFirstOnesDashboardAndExitsZero) {
  // With the browser off, the first run prints open lines only when a second start asks it to.
  support::ScopedEnv no_browser("ORBISK_VANTREL_NO_BROWSER", "1");
  support::Process first = shell(run_args(root));
  ASSERT_EQ(first.line(), "service");
  fs::create_symlink(root, base / "link");
  std::string opened;
  // A symlink, another letter case and a .. detour through a folder that does not exist must all
  // reach the same running instance.
  for (const fs::path& spelling : {root, base / "link", base / "PROFILE", base / "x" / ".." / "profile"}) {
    support::Process second = shell(run_args(spelling));
    EXPECT_EQ(second.wait(), 0) << spelling;
    EXPECT_EQ(second.error_text(), "") << spelling;
    opened = first.line();
    EXPECT_THAT(opened, ::testing::MatchesRegex("open http://127\\.0\\.0\\.1:[0-9]+/")) << spelling;
  }
  // No receipts exist while the first process is still running.
  EXPECT_EQ(receipt_phases(root), std::vector<std::string>{});
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(first.error_text(), ready_text(opened));
  EXPECT_EQ(receipt_phases(root), (std::vector<std::string>{"begin", "complete"}));
  EXPECT_TRUE(lock_is_free());
  EXPECT_FALSE(socket_left());
}

TEST_F(ShellProcess, QuitSignalsEndTheProgramCleanly) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // SetUp is re-run for each signal to rebuild the profile, static and objects paths.
    SetUp();
    support::ScopedEnv browser("ORBISK_VANTREL_NO_BROWSER", "0");
    support::Process first = shell(run_args(root));
    ASSERT_EQ(first.line(), "service");
    // With the browser allowed, the first run itself reports the open line once its dashboard
    // listens.
    const std::string opened = first.line();
    EXPECT_THAT(opened, ::testing::MatchesRegex("open http://127\\.0\\.0\\.1:[0-9]+/"));
    first.signal(sig);
    EXPECT_EQ(first.wait(), 0) << sig;
    EXPECT_EQ(first.error_text(), ready_text(opened));
    EXPECT_EQ(receipt_phases(root), (std::vector<std::string>{"begin", "complete"})) << sig;
    EXPECT_TRUE(lock_is_free());
    EXPECT_FALSE(socket_left());
  }
}

TEST_F(ShellProcess, AHeldLockWithoutAWindowIsNotResponding) {
  // The hold helper takes the profile lock without making a window, so the second start finds the
  // lock but nothing to signal.
  support::Process holder = shell({"hold", root.string(), objects.string()});
  ASSERT_EQ(holder.line(), "held");
  support::Process second = shell(run_args(root));
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.error_text(),
            "Orbisk Vantrel: This profile is already open, but its tray is not responding. No second app was "
            "started.\n");
  // A refused second start writes no receipts.
  EXPECT_EQ(receipt_phases(root), std::vector<std::string>{});
  // Closing its stdin lets the holder let go of the lock and exit 0.
  holder.close_in();
  EXPECT_EQ(holder.wait(), 0);
}

TEST_F(ShellProcess, AMissingIconEndsWithItsSentenceAndAQuit) {
  fs::remove(static_dir / "Orbisk.ico");
  support::Process first = shell(run_args(root));
  EXPECT_EQ(first.wait(), 1);
  EXPECT_EQ(first.error_text(), "Orbisk Vantrel: The Vantrel tray icon asset is unavailable.\n");
  // Even a start that fails on the icon writes both receipts, releases the lock and removes its
  // socket.
  EXPECT_EQ(receipt_phases(root), (std::vector<std::string>{"begin", "complete"}));
  EXPECT_TRUE(lock_is_free());
  EXPECT_FALSE(socket_left());
}

TEST(ProfileInstance, OneProfileWhateverItsSpelling) {
  const fs::path base = support::sandbox("instance");
  fs::create_directories(base / "Root");
  fs::create_symlink(base / "Root", base / "alias");
  platform::NamedMutexSettings s;
  s.folder = base / "objects";
  customer_tray::ProfileInstance first(base / "Root", s);
  EXPECT_FALSE(first.already_running());
  EXPECT_EQ(first.class_name(), "OrbiskVantrel-" + customer_tray::profile_identity(base / "Root"));
  EXPECT_THAT(first.class_name(), ::testing::MatchesRegex("OrbiskVantrel-[0-9a-f]{64}"));
  customer_tray::ProfileInstance second(base / "alias", s);
  EXPECT_TRUE(second.already_running());
  EXPECT_EQ(second.class_name(), first.class_name());
  // already_running is true but there is no window to signal, so signal_open returns false after
  // waiting 0.3.
  EXPECT_FALSE(second.signal_open(0.3));  // no window
  first.close();
  // A second close is accepted.
  first.close();
  customer_tray::ProfileInstance third(base / "ROOT", s);
  // After close the lock is free again, so an instance under yet another spelling is the first
  // one.
  EXPECT_FALSE(third.already_running());
  std::ofstream(base / "file") << "x";
  // A regular file where the mutex folder should be makes the constructor throw the TrayError
  // below.
  s.folder = base / "file";
  try {
    customer_tray::ProfileInstance broken(base / "Root", s);
    ADD_FAILURE();
  } catch (const customer_tray::TrayError& e) {
    EXPECT_STREQ(e.what(), "The customer profile instance could not be opened.");
  }
}

TEST(RunCustomer, OtherStartFailuresGetTheGeneralSentence) {
  const fs::path base = support::sandbox("run");
  std::vector<std::string> shown;
  customer_tray::RunOptions o;
  o.show_error = [&](const std::string& m) { shown.push_back(m); };
  // A non-TrayError failure while creating the instance is shown as the general COULD_NOT_START
  // sentence, once, with exit code 1.
  o.instance_factory = [&](const fs::path&) -> std::unique_ptr<customer_tray::ProfileInstance> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(customer_tray::run_customer(base, o), 1);
  EXPECT_EQ(shown, std::vector<std::string>{customer_tray::COULD_NOT_START});
}

}  // namespace

/*
 * Tests the named mutex, which maps a name to a lock file named by its digest inside a private
 * folder. try_lock_named_mutex and lock_named_mutex both return a NamedMutexLock, and its owns()
 * tells whether the lock was taken. The tests check exclusion between handles, threads and
 * processes, with processes run through the named_mutex_worker helper. They also cover release on
 * scope exit, on moving and on holder death, a timed wait measured against an injected
 * ManualClock, and fairness to a waiter. Folders and lock files that are not private must be
 * refused, and the default folder must be derived from the user's password-database home.
 */
#include "platform/named_mutex.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/appdata.hpp"
#include "platform/testing.hpp"
#include "support/clock.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every test shares this one name; a test that needs an independent lock appends a suffix to it.
const std::string kName = "Global\\OrbiskVantrelMRR.0123456789abcdef";

// Only the lock folder is set; every other field keeps its NamedMutexSettings default.
platform::NamedMutexSettings in_folder(const fs::path& folder) {
  platform::NamedMutexSettings s;
  s.folder = folder;
  return s;
}

// Checks for the file every 5 ms and returns false once the timeout has passed; the tests use it
// to wait for the marker path they hand to a worker.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The helper program started as a separate process, given a mode (loop, hold or retake) followed
// by its folder, name and file arguments.
const std::string kWorker = std::string(PW_HELPER_DIR) + "/named_mutex_worker";

TEST(NamedMutex, ExcludesWithinOneProcessAndReleasesOnScopeExit) {
  const auto folder = support::sandbox("mutex") / "locks";
  const auto s = in_folder(folder);
  {
    // The lock stays held until `first`, or the handle it is moved into, is destroyed at the end
    // of this block.
    auto first = platform::try_lock_named_mutex(kName, s);
    ASSERT_TRUE(first.owns());
    EXPECT_FALSE(platform::try_lock_named_mutex(kName, s).owns());
    // Another name is independent.
    EXPECT_TRUE(platform::try_lock_named_mutex(kName + "x", s).owns());
    // A second thread is excluded too (separate open file descriptions).
    bool other_thread_got_it = true;
    std::thread([&] { other_thread_got_it = platform::try_lock_named_mutex(kName, s).owns(); }).join();
    EXPECT_FALSE(other_thread_got_it);

    // Moving transfers ownership without releasing the lock: the moved-from handle stops owning,
    // and the name stays locked.
    platform::NamedMutexLock moved = std::move(first);
    EXPECT_FALSE(first.owns());
    EXPECT_TRUE(moved.owns());
    EXPECT_FALSE(platform::try_lock_named_mutex(kName, s).owns());
  }
  // Every handle from the block has been destroyed, so the lock is free again.
  EXPECT_TRUE(platform::try_lock_named_mutex(kName, s).owns());
  // The folder was created private; the lock file stays behind.
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(platform::named_mutex_file(kName, folder)));
}

TEST(NamedMutex, LockFileNameIsDigestNeverAPathFromTheName) {
  const fs::path folder = "/some/folder";
  const auto file = platform::named_mutex_file("../../etc/passwd", folder);
  EXPECT_EQ(file.parent_path(), folder);
  const std::string base = file.filename().string();
  // The file name is 64 hex digits of the digest plus the five-character ".lock" suffix, so a name
  // containing path parts still lands directly inside the folder.
  ASSERT_EQ(base.size(), 64u + 5u);
  EXPECT_EQ(base.substr(64), ".lock");
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), 64u);
  // sha256("abc")
  EXPECT_EQ(platform::named_mutex_file("abc", folder).filename().string(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.lock");
}

TEST(NamedMutex, TimedWaitGivesUpAtTheInjectedDeadline) {
  const auto folder = support::sandbox("mutex");
  auto holder = platform::try_lock_named_mutex(kName, in_folder(folder));
  ASSERT_TRUE(holder.owns());

  // With the ManualClock in place of real time, the test can inspect every sleep the wait asked
  // for without actually waiting two minutes.
  const auto clock = std::make_shared<support::ManualClock>();
  // Every sleep asked since `from`, in whole milliseconds.
  auto sleeps_since = [&clock](std::size_t from) {
    std::vector<std::chrono::milliseconds> out;
    const auto waits = clock->waits();
    // waits() reports seconds as floating values; rounding each one to whole milliseconds makes
    // the sum below compare exactly.
    for (std::size_t i = from; i < waits.size(); ++i) out.emplace_back(std::llround(waits[i] * 1000.0));
    return out;
  };
  platform::NamedMutexSettings s = in_folder(folder);
  s.clock = clock;
  s.poll_interval = 30ms;
  // With a 30 ms poll and a 120000 ms time-out, the wait must make sleeps of at most 30 ms that
  // add up to exactly the time-out (for example 4000 sleeps of 30 ms) and then report failure.
  auto waited = platform::lock_named_mutex(kName, 120000ms, s);
  EXPECT_FALSE(waited.owns());
  std::chrono::milliseconds total{0};
  for (auto d : sleeps_since(0)) {
    EXPECT_LE(d, 30ms);
    total += d;
  }
  EXPECT_EQ(total, 120000ms);  // waited exactly to the deadline, never past it

  // Once free, the wait succeeds without sleeping.
  holder.release();
  // The number of sleeps so far is recorded, so only the sleeps of the next call are checked.
  const std::size_t before = clock->waits().size();
  EXPECT_TRUE(platform::lock_named_mutex(kName, 120000ms, s).owns());
  EXPECT_TRUE(sleeps_since(before).empty());
}

TEST(NamedMutex, WaiterGetsTheMutexWhenTheHolderReleases) {
  const auto folder = support::sandbox("mutex");
  auto holder = platform::try_lock_named_mutex(kName, in_folder(folder));
  ASSERT_TRUE(holder.owns());
  // The holder releases from another thread after 50 ms; the waiter, which has 10 s, must wake on
  // that release instead of timing out.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    holder.release();
  });
  auto waited = platform::lock_named_mutex(kName, 10s, in_folder(folder));
  releaser.join();
  EXPECT_TRUE(waited.owns());
}

TEST(NamedMutex, TwoProcessesNeverOverlap) {
  const auto folder = support::sandbox("mutex");
  const auto log = folder / "log.txt";
  // Each worker takes and releases the lock this many times and logs "B pid" on entry and "E pid"
  // on exit, so two workers must leave 80 pairs from two pids.
  const std::string rounds = "40";
  support::Process a =
      support::Process::start({kWorker, "loop", (folder / "locks").string(), kName, log.string(), rounds});
  support::Process b =
      support::Process::start({kWorker, "loop", (folder / "locks").string(), kName, log.string(), rounds});
  // The ".go" file is created only after both workers have been started, as their shared start
  // signal.
  std::ofstream(log.string() + ".go") << "";
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);

  std::ifstream in(log);
  std::string kind, pid, open_pid;
  int pairs = 0;
  std::set<std::string> pids;
  // A B while another pid still holds an open entry is an overlap; every E must close the B of the
  // same pid.
  while (in >> kind >> pid) {
    if (kind == "B") {
      ASSERT_TRUE(open_pid.empty()) << "process " << pid << " entered while " << open_pid << " held it";
      open_pid = pid;
    } else {
      ASSERT_EQ(kind, "E");
      ASSERT_EQ(pid, open_pid);
      open_pid.clear();
      ++pairs;
      pids.insert(pid);
    }
  }
  EXPECT_EQ(pairs, 80);
  EXPECT_EQ(pids.size(), 2u);
}

TEST(NamedMutex, HolderDeathReleasesAndLiveHolderTimesOthersOut) {
  const auto folder = support::sandbox("mutex");
  const auto marker = folder / "held";
  const auto locks = folder / "locks";
  support::Process child = support::Process::start({kWorker, "hold", locks.string(), kName, marker.string()});
  // Once the marker exists, the child holds the lock, so the checks below see the name taken.
  ASSERT_TRUE(wait_for_file(marker, 10s));

  EXPECT_FALSE(platform::try_lock_named_mutex(kName, in_folder(locks)).owns());
  EXPECT_FALSE(platform::lock_named_mutex(kName, 50ms, in_folder(locks)).owns());
  // Another key is not held up.
  EXPECT_TRUE(platform::try_lock_named_mutex(kName + "other", in_folder(locks)).owns());

  // SIGKILL gives the child no chance to release the lock; it must be freed by the process ending,
  // so the 5 s wait below succeeds.
  child.signal(SIGKILL);
  child.wait();
  EXPECT_TRUE(platform::lock_named_mutex(kName, 5s, in_folder(locks)).owns());
}

TEST(NamedMutex, WaiterIsServedWhileAnotherProcessRetakesInATightLoop) {
  // The child releases and at once waits again, round after round. A waiter
  // that is already in line must still get its turn well within its time-out
  // (a plain polled try-lock would mostly lose the race to the re-taker).
  const auto folder = support::sandbox("mutex");
  const auto marker = folder / "held";
  const auto locks = folder / "locks";
  support::Process child = support::Process::start({kWorker, "retake", locks.string(), kName, marker.string()});
  ASSERT_TRUE(wait_for_file(marker, 10s));
  // Each round must win the lock within 5 s and then holds it for 30 ms, which gives the child
  // time to queue again before the next round.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto lock = platform::lock_named_mutex(kName, 5s, in_folder(locks));
    ASSERT_TRUE(lock.owns());
    std::this_thread::sleep_for(30ms);
  }
  // The child is still re-taking (it never timed out).
  EXPECT_TRUE(child.running());
}

TEST(NamedMutex, RefusesFoldersAndFilesThatAreNotPrivate) {
  const auto base = support::sandbox("mutex");

  const auto loose = base / "loose";
  fs::create_directory(loose);
  // 0755 lets other users read and enter the folder, so the folder is refused.
  chmod(loose.c_str(), 0755);
  EXPECT_THROW(platform::try_lock_named_mutex(kName, in_folder(loose)), platform::NamedMutexError);

  const auto real = base / "real";
  fs::create_directory(real);
  chmod(real.c_str(), 0700);
  const auto link = base / "link";
  // The link is refused even though its target is a private folder that would pass on its own.
  fs::create_directory_symlink(real, link);
  EXPECT_THROW(platform::try_lock_named_mutex(kName, in_folder(link)), platform::NamedMutexError);

  const auto file = base / "file";
  std::ofstream(file) << "x";
  // A regular file stands where the folder should be.
  EXPECT_THROW(platform::try_lock_named_mutex(kName, in_folder(file)), platform::NamedMutexError);

  EXPECT_THROW(platform::try_lock_named_mutex(kName, in_folder("relative/locks")), platform::NamedMutexError);

  // A symlink planted where the lock file goes is not followed.
  const auto target = base / "target";
  std::ofstream(target) << "";
  fs::create_symlink(target, platform::named_mutex_file(kName, real));
  EXPECT_THROW(platform::try_lock_named_mutex(kName, in_folder(real)), platform::NamedMutexError);

  // Giving a folder to another owner needs root, so the foreign-owner case runs only as root.
  if (geteuid() == 0) {
    const auto foreign = base / "foreign";
    fs::create_directory(foreign);
    chmod(foreign.c_str(), 0700);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_THROW(platform::try_lock_named_mutex(kName, in_folder(foreign)), platform::NamedMutexError);
  }
}

using support::ScopedEnv;

// Named objects are per user, not per environment: the folder comes from
// the password database's home of the user, whatever XDG_RUNTIME_DIR, HOME
// or XDG_DATA_HOME say, so every process of the user meets at the same locks.
TEST(NamedMutex, DefaultFolderIsDerivedFromTheUserAlone) {
  const fs::path scratch = support::sandbox("user-folder");
  // The real password home is saved so it can be restored at the end and later tests see it
  // unchanged.
  const fs::path before = platform::password_home();
  platform::testing::set_password_home(scratch / "home");
  const fs::path expected = scratch / "home" / ".local" / "share" / "Orbisk" / "Named";
  const fs::path runtime = scratch / "runtime";
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  // The same value goes into all three variables at once: a private absolute folder, a relative
  // path, an empty string and unset (nullptr). None of these may change the default folder.
  for (const char* value : {runtime.c_str(), "relative/run", "", static_cast<const char*>(nullptr)}) {
    ScopedEnv run("XDG_RUNTIME_DIR", value), data("XDG_DATA_HOME", value), home("HOME", value);
    EXPECT_EQ(platform::default_named_mutex_folder(), expected) << (value ? value : "(unset)");
  }
  // With no settings, the lock file goes into the default folder, and any missing folders on the
  // way are created.
  EXPECT_TRUE(platform::try_lock_named_mutex(kName).owns());
  EXPECT_TRUE(fs::exists(platform::named_mutex_file(kName, expected)));
  // Missing folders on the way are made private.
  for (const fs::path& folder : {scratch / "home", scratch / "home" / ".local", expected}) {
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  platform::testing::set_password_home(before);
}

}  // namespace

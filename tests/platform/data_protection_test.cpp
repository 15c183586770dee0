/*
 * Tests the user data protection that seals bytes with a master key kept in a folder: round trips,
 * fresh blobs for equal input, how the key file is created, refusal of other users' blobs, damaged
 * blobs and mismatched entropy, key stores that are not private or not regular files, concurrent
 * first use, and the default folder taken from the password database's home. Each fixture test
 * gets its own sandbox folder and removes it afterwards. The last test runs the
 * user_folders_worker helper under two environments and checks that both pick the same folders and
 * can open each other's blobs.
 */
#include "platform/data_protection.hpp"
#include "platform/appdata.hpp"
#include "platform/testing.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using platform::ProtectOutcome;
using platform::UserDataProtection;

namespace {

// A sandbox folder named for this suite; the fixture removes it after every test.
fs::path make_scratch() { return support::sandbox("data_protection"); }

// Returns only the permission bits, because 07777 masks out the file type. lstat reports a
// symlink's own mode instead of its target's, and a missing path gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override { scratch_ = make_scratch(); }
  // The error_code overload lets a failed cleanup pass without throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  fs::path scratch_;
};

TEST_F(DataProtectionTest, RoundTripsAnyBytesWhateverTheDescription) {
  const UserDataProtection dp(scratch_ / "user" / "Protect");
  // The explicit length 11 keeps the leading NUL and the bytes after it; without it the string
  // would end at the first NUL and be empty.
  const std::string binary("\0\x01\xff\x80 plain\n", 11);
  // The inputs are empty, one byte, embedded NUL and high bytes, and 100000 bytes. Crossed with
  // four descriptions, including an empty one and a UTF-8 one, that gives 16 pairs. unprotect
  // takes no description, so each pair must open without it.
  const std::vector<std::string> inputs{"", "x", binary, std::string(100000, 'q')};
  const std::vector<std::string> descriptions{"", "Orbisk MRR credentials", "Vantrel identity", "\xc3\xa9t\xc3\xa9"};
  for (const auto& data : inputs) {
    for (const auto& description : descriptions) {
      const ProtectOutcome sealed = dp.protect(data, description, {});
      ASSERT_TRUE(sealed.ok) << sealed.last_error;
      const ProtectOutcome opened = dp.unprotect(sealed.data, {});
      ASSERT_TRUE(opened.ok) << opened.last_error;
      EXPECT_EQ(opened.data, data);
    }
  }
  // A fresh nonce each time: equal input never gives equal blobs.
  EXPECT_NE(dp.protect("same", "d", {}).data, dp.protect("same", "d", {}).data);
  // The plaintext does not appear in the blob.
  EXPECT_EQ(dp.protect("visible-plaintext-marker", "d", {}).data.find("visible-plaintext-marker"), std::string::npos);
}

TEST_F(DataProtectionTest, KeyIsCreatedPrivateAndReused) {
  // None of the nested folders exist yet; the first protect has to create them.
  const fs::path folder = scratch_ / "deep" / "er" / "Protect";
  const ProtectOutcome sealed = UserDataProtection(folder).protect("data", "d", {});
  ASSERT_TRUE(sealed.ok);
  // The folder must be 0700 and the key a regular 0600 file of 32 bytes; symlink_status keeps a
  // link from passing as the key.
  EXPECT_EQ(mode_of(folder), 0700u);
  const fs::path key = folder / "master.key";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(key)));
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 32u);
  // Nothing but the key in the folder (no temporary left).
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // Another object over the same folder is the same user.
  const ProtectOutcome opened = UserDataProtection(folder).unprotect(sealed.data, {});
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.data, "data");
}

TEST_F(DataProtectionTest, AnotherUsersBlobFailsLikeTheWindowsCall) {
  const UserDataProtection alice(scratch_ / "alice");
  const UserDataProtection bob(scratch_ / "bob");
  const UserDataProtection carol(scratch_ / "carol");  // never protected anything
  const ProtectOutcome sealed = alice.protect("alice's data", "d", {});
  ASSERT_TRUE(sealed.ok);
  ASSERT_TRUE(bob.protect("bob's", "d", {}).ok);

  // Two cases are covered: a folder holding a different key, and a folder that never had one. Both
  // fail with NTE_BAD_KEY_STATE and hand back no data.
  for (const UserDataProtection* other : {&bob, &carol}) {
    const ProtectOutcome opened = other->unprotect(sealed.data, {});
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.last_error, platform::NTE_BAD_KEY_STATE);
    EXPECT_TRUE(opened.data.empty());
  }
  // Opening never creates a key.
  EXPECT_FALSE(fs::exists(scratch_ / "carol"));
}

TEST_F(DataProtectionTest, EveryTruncationAndEveryFlippedByteFails) {
  const UserDataProtection dp(scratch_ / "k");
  const ProtectOutcome sealed = dp.protect("payload of some length", "label", {});
  ASSERT_TRUE(sealed.ok);
  const std::string& blob = sealed.data;
  // Every prefix from 0 up to one byte short of the full blob must fail with a nonzero error code.
  for (std::size_t n = 0; n < blob.size(); ++n) {
    const ProtectOutcome opened = dp.unprotect(blob.substr(0, n), {});
    EXPECT_FALSE(opened.ok) << "truncated to " << n;
    EXPECT_NE(opened.last_error, 0u);
  }
  for (std::size_t i = 0; i < blob.size(); ++i) {
    // Flipping the lowest and the highest bit of every byte in turn checks that no position goes
    // unchecked, and that a failure never leaks partial output.
    for (const unsigned char mask : {0x01, 0x80}) {
      std::string damaged = blob;
      damaged[i] = static_cast<char>(damaged[i] ^ mask);
      const ProtectOutcome opened = dp.unprotect(damaged, {});
      EXPECT_FALSE(opened.ok) << "byte " << i;
      EXPECT_TRUE(opened.data.empty());
    }
  }
  EXPECT_FALSE(dp.unprotect(blob + "x", {}).ok);
  // Text that is not a blob at all reports ERROR_INVALID_DATA, not the key error that another
  // user's blob gets.
  EXPECT_EQ(dp.unprotect("{\"schema\":1}", {}).last_error, platform::ERROR_INVALID_DATA);
}

TEST_F(DataProtectionTest, EntropyMustMatch) {
  const UserDataProtection dp(scratch_ / "k");
  // Entropy is bound into the blob. Wrong entropy fails, missing entropy fails, and entropy
  // supplied for a blob sealed without any also fails.
  const ProtectOutcome sealed = dp.protect("data", "d", "entropy-1");
  ASSERT_TRUE(sealed.ok);
  EXPECT_FALSE(dp.unprotect(sealed.data, "entropy-2").ok);
  EXPECT_FALSE(dp.unprotect(sealed.data, {}).ok);
  EXPECT_TRUE(dp.unprotect(sealed.data, "entropy-1").ok);
  EXPECT_FALSE(dp.unprotect(dp.protect("data", "d", {}).data, "entropy-1").ok);
}

TEST_F(DataProtectionTest, RefusesAKeyStoreThatIsNotPrivate) {
  const fs::path folder = scratch_ / "k";
  const UserDataProtection dp(folder);
  const ProtectOutcome sealed = dp.protect("data", "d", {});
  ASSERT_TRUE(sealed.ok);
  const fs::path key = folder / "master.key";

  // A key others may read is no longer the user's secret.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  // With the key at 0644 both directions report ERROR_ACCESS_DENIED, and protect does not repair
  // the mode on its own.
  EXPECT_EQ(dp.unprotect(sealed.data, {}).last_error, platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(dp.protect("x", "d", {}).last_error, platform::ERROR_ACCESS_DENIED);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

  // A key of the wrong size.
  const std::string saved_key = [&] {
    std::ifstream in(key, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // 31 bytes instead of 32 makes opening report ERROR_INVALID_DATA.
  write_bytes(key, saved_key.substr(0, 31));
  EXPECT_EQ(dp.unprotect(sealed.data, {}).last_error, platform::ERROR_INVALID_DATA);

  // A symlink in place of the key is never followed.
  fs::remove(key);
  write_bytes(scratch_ / "elsewhere.key", saved_key);
  ::chmod((scratch_ / "elsewhere.key").c_str(), 0600);
  fs::create_symlink(scratch_ / "elsewhere.key", key);
  EXPECT_FALSE(dp.unprotect(sealed.data, {}).ok);

  // A symlinked key folder is refused too.
  fs::create_symlink(folder, scratch_ / "linked");
  // The link points at a folder holding a valid key, yet protecting through it fails.
  EXPECT_FALSE(UserDataProtection(scratch_ / "linked").protect("x", "d", {}).ok);

  // A folder of ours with loose bits is tightened before the key goes in.
  const fs::path loose = scratch_ / "loose";
  fs::create_directories(loose);
  // A folder that already exists with 0777 is accepted, and its mode is brought down to 0700.
  ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
  ASSERT_TRUE(UserDataProtection(loose).protect("x", "d", {}).ok);
  EXPECT_EQ(mode_of(loose), 0700u);
}

// Something other than a regular file at the key's name (a FIFO planted while
// the folder was loose) is refused at once: opening it must not wait for a
// writer that never comes.
TEST_F(DataProtectionTest, AFifoInPlaceOfTheKeyIsRefusedWithoutWaiting) {
  const fs::path folder = scratch_ / "k";
  const UserDataProtection dp(folder);
  const ProtectOutcome sealed = dp.protect("data", "d", {});
  ASSERT_TRUE(sealed.ok);
  const fs::path key = folder / "master.key";
  fs::remove(key);
  // Opening a FIFO for reading blocks until some writer opens it, which is what the calls below
  // must avoid.
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);

  // Both calls run on another thread, so a hang shows up as a timeout instead of stalling the
  // whole suite.
  auto calls = std::async(std::launch::async,
                          [&] { return std::make_pair(dp.unprotect(sealed.data, {}), dp.protect("x", "d", {})); });
  if (calls.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release every stuck reader so the test ends, then fail.
    while (calls.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      // A non-blocking write open wakes any reader stuck on the FIFO. It repeats until the future
      // is ready, because the second call could block after the first is released.
      const int w = ::open(key.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    FAIL() << "opening the key waited on a FIFO";
  }
  const auto [opened, made] = calls.get();
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.last_error, platform::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(made.ok);
  EXPECT_EQ(made.last_error, platform::ERROR_ACCESS_DENIED);
}

TEST_F(DataProtectionTest, ConcurrentFirstUsesAgreeOnOneKey) {
  const fs::path folder = scratch_ / "race";
  // Eight threads each build their own object on a folder that does not exist yet. Every blob
  // opening with the key that remains, plus exactly one file in the folder, shows that a single
  // key won and no temporary file was left.
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    threads.emplace_back([&, i] { blobs[i] = UserDataProtection(folder).protect(std::to_string(i), "d", {}).data; });
  }
  for (auto& t : threads) t.join();
  const UserDataProtection dp(folder);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const ProtectOutcome opened = dp.unprotect(blobs[i], {});
    ASSERT_TRUE(opened.ok) << i;
    EXPECT_EQ(opened.data, std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(DataProtectionTest, UnavailableProtectionRefusesEverything) {
  // Even empty input is refused, in both directions.
  const platform::UnavailableDataProtection dp;
  EXPECT_FALSE(dp.available());
  EXPECT_FALSE(dp.protect("", "d", {}).ok);
  EXPECT_FALSE(dp.unprotect("", {}).ok);
}

// Plays the password database's home folder for one test.
class PasswordHome {
 public:
  // Saves the current played home and puts it back in the destructor, so later tests see it
  // unchanged.
  explicit PasswordHome(const fs::path& home) : before_(platform::password_home()) {
    platform::testing::set_password_home(home);
  }
  ~PasswordHome() { platform::testing::set_password_home(before_); }

 private:
  fs::path before_;
};

TEST_F(DataProtectionTest, DefaultKeyFolderIsDerivedFromTheUserAlone) {
  const PasswordHome home(scratch_ / "home");
  // The expected path comes from the played home and none of the variables set next, all of which
  // point elsewhere in the sandbox.
  const fs::path expected = scratch_ / "home" / ".local" / "share" / "Orbisk" / "Protect";
  const support::ScopedEnv local("LOCALAPPDATA", (scratch_ / "local").string());
  const support::ScopedEnv xdg("XDG_DATA_HOME", (scratch_ / "xdg").string());
  const support::ScopedEnv env_home("HOME", (scratch_ / "env-home").string());
  EXPECT_EQ(platform::default_key_folder(), expected);
  const ProtectOutcome sealed = platform::user_data_protection().protect("data", "d", {});
  EXPECT_TRUE(sealed.ok);
  EXPECT_TRUE(fs::is_regular_file(expected / "master.key"));
  // Intermediate folders created under the home, such as .local, also end up 0700.
  EXPECT_EQ(mode_of(scratch_ / "home" / ".local"), 0700u);
  EXPECT_TRUE(platform::user_data_protection().unprotect(sealed.data, {}).ok);
  // Another environment of the same user opens it with the same key.
  const support::ScopedEnv no_local("LOCALAPPDATA", nullptr), no_xdg("XDG_DATA_HOME", nullptr),
      no_home("HOME", nullptr);
  EXPECT_EQ(platform::default_key_folder(), expected);
  EXPECT_TRUE(platform::user_data_protection().unprotect(sealed.data, {}).ok);
}

// Two processes of one user, one with a desktop session's variables and one
// without, pick the same folders and each opens what the other protected.
TEST_F(DataProtectionTest, TwoProcessesOfOneUserWithDifferentEnvironmentsShareFoldersAndKey) {
  // PW_HELPER_DIR is supplied by the build and names the folder holding the helper programs.
  const std::string worker = std::string(PW_HELPER_DIR) + "/user_folders_worker";
  const support::EnvChanges session{{"XDG_RUNTIME_DIR", (scratch_ / "run").string()},
                                    {"XDG_DATA_HOME", (scratch_ / "data").string()},
                                    {"HOME", (scratch_ / "home").string()}};
  const support::EnvChanges bare{
      {"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}};
  // The session's runtime folder exists with owner-only bits, so the worker could use it if it
  // followed XDG_RUNTIME_DIR; equal output from both runs shows it does not.
  fs::create_directories(scratch_ / "run");
  fs::permissions(scratch_ / "run", fs::perms::owner_all);
  const auto a = support::run_program({worker, "folders"}, session);
  const auto b = support::run_program({worker, "folders"}, bare);
  ASSERT_EQ(a.exit_code, 0);
  ASSERT_EQ(b.exit_code, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.out.find(scratch_.string()), std::string::npos) << a.out;  // no environment variable steered it
  EXPECT_NE(a.out.find(platform::user_data_folder().string()), std::string::npos) << a.out;

  // Each blob is sealed under one environment and opened under the other: the session's blob by
  // the bare run, and the reverse.
  const std::string first = (scratch_ / "first.blob").string(), second = (scratch_ / "second.blob").string();
  ASSERT_EQ(support::run_program({worker, "protect", first, "from the session"}, session).exit_code, 0);
  ASSERT_EQ(support::run_program({worker, "protect", second, "from cron"}, bare).exit_code, 0);
  const auto opened_by_bare = support::run_program({worker, "unprotect", first}, bare);
  const auto opened_by_session = support::run_program({worker, "unprotect", second}, session);
  EXPECT_EQ(opened_by_bare.exit_code, 0);
  EXPECT_EQ(opened_by_bare.out, "from the session\n");
  EXPECT_EQ(opened_by_session.exit_code, 0);
  EXPECT_EQ(opened_by_session.out, "from cron\n");
}

}  // namespace

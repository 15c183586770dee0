#include "platform/data_protection.hpp"
#include "support/scoped_env.hpp"
#include "support/sandbox.hpp"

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

fs::path make_scratch() {
  return support::sandbox("data_protection");
}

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
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  fs::path scratch_;
};

TEST_F(DataProtectionTest, RoundTripsAnyBytesWhateverTheDescription) {
  const UserDataProtection dp(scratch_ / "user" / "Protect");
  const std::string binary("\0\x01\xff\x80 plain\n", 11);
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
  const fs::path folder = scratch_ / "deep" / "er" / "Protect";
  const ProtectOutcome sealed = UserDataProtection(folder).protect("data", "d", {});
  ASSERT_TRUE(sealed.ok);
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
  for (std::size_t n = 0; n < blob.size(); ++n) {
    const ProtectOutcome opened = dp.unprotect(blob.substr(0, n), {});
    EXPECT_FALSE(opened.ok) << "truncated to " << n;
    EXPECT_NE(opened.last_error, 0u);
  }
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (const unsigned char mask : {0x01, 0x80}) {
      std::string damaged = blob;
      damaged[i] = static_cast<char>(damaged[i] ^ mask);
      const ProtectOutcome opened = dp.unprotect(damaged, {});
      EXPECT_FALSE(opened.ok) << "byte " << i;
      EXPECT_TRUE(opened.data.empty());
    }
  }
  EXPECT_FALSE(dp.unprotect(blob + "x", {}).ok);
  EXPECT_EQ(dp.unprotect("{\"schema\":1}", {}).last_error, platform::ERROR_INVALID_DATA);
}

TEST_F(DataProtectionTest, EntropyMustMatch) {
  const UserDataProtection dp(scratch_ / "k");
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
  EXPECT_EQ(dp.unprotect(sealed.data, {}).last_error, platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(dp.protect("x", "d", {}).last_error, platform::ERROR_ACCESS_DENIED);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

  // A key of the wrong size.
  const std::string saved_key = [&] {
    std::ifstream in(key, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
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
  EXPECT_FALSE(UserDataProtection(scratch_ / "linked").protect("x", "d", {}).ok);

  // A folder of ours with loose bits is tightened before the key goes in.
  const fs::path loose = scratch_ / "loose";
  fs::create_directories(loose);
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
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);

  auto calls = std::async(std::launch::async, [&] {
    return std::make_pair(dp.unprotect(sealed.data, {}), dp.protect("x", "d", {}));
  });
  if (calls.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release every stuck reader so the test ends, then fail.
    while (calls.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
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
  const platform::UnavailableDataProtection dp;
  EXPECT_FALSE(dp.available());
  EXPECT_FALSE(dp.protect("", "d", {}).ok);
  EXPECT_FALSE(dp.unprotect("", {}).ok);
}

TEST_F(DataProtectionTest, DefaultKeyFolderLiesUnderLocalAppData) {
  const support::ScopedEnv env("LOCALAPPDATA", scratch_.string());
  EXPECT_EQ(platform::default_key_folder(), scratch_ / "Orbisk" / "Protect");
  const ProtectOutcome sealed = platform::user_data_protection().protect("data", "d", {});
  EXPECT_TRUE(sealed.ok);
  EXPECT_TRUE(fs::is_regular_file(scratch_ / "Orbisk" / "Protect" / "master.key"));
  EXPECT_TRUE(platform::user_data_protection().unprotect(sealed.data, {}).ok);
}

}  // namespace

/*
 * Checks how the per-user folder functions choose a base path from LOCALAPPDATA, XDG_DATA_HOME,
 * HOME and the password database. The first test confirms that password_home reads the real entry
 * once the test override is cleared, then walks a table of variable settings through
 * local_app_data. The second shows that user_data_folder ignores all three variables, while
 * local_app_data_or_user_folder follows LOCALAPPDATA alone. ScopedEnv restores each variable when
 * it leaves scope.
 */
#include "platform/appdata.hpp"
#include "platform/testing.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using support::ScopedEnv;

struct Case {
  // The rows separate nullptr, which unsets the variable, from an empty string, which sets it
  // empty. The table shows that empty and relative values are skipped just like unset ones.
  const char* local;  // nullptr: unset
  const char* xdg;
  const char* home;
  const char* expected;  // "@pw" : the password database's home + /.local/share
};

TEST(LocalAppData, FollowsTheVariablesInOrder) {
  const Case cases[] = {
      {"/win/local", "/xdg/data", "/home/u", "/win/local"},
      {"", "/xdg/data", "/home/u", "/xdg/data"},
      {nullptr, "/xdg/data", "/home/u", "/xdg/data"},
      {nullptr, "relative/data", "/home/u", "/home/u/.local/share"},
      {nullptr, "", "/home/u", "/home/u/.local/share"},
      {"", nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, nullptr, "@pw"},
      {nullptr, nullptr, "", "@pw"},
      {nullptr, nullptr, "not/absolute", "@pw"},
  };
  // Test programs play the password database's home (support/platform);
  // without that the real entry is read.
  const std::filesystem::path played = platform::password_home();
  // With the override cleared the real entry is read. The played home is restored right after this
  // block, so the table rows run against it.
  platform::testing::set_password_home(std::nullopt);
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(platform::password_home().string(), pw->pw_dir);
  {
    ScopedEnv a("LOCALAPPDATA", nullptr), b("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
    EXPECT_EQ(platform::local_app_data().string(), std::string(pw->pw_dir) + "/.local/share");
  }
  platform::testing::set_password_home(played);
  const std::string pw_share = played.string() + "/.local/share";
  for (const auto& c : cases) {
    ScopedEnv a("LOCALAPPDATA", c.local), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    // For example, with all three variables unset the expected path is the played home followed by
    // "/.local/share".
    const std::string expected = std::string(c.expected) == "@pw" ? pw_share : c.expected;
    EXPECT_EQ(platform::local_app_data().string(), expected)
        << "LOCALAPPDATA=" << (c.local ? c.local : "(unset)") << " XDG_DATA_HOME=" << (c.xdg ? c.xdg : "(unset)")
        << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

// What is per user ignores the environment; the nonce ledger's base follows
// LOCALAPPDATA alone.
TEST(UserDataFolder, IgnoresTheEnvironment) {
  const std::string share = platform::password_home().string() + "/.local/share";
  // The cast lets the braced list deduce const char* for all three values, including the null one.
  for (const char* value : {"/xdg/elsewhere", "", static_cast<const char*>(nullptr)}) {
    ScopedEnv a("LOCALAPPDATA", nullptr), b("XDG_DATA_HOME", value), h("HOME", value);
    EXPECT_EQ(platform::user_data_folder().string(), share);
    EXPECT_EQ(platform::local_app_data_or_user_folder().string(), share);
  }
  ScopedEnv local("LOCALAPPDATA", "/win/local"), xdg("XDG_DATA_HOME", "/xdg/data");
  EXPECT_EQ(platform::user_data_folder().string(), share);
  EXPECT_EQ(platform::local_app_data_or_user_folder().string(), "/win/local");
}

}  // namespace

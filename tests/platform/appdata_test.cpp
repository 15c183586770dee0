#include "platform/appdata.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using support::ScopedEnv;

struct Case {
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
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string pw_share = std::string(pw->pw_dir) + "/.local/share";
  for (const auto& c : cases) {
    ScopedEnv a("LOCALAPPDATA", c.local), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    const std::string expected = std::string(c.expected) == "@pw" ? pw_share : c.expected;
    EXPECT_EQ(platform::local_app_data().string(), expected)
        << "LOCALAPPDATA=" << (c.local ? c.local : "(unset)") << " XDG_DATA_HOME=" << (c.xdg ? c.xdg : "(unset)")
        << " HOME=" << (c.home ? c.home : "(unset)");
  }
}

}  // namespace

// Linked into every test program and helper whose library links platform:
// the password database's home of the user is played by a folder under the
// test folders, so no test writes into the real home of the user running it.
// It is the same folder for every process of one test run (it follows
// $PW_TEST_TMP, which ctest sets and helper processes inherit), just as the
// real one is the same for every process of the user.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/testing.hpp"

namespace {

std::filesystem::path test_user_home() {
  const char* base = std::getenv("PW_TEST_TMP");
  const std::filesystem::path root =
      (base != nullptr && *base != '\0') ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  return root / ("user-home-" + std::to_string(::getuid()));
}

const bool installed = [] {
  platform::testing::set_password_home(test_user_home());
  return true;
}();

}  // namespace

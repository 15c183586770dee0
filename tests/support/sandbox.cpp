/*
 * Makes a fresh, empty test folder under PW_TEST_TMP, or under the system temp folder when that
 * variable is unset or empty. mkdtemp picks the unique name.
 */
#include "support/sandbox.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace support {

std::filesystem::path sandbox(std::string_view prefix) {
  const char* base_env = std::getenv("PW_TEST_TMP");
  const std::filesystem::path base = (base_env != nullptr && *base_env != '\0')
                                         ? std::filesystem::path(base_env)
                                         : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(base);
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp fills in the six X characters in place, so afterwards pattern holds the path of the
  // folder it created.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a test folder");
  return pattern;
}

}  // namespace support

/*
 * Checks that a secret appears nowhere in a text. On a hit it reports only the offset and the text
 * size.
 */
#include "support/secrecy.hpp"

namespace support {

::testing::AssertionResult free_of_secret(std::string_view text, std::string_view secret) {
  // An empty secret fails the check rather than passing it.
  if (secret.empty()) return ::testing::AssertionFailure() << "empty secret given to the check";
  const auto at = text.find(secret);
  if (at == std::string_view::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "a secret shows at offset " << at << " of a " << text.size() << "-byte text";
}

}  // namespace support

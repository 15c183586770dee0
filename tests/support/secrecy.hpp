#pragma once
// The secrecy check: a text a user or a log could see never shows a secret.
#include <gtest/gtest.h>

#include <string_view>

namespace support {

// Success when `secret` (non-empty) appears nowhere in `text`; the failure
// message names where, never the secret itself.
::testing::AssertionResult free_of_secret(std::string_view text, std::string_view secret);

}  // namespace support

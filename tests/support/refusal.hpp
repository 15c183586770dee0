#pragma once
// Refusal matching: run a call, give back the code of the refusal it raised.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.hpp"

namespace support {

// The code() of the `E` that `f` throws, `none` when it returns normally.
// Any other exception escapes, so the test fails loudly on a wrong kind.
template <typename E = core::Refusal, typename F>
std::string refusal_code(F&& f, std::string none = "") {
  try {
    f();
  } catch (const E& e) {
    return e.code();
  }
  return none;
}

// Like refusal_code, for kinds whose message is the code itself: checks
// that what() and code() agree.
template <typename E = core::Refusal, typename F>
std::string bare_refusal_code(F&& f, std::string none = "") {
  try {
    f();
  } catch (const E& e) {
    EXPECT_STREQ(e.what(), e.code().c_str());
    return e.code();
  }
  return none;
}

}  // namespace support

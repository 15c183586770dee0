#pragma once
// Test folders. Everything a test writes goes under $PW_TEST_TMP (set by
// ctest to <build>/test-tmp), or the system temp folder when it is unset;
// never into the home folder of the user running the tests.
#include <filesystem>
#include <string_view>

namespace support {

// A fresh empty folder, unique per call, e.g. sandbox("ledger") ->
// .../test-tmp/ledger-AbC123. Left in place after the test for inspection.
std::filesystem::path sandbox(std::string_view prefix);

}  // namespace support

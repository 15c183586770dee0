/*
 * Tests the protect and unprotect wrapper over a DataProtection backend: round trips under any
 * description, including empty data. An unavailable backend gives one fixed refusal, and a failing
 * backend's error code appears as a signed number. A blob made for user_ must fail to open under
 * other_user_, when cut short, or when the input was never a blob.
 */
#include "pricewright/secrets.hpp"

#include "pricewright/secrets/test_shared.hpp"

namespace {

using namespace secrets_tests;

// ---- the data protection wrapper ---------------------------------------------------

TEST_F(SecretsTest, WrapperRoundTripsAndReportsFailuresAsTheWindowsCallsDo) {
  const std::string data = "some bytes \x01\x02";
  const std::string blob_a = secrets::protect(data, secrets::DEFAULT_DESCRIPTION, *user_);
  const std::string blob_b = secrets::protect(data, "another label", *user_);
  EXPECT_EQ(secrets::unprotect(blob_a, *user_), data);
  EXPECT_EQ(secrets::unprotect(blob_b, *user_), data);
  EXPECT_EQ(secrets::unprotect(secrets::protect("", "d", *user_), *user_), "");

  const platform::UnavailableDataProtection none;
  // Empty and non-empty input are refused alike, so the availability check comes before the data
  // is looked at.
  for (const std::string& input : {std::string(), data}) {
    EXPECT_EQ(refusal([&] { secrets::protect(input, "d", none); }), "Windows DPAPI is required");
    EXPECT_EQ(refusal([&] { secrets::unprotect(input, none); }), "Windows DPAPI is required");
  }
  // Numbers are the last error as a signed 32-bit value.
  const std::vector<std::pair<std::uint32_t, std::string>> codes{
      {13, "13"}, {0x80090005u, "-2146893819"}, {0x7FFFFFFFu, "2147483647"}, {0x80000000u, "-2147483648"}};
  // The code prints as a signed 32-bit value: 0x80090005 is 2148073477, and subtracting 2^32 gives
  // -2146893819. 0x7FFFFFFF stays positive, and 0x80000000 becomes the most negative value.
  for (const auto& [code, number] : codes) {
    const FailingProtection failing(code);
    EXPECT_EQ(refusal([&] { secrets::protect(kSecret, "d", failing); }), "CryptProtectData failed: " + number);
    EXPECT_EQ(refusal([&] { secrets::unprotect(kSecret, failing); }), "CryptUnprotectData failed: " + number);
  }
  // Another user's keys, a blob one byte short and bytes that were never protected each fail with
  // the fixed number checked here.
  EXPECT_EQ(refusal([&] { secrets::unprotect(blob_a, *other_user_); }), "CryptUnprotectData failed: -2146893813");
  EXPECT_EQ(refusal([&] { secrets::unprotect(blob_a.substr(0, blob_a.size() - 1), *user_); }),
            "CryptUnprotectData failed: 13");
  EXPECT_EQ(refusal([&] { secrets::unprotect(std::string("{\"SeCrEt\":1}"), *user_); }),
            "CryptUnprotectData failed: 13");
}

}  // namespace

/*
 * Checks request signing and boolean coercion in the api layer. The signing test pins the exact
 * header set: key, HMAC-SHA1 signature and nonce. It also checks that the dispatch mutex name is a
 * fixed global prefix followed by the SHA-256 hex of the key. The boolean test runs through mixed
 * JSON values.
 */
#include "pricewright/api.hpp"

#include "pricewright/api/test_shared.hpp"

namespace {

using namespace api_tests;

TEST(ApiSigningTest, SignatureIsHmacSha1OfKeyNonceAndEndpoint) {
  // Only the trimmed key, the secret, the nonce text and the endpoint path feed the signature, so
  // the expected headers stay fixed.
  const auto headers = api::signed_headers(secrets::Credentials(kKey, kSecret), "17000000001234", "/rig/mine");
  // Reference value computed independently (Python's hmac module).
  EXPECT_EQ(headers, (core::http::Headers{{"x-api-key", kKey},
                                          {"x-api-sign", "8d776b347f00af6636d0fdf4f78e5ae2d7a0d594"},
                                          {"x-api-nonce", "17000000001234"}}));
  EXPECT_EQ(api::dispatch_mutex_name(kKey), "Global\\OrbiskVantrelMRR." + core::crypto::sha256_hex(kKey));
}

// Booleans count as themselves and numbers are true when nonzero, so -0.5 is true. Text is trimmed
// and matched without case against a set of words, so "1" is true but "1.0" is false. Null, empty
// text, a Decimal and an array are all false.
TEST(ApiSigningTest, BooleanValue) {
  struct Case {
    Value v;
    bool expected;
  };
  const std::vector<Case> cases = {
      {Value(true), true},
      {Value(false), false},
      {Value(" Enabled\t"), true},
      {Value("no"), false},
      {Value(2), true},
      {Value(0), false},
      {Value(0.0), false},
      {Value(-0.5), true},
      {Value("1.0"), false},
      {Value(), false},
      {Value("YES"), true},
      {Value("on"), true},
      {Value("1"), true},
      {Value("ye\xc5\xbf"), true},
      {Value(""), false},
      {Value(core::Decimal::parse("1.0")), false},
      {Value(Array{Value(1)}), false},
  };
  for (const auto& c : cases) {
    // The compact JSON of the case marks which input failed.
    SCOPED_TRACE(core::json::write_compact(c.v));
    EXPECT_EQ(api::boolean_value(c.v), c.expected);
  }
}

}  // namespace

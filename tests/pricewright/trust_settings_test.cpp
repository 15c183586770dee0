#include "pricewright/trust_settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto.hpp"

namespace {

using namespace trust_settings;

TEST(TrustSettings, FixedValues) {
  EXPECT_EQ(PRODUCT_ID, "tariff_pilot");
  EXPECT_EQ(APP_VERSION, "0.1.0");
  EXPECT_EQ(PRODUCT_PATH, "/v1/tariff-pilot/");
  EXPECT_EQ(TELEMETRY_PATH, "/v2/vantrel/telemetry");
}

TEST(TrustSettings, OriginsAreHttpsWithoutPathOrTrailingSlash) {
  for (std::string_view origin : {PUBLIC_BASE_URL, EDGE_ORIGIN}) {
    SCOPED_TRACE(std::string(origin));
    ASSERT_EQ(origin.substr(0, 8), "https://");
    EXPECT_EQ(origin.find('/', 8), std::string_view::npos);
  }
  ASSERT_EQ(PROVIDER_BASE_URL.substr(0, 8), "https://");
  EXPECT_EQ(PROVIDER_BASE_URL.find('/', 8), PROVIDER_BASE_URL.size() - 7);
  EXPECT_TRUE(PROVIDER_BASE_URL.ends_with("/api/v2"));
}

TEST(TrustSettings, AllowedPathsAreExactlyTheFourPremiumRoutes) {
  const std::set<std::string, std::less<>> expected = {
      "/v1/tariff-pilot/premium/challenge",
      "/v1/tariff-pilot/premium/recommendation",
      "/v1/tariff-pilot/premium/execution-permit",
      "/v1/tariff-pilot/premium/session",
  };
  EXPECT_EQ(ALLOWED_PATHS, expected);
  for (const std::string& path : ALLOWED_PATHS) {
    const std::string url = std::string(PUBLIC_BASE_URL) + path;
    // Exactly one "/" between host and path.
    EXPECT_EQ(url.find("//", 8), std::string::npos) << url;
  }
}

TEST(TrustSettings, NearMissesAreNotAllowedPaths) {
  for (const char* path : {
           "/v1/tariff-pilot/",
           "premium/challenge",
           "/premium/challenge",
           "/v1/tariff-pilot/premium/challenge/",
           "/v1/tariff-pilot/premium/Challenge",
           "/V1/tariff-pilot/premium/challenge",
           "/v1/tariff-pilot/premium/challenge?x=1",
           "/v1/tariff-pilot/premium/challenge#f",
           "/v1/tariff-pilot//premium/challenge",
           "/v1/tariff-pilot/premium/alerts",
           "",
       }) {
    EXPECT_FALSE(ALLOWED_PATHS.contains(std::string_view(path))) << path;
  }
}

TEST(TrustSettings, KeyringHoldsOneKeyOf32BytesUnderItsId) {
  const Keyring ring = public_keyring();
  ASSERT_EQ(ring.size(), 1u);
  const auto it = ring.find("vantrel-ed25519-v1");
  ASSERT_NE(it, ring.end());
  EXPECT_EQ(it->second.size(), 44u);
  const auto raw = core::crypto::base64_decode(it->second);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);
}

TEST(TrustSettings, KeyringCopiesAreIndependent) {
  Keyring first = public_keyring();
  Keyring second = public_keyring();
  EXPECT_EQ(first, second);
  const Keyring original = first;
  first["vantrel-ed25519-v1"] = "changed";
  first["other"] = "added";
  second.clear();
  EXPECT_EQ(public_keyring(), original);
  EXPECT_NE(first, original);
}

}  // namespace

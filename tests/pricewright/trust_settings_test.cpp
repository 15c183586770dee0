/*
 * Tests for the compiled trust settings: the fixed identifiers and paths, the shape of each
 * origin, the exact set of allowed premium routes, and the public keyring. The last test runs
 * cmake/settings.cmake with cmake in script mode, once per case in its own sandbox folder, passing
 * overrides as -D values. A rejected case must exit nonzero and leave no generated header. An
 * accepted case must write each override into that header as a quoted string.
 */
#include "pricewright/trust_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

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
  // The paths start with "/" and the origin has no trailing slash, so joining them should give
  // exactly one slash.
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
    // The set lookup compares exact strings, so a change of case, a trailing slash, a query, a
    // fragment or a doubled slash each miss.
    EXPECT_FALSE(ALLOWED_PATHS.contains(std::string_view(path))) << path;
  }
}

TEST(TrustSettings, KeyringHoldsOneKeyOf32BytesUnderItsId) {
  const Keyring ring = public_keyring();
  ASSERT_EQ(ring.size(), 1u);
  const auto it = ring.find("vantrel-ed25519-v1");
  ASSERT_NE(it, ring.end());
  // 32 bytes take 11 base64 groups of 4 characters, giving 44 characters with one "=" of padding.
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
  // public_keyring() hands back a fresh map on each call. Editing, inserting into or clearing
  // earlier copies must not change what a later call returns.
  EXPECT_EQ(public_keyring(), original);
  EXPECT_NE(first, original);
}

// The build refuses settings that would make the program talk to a server
// it should not trust: the configure step runs cmake/settings.cmake, so
// running it as a script with -D values shows what a build would accept.
TEST(TrustSettings, ConfigureRefusesUnsafeSettings) {
  const std::string key32 = core::crypto::base64_encode(std::string(32, '\x5a'));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> values;
    bool accepted;
  };
  // The 31-, 32- and 33-byte keys all encode to 44 characters, so length alone cannot reject them
  // and the script has to decode. In "leftover bits", the character before "=" carries 2 unused
  // bits, and "b" sets them, so the encoding is not canonical.
  const std::vector<Case> cases = {
      {"defaults", {}, true},
      {"loopback test origins and key",
       {{"PW_PUBLIC_BASE_URL", "https://127.0.0.1:8443"},
        {"PW_PROVIDER_BASE_URL", "https://127.0.0.1:9443/api/v2"},
        {"PW_TRUST_KEY_B64", key32}},
       true},
      {"plain http origin", {{"PW_PUBLIC_BASE_URL", "http://vantrel.invalid"}}, false},
      {"origin with trailing slash", {{"PW_PUBLIC_BASE_URL", "https://vantrel.invalid/"}}, false},
      {"origin with a path", {{"PW_EDGE_ORIGIN", "https://edge.invalid/v2"}}, false},
      {"origin with user info", {{"PW_PUBLIC_BASE_URL", "https://u@vantrel.invalid"}}, false},
      {"provider without /api/v2", {{"PW_PROVIDER_BASE_URL", "https://market.invalid"}}, false},
      {"provider with trailing slash", {{"PW_PROVIDER_BASE_URL", "https://market.invalid/api/v2/"}}, false},
      {"provider over http", {{"PW_PROVIDER_BASE_URL", "http://market.invalid/api/v2"}}, false},
      {"key of 31 bytes", {{"PW_TRUST_KEY_B64", core::crypto::base64_encode(std::string(31, 'k'))}}, false},
      {"key of 33 bytes", {{"PW_TRUST_KEY_B64", core::crypto::base64_encode(std::string(33, 'k'))}}, false},
      {"key with leftover bits", {{"PW_TRUST_KEY_B64", key32.substr(0, 42) + "b="}}, false},
      {"key not base64", {{"PW_TRUST_KEY_B64", std::string(43, '*') + "="}}, false},
  };
  const std::string script = std::string(PW_SOURCE_DIR) + "/cmake/settings.cmake";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new folder, so a header written by an accepted case cannot satisfy the
    // exists check of a later rejected one.
    const std::filesystem::path dir = support::sandbox("settings");
    std::vector<std::string> command{"cmake"};
    for (const auto& [name, value] : c.values) command.push_back("-D" + name + "=" + value);
    // cmake only applies -D definitions that come before -P, so the script goes last.
    command.insert(command.end(), {"-P", script});
    support::Streams streams;
    streams.out_file = dir / "cmake.log";
    streams.err_file = dir / "cmake.log";
    streams.folder = dir;
    const int status = support::Process::start(command, streams).wait();
    const std::filesystem::path header = dir / "src" / "pricewright" / "trust_settings_config.hpp";
    // Comparing booleans checks both directions: an accepted case must succeed, and a rejected
    // case must fail.
    EXPECT_EQ(status == 0, c.accepted);
    EXPECT_EQ(std::filesystem::exists(header), c.accepted);
    if (c.accepted) {
      std::ostringstream text;
      text << std::ifstream(header).rdbuf();
      for (const auto& [name, value] : c.values) {
        // In the defaults case there are no overrides, so only the header's existence is checked.
        EXPECT_NE(text.str().find("\"" + value + "\""), std::string::npos) << name;
      }
    }
  }
}

}  // namespace

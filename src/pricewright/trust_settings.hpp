#pragma once
// Which servers the program talks to and which server keys it trusts. Every
// value is fixed when the program is built (see cmake/settings.cmake); no
// file, environment variable or caller can change them at run time. Public
// values only: no customer data, no signing secret.
#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace trust_settings {

inline constexpr std::string_view PRODUCT_ID = "tariff_pilot";
inline constexpr std::string_view APP_VERSION = "0.1.0";

// Origins: scheme and host, no path, no trailing "/".
extern const std::string_view PUBLIC_BASE_URL;
// Marketplace API origin followed by /api/v2.
extern const std::string_view PROVIDER_BASE_URL;
extern const std::string_view EDGE_ORIGIN;
// Begins and ends with "/".
extern const std::string_view PRODUCT_PATH;
extern const std::string_view TELEMETRY_PATH;

// The only product-server paths the signed transport sends to: PRODUCT_PATH
// joined with each premium route. Membership is exact text equality.
extern const std::set<std::string, std::less<>> ALLOWED_PATHS;

// The compiled keyring: key id and Ed25519 public key (standard base64, 32
// bytes). More keys would be more pairs under new key ids.
inline constexpr std::string_view TRUST_KEY_ID = "vantrel-ed25519-v1";
extern const std::array<std::pair<std::string_view, std::string_view>, 1> PUBLIC_KEYS;

using Keyring = std::map<std::string, std::string>;

// A fresh copy of the keyring on every call; the caller owns it.
Keyring public_keyring();

}  // namespace trust_settings

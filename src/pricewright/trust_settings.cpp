/*
 * Fixes the server origins, paths and trusted public keys from build-time settings. ALLOWED_PATHS
 * is built once at static initialisation by joining PRODUCT_PATH with each premium route, and
 * public_keyring copies the compiled key pairs into a new map on each call.
 */
#include "pricewright/trust_settings.hpp"

#include "pricewright/trust_settings_config.hpp"

namespace trust_settings {

// Constant-initialised, so they are ready before any other library's static
// initialisers run.
const std::string_view PUBLIC_BASE_URL = PW_SETTING_PUBLIC_BASE_URL;
const std::string_view PROVIDER_BASE_URL = PW_SETTING_PROVIDER_BASE_URL;
const std::string_view EDGE_ORIGIN = PW_SETTING_EDGE_ORIGIN;
const std::string_view PRODUCT_PATH = PW_SETTING_PRODUCT_PATH;
const std::string_view TELEMETRY_PATH = PW_SETTING_TELEMETRY_PATH;

namespace {

constexpr auto kRoutes = std::to_array<std::string_view>({
    "premium/challenge",
    "premium/recommendation",
    "premium/execution-permit",
    "premium/session",
});

// PRODUCT_PATH ends in "/", so each route is appended directly without adding a separator;
// ALLOWED_PATHS is defined after PRODUCT_PATH in this file, so it is initialised from the ready
// value.
std::set<std::string, std::less<>> build_allowed_paths() {
  std::set<std::string, std::less<>> paths;
  for (std::string_view route : kRoutes) {
    std::string path(PRODUCT_PATH);
    path += route;
    paths.insert(std::move(path));
  }
  return paths;
}

}  // namespace

const std::set<std::string, std::less<>> ALLOWED_PATHS = build_allowed_paths();

const std::array<std::pair<std::string_view, std::string_view>, 1> PUBLIC_KEYS = {{
    {TRUST_KEY_ID, PW_SETTING_TRUST_KEY_B64},
}};

Keyring public_keyring() {
  Keyring ring;
  // emplace keeps the first pair when two share a key id, so a duplicate id would not override an
  // earlier key.
  for (const auto& [id, key] : PUBLIC_KEYS) ring.emplace(std::string(id), std::string(key));
  return ring;
}

}  // namespace trust_settings

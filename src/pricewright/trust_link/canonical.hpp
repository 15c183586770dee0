#pragma once
// Canonical JSON and the signature text form of the signed road, and its
// coded error, TrustLinkError.
// Threads: stateless; any call may run from any thread at once.
// Throws: canonical_json core::ValueError (a value with no canonical form);
// unb64url TrustLinkError "signature_encoding_invalid".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "pricewright/trust_settings.hpp"

namespace trust_link {

// The settings this module's users take from here, the very values of
// trust_settings.
using trust_settings::ALLOWED_PATHS;
using trust_settings::APP_VERSION;
using trust_settings::Keyring;
using trust_settings::PRODUCT_ID;
using trust_settings::PUBLIC_BASE_URL;

// The coded error of the signed road (and of the advisor client and the
// telemetry uplink for their own refusals). Its message is its code. Not a
// value error: handlers of bad input let it pass.
class TrustLinkError : public core::CodedError {
 public:
  explicit TrustLinkError(const std::string& code) : core::CodedError(code) {}
  ~TrustLinkError() override;
};

// ---- canonical JSON and the signature text form ------------------------------

// Keys sorted by code point at every depth, "," and ":", ASCII escapes, and
// without the top-level "signature" member (a nested one stays). The argument
// is not changed. core::ValueError when the value is not an object.
std::string canonical_json(const core::json::Value& value);
std::string canonical_json(const core::json::Object& value);

// URL-safe base64 without "=".
std::string b64url(std::string_view data);

// Strict reader of b64url's output: exactly one accepted text per byte string,
// exactly expected_size bytes. TrustLinkError "signature_encoding_invalid" for
// every refusal (not text, empty, foreign character, padding, undecodable
// length, wrong size, non-canonical last character).
std::string unb64url(const core::json::Value& value, std::size_t expected_size);
std::string unb64url(std::string_view value, std::size_t expected_size);
inline std::string unb64url(const std::string& value, std::size_t expected_size) {
  return unb64url(std::string_view(value), expected_size);
}
inline std::string unb64url(const char* value, std::size_t expected_size) {
  return unb64url(std::string_view(value), expected_size);
}

}  // namespace trust_link

#include "pricewright/trust_link/canonical.hpp"

#define PW_TRUST_LINK_INTERNAL

#include <array>
#include <cerrno>
#include <exception>
#include <ostream>
#include <system_error>
#include <utility>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/data_protection.hpp"
#include "pricewright/secrets.hpp"
#include "pricewright/trust_link/internal.hpp"

namespace trust_link {

namespace crypto = core::crypto;
namespace json = core::json;
using internal::fail_with_cause;
using internal::WipeOnExit;

TrustLinkError::~TrustLinkError() = default;

// ---- canonical JSON and the signature text form ------------------------------

std::string canonical_json(const json::Value& value) {
  if (!value.is_object()) throw core::ValueError("canonical_json needs a JSON object");
  return json::write_canonical(value, /*omit_top_signature=*/true);
}

std::string canonical_json(const json::Object& value) { return canonical_json(json::Value(value)); }

std::string b64url(std::string_view data) { return crypto::base64url_encode(data); }

std::string unb64url(std::string_view value, std::size_t expected_size) {
  // base64url_decode_strict makes the accepted text unique: it refuses empty
  // text, any character outside the URL-safe alphabet ("=" included), a length
  // other than the one expected_size bytes encode to, and non-zero leftover
  // bits in the last character.
  std::optional<std::string> decoded = crypto::base64url_decode_strict(value, expected_size);
  if (!decoded) throw TrustLinkError("signature_encoding_invalid");
  return std::move(*decoded);
}

std::string unb64url(const json::Value& value, std::size_t expected_size) {
  if (!value.is_string()) throw TrustLinkError("signature_encoding_invalid");
  return unb64url(std::string_view(value.as_string()), expected_size);
}

}  // namespace trust_link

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
  if (value.empty()) throw TrustLinkError("signature_encoding_invalid");
  for (char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) throw TrustLinkError("signature_encoding_invalid");
  }
  std::optional<std::string> decoded = crypto::base64url_decode_strict(value, expected_size);
  // The re-encoding test is what makes the accepted text unique.
  if (!decoded || decoded->size() != expected_size || b64url(*decoded) != value) {
    throw TrustLinkError("signature_encoding_invalid");
  }
  return std::move(*decoded);
}

std::string unb64url(const json::Value& value, std::size_t expected_size) {
  if (!value.is_string()) throw TrustLinkError("signature_encoding_invalid");
  return unb64url(std::string_view(value.as_string()), expected_size);
}

}  // namespace trust_link

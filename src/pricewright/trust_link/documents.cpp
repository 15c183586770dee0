/*
 * Checks a document from the server against what the caller expects before anything in it is used.
 * Both public overloads pass to verify_document, which checks the "typ" member, then finds the
 * signing key by "signing_key_id" in the keyring, then checks the installation binding, and only
 * then decodes the key and signature and verifies Ed25519 over canonical JSON. Structural refusals
 * report "server_response_invalid"; key, canonical-form and signature refusals report
 * "server_signature_invalid". Each overload returns the very document it was given, so a call can
 * wrap the value where it is used.
 */
#include "pricewright/trust_link/documents.hpp"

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

// ---- server document verification ---------------------------------------------

namespace {

// payload_value, when given, is canonicalised as it stands; otherwise the Object is canonicalised.
// A null payload means the value was not an object.
void verify_document(const json::Value* payload_value, const json::Object* payload, const Keyring& keyring,
                     const DocumentExpectation& expected) {
  if (payload == nullptr) throw TrustLinkError("server_response_invalid");
  const json::Value* typ = payload->find("typ");
  if (typ == nullptr || !typ->is_string() || typ->as_string() != expected.expected_type) {
    throw TrustLinkError("server_response_invalid");
  }
  const std::string* key_text = nullptr;
  if (const json::Value* key_id = payload->find("signing_key_id"); key_id != nullptr && key_id->is_string()) {
    // An entry with empty key text counts as an unknown key, so the document is refused as invalid
    // and never reaches the key decoder.
    if (auto it = keyring.find(key_id->as_string()); it != keyring.end() && !it->second.empty()) {
      key_text = &it->second;
    }
  }
  const json::Value* installation = payload->find("installation_id");
  // An unknown key and a document bound to another installation both give the same code.
  if (key_text == nullptr || installation == nullptr || !installation->is_string() ||
      installation->as_string() != expected.expected_installation_id) {
    throw TrustLinkError("server_response_invalid");
  }
  // Keyring entries are standard base64, unlike the base64url signature member.
  std::optional<std::string> public_key = crypto::base64_decode(*key_text);
  if (!public_key) throw TrustLinkError("server_signature_invalid");
  const json::Value* signature_member = payload->find("signature");
  // A missing signature is sent to the strict decoder as empty text, which it refuses. A missing
  // signature and a malformed one therefore both give "signature_encoding_invalid", and both are
  // reported before a wrong key size is.
  const std::string signature = signature_member == nullptr
                                    ? unb64url(std::string_view(), crypto::kEd25519SignatureSize)
                                    : unb64url(*signature_member, crypto::kEd25519SignatureSize);
  if (public_key->size() != crypto::kEd25519PublicSize) throw TrustLinkError("server_signature_invalid");
  std::string signed_bytes;
  try {
    // canonical_json leaves out the top-level "signature", so these are the bytes the server
    // signed. Any failure here is reported as a bad signature.
    signed_bytes = payload_value != nullptr ? canonical_json(*payload_value) : canonical_json(*payload);
  } catch (const std::exception&) {
    fail_with_cause("server_signature_invalid");
  }
  if (!crypto::ed25519_verify(*public_key, signed_bytes, signature)) {
    throw TrustLinkError("server_signature_invalid");
  }
}

}  // namespace

const json::Value& verify_server_signature(const json::Value& payload, const Keyring& keyring,
                                           const DocumentExpectation& expected) {
  // A non-object value arrives as a null payload and is refused as "server_response_invalid".
  verify_document(&payload, payload.is_object() ? &payload.as_object() : nullptr, keyring, expected);
  return payload;
}

const json::Object& verify_server_signature(const json::Object& payload, const Keyring& keyring,
                                            const DocumentExpectation& expected) {
  verify_document(nullptr, &payload, keyring, expected);
  return payload;
}

}  // namespace trust_link

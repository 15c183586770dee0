#pragma once
// Verification of server documents: type, key, installation binding and
// signature.
// Threads: stateless. Throws: TrustLinkError "server_response_invalid",
// "signature_encoding_invalid", "server_signature_invalid".
#include <string>

#include "core/json.hpp"
#include "pricewright/trust_link/canonical.hpp"

namespace trust_link {

struct DocumentExpectation {
  std::string expected_type;
  std::string expected_installation_id;
};

// Checks type, key, installation binding and signature in that order and
// returns the very document given. TrustLinkError "server_response_invalid",
// "signature_encoding_invalid" or "server_signature_invalid".
const core::json::Value& verify_server_signature(const core::json::Value& payload, const Keyring& keyring,
                                                 const DocumentExpectation& expected);
const core::json::Object& verify_server_signature(const core::json::Object& payload, const Keyring& keyring,
                                                  const DocumentExpectation& expected);

}  // namespace trust_link

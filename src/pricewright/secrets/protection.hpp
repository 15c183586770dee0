#pragma once
// The data protection wrapper: protects and opens bytes under the current
// user, with the Windows call's error sentences.
// Threads: stateless; any call may run from any thread at once.
// Throws: SecretStoreError (MSG_DPAPI_REQUIRED, MSG_PROTECT_FAILED + n,
// MSG_UNPROTECT_FAILED + n).
#include <string>
#include <string_view>

#include "platform/data_protection.hpp"
#include "pricewright/secrets/credentials.hpp"

namespace secrets {

inline constexpr const char* DEFAULT_DESCRIPTION = "Orbisk MRR credentials";

// Protects bytes under the current user (no entropy, no user interface).
// SecretStoreError "Windows DPAPI is required" where the facility does not
// exist, "CryptProtectData failed: <n>" (n as a signed 32-bit number).
std::string protect(std::string_view data, std::string_view description = DEFAULT_DESCRIPTION);
std::string protect(std::string_view data, std::string_view description, const platform::DataProtection& protection);
// Opens a blob of protect(); "CryptUnprotectData failed: <n>" for a blob of
// another user, a damaged or truncated blob, or bytes that are no blob.
std::string unprotect(std::string_view data);
std::string unprotect(std::string_view data, const platform::DataProtection& protection);

}  // namespace secrets

/*
 * Wraps a platform::DataProtection so that an unavailable facility and failed calls become
 * SecretStoreError. The forms without a protection argument use the current user's protection; the
 * others take any implementation, which lets a store be given its own.
 */
#include "pricewright/secrets/protection.hpp"

#define PW_SECRETS_INTERNAL

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "pricewright/secrets/internal.hpp"

namespace secrets {

namespace fs = std::filesystem;
namespace json = core::json;
namespace crypto = core::crypto;

std::string protect(std::string_view data, std::string_view description) {
  return protect(data, description, platform::user_data_protection());
}

std::string protect(std::string_view data, std::string_view description, const platform::DataProtection& protection) {
  if (!protection.available()) throw SecretStoreError(MSG_DPAPI_REQUIRED);
  platform::ProtectOutcome outcome = protection.protect(data, description, {});
  if (!outcome.ok) {
    // The platform error is cast to a signed 32-bit number, so a code of 0xFFFFFFFF reads as -1 in
    // the message.
    throw SecretStoreError(MSG_PROTECT_FAILED + std::to_string(static_cast<std::int32_t>(outcome.last_error)));
  }
  return std::move(outcome.data);
}

std::string unprotect(std::string_view data) { return unprotect(data, platform::user_data_protection()); }

std::string unprotect(std::string_view data, const platform::DataProtection& protection) {
  // Availability is checked first, so a missing facility gives MSG_DPAPI_REQUIRED, never an
  // unprotect error number.
  if (!protection.available()) throw SecretStoreError(MSG_DPAPI_REQUIRED);
  platform::ProtectOutcome outcome = protection.unprotect(data, {});
  if (!outcome.ok) {
    throw SecretStoreError(MSG_UNPROTECT_FAILED + std::to_string(static_cast<std::int32_t>(outcome.last_error)));
  }
  return std::move(outcome.data);
}

}  // namespace secrets

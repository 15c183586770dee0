#pragma once
// The installation identity: the Ed25519 key of this installation, its
// installation id and its signed request envelope.
// Threads: an identity is immutable once made; share it freely
// (std::shared_ptr<const InstallationIdentity>).
// Throws: TrustLinkError "installation_key_invalid" (a seed that is no key),
// "request_fields_invalid" (an envelope without an operation, or with a
// reserved member name); core::crypto::CryptoError when the system cannot
// sign or draw random bytes.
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

#include "core/json.hpp"
#include "pricewright/trust_link/canonical.hpp"

namespace trust_link {

inline constexpr std::string_view INSTALLATION_ID_DOMAIN = "orbisk:tariff_pilot:installation:v1:";

struct SignOptions {
  // Absent or empty: 24 fresh random bytes as base64url (32 characters).
  std::optional<std::string> request_id = std::nullopt;
  // Absent: the system clock's current whole second.
  std::optional<std::int64_t> issued_at = std::nullopt;
};

// The profile's Ed25519 key pair. Immutable and shared by reference; the seed
// is wiped when the object goes away and never appears in any text the
// object produces (its printed form names the type only).
class InstallationIdentity {
 public:
  // A fresh random key.
  static std::shared_ptr<const InstallationIdentity> generate();
  // From the 32-byte RFC 8032 seed; "installation_key_invalid" otherwise.
  static std::shared_ptr<const InstallationIdentity> from_raw(std::string_view raw);

  InstallationIdentity(const InstallationIdentity&) = delete;
  InstallationIdentity& operator=(const InstallationIdentity&) = delete;
  ~InstallationIdentity();

  // The 32-byte seed, for the identity store alone. The caller wipes the copy
  // (core::crypto::secure_wipe) once done with it.
  std::string raw_private() const;
  // The 32 raw public-key bytes.
  std::string raw_public() const;
  // Standard base64 of the public key: 44 characters ending in "=".
  std::string public_key_b64() const;
  // SHA-256 hex of INSTALLATION_ID_DOMAIN followed by the raw public key.
  std::string installation_id() const;

  // Pure Ed25519 signature (64 bytes) over `message` with the private key,
  // for envelopes that are not built by sign (the telemetry uplink's).
  std::string sign_bytes(std::string_view message) const;

  // The signed request envelope: schema_version, product_id, operation,
  // request_id, issued_at, installation_public_key_b64, then `fields` in
  // their order, then "signature" over canonical_json of all the others.
  // "request_fields_invalid" for an empty operation, a reserved field name or
  // a text that is not UTF-8.
  core::json::Object sign(std::string_view operation, const core::json::Object& fields,
                          const SignOptions& options = {}) const;

 private:
  explicit InstallationIdentity(std::string seed);
  std::string seed_;
};

std::ostream& operator<<(std::ostream& out, const InstallationIdentity& identity);

}  // namespace trust_link

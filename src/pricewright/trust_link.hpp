#pragma once
// The signed road to the maker's product server: canonical JSON and the
// signature text form, the installation identity with its signed request
// envelope and its protected file, verification of server documents, and the
// guarded HTTPS transport.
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
#include "core/http.hpp"
#include "core/json.hpp"
#include "pricewright/trust_settings.hpp"

namespace platform {
class DataProtection;
}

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

// ---- installation identity -----------------------------------------------------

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

// ---- installation identity store -----------------------------------------------

inline constexpr std::string_view IDENTITY_FILE_NAME = "vantrel-identity.dpapi";

// The identity file of one profile: a data-protection blob over
// {"schema":1,"private_key_b64":"..."}. Written once, on the profile's first
// start; a file that cannot be read back is refused and never replaced.
class InstallationStore {
 public:
  // No file is touched. `protection` defaults to the current user's data
  // protection; tests inject another user or an unavailable one.
  explicit InstallationStore(const std::filesystem::path& data_root,
                             std::shared_ptr<const platform::DataProtection> protection = nullptr);

  const std::filesystem::path& path() const noexcept { return path_; }

  // The profile's identity; a missing file gives a new identity saved first.
  // "installation_state_invalid" for an unreadable or damaged file,
  // "installation_key_invalid" for a seed that is not 32 bytes. A failure to
  // write a new file reaches the caller as the data-protection error
  // (secrets::SecretStoreError) or core::FileError.
  std::shared_ptr<const InstallationIdentity> load_or_create() const;

 private:
  void save(const InstallationIdentity& identity) const;

  std::filesystem::path path_;
  std::shared_ptr<const platform::DataProtection> protection_;
};

// ---- server document verification ---------------------------------------------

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

// ---- signed server transport ----------------------------------------------------

inline constexpr std::size_t MAX_RESPONSE_BYTES = 131072;
inline constexpr std::size_t MAX_REQUEST_BYTES = 65536;
// For connecting and for each wait on the connection.
inline constexpr std::chrono::seconds TIMEOUT{20};
// For the whole exchange, whatever the peer does: callers hold locks across
// exchanges.
inline constexpr std::chrono::seconds TOTAL_DEADLINE{30};

// An open answer: its status, and a read of at most `max_bytes` body bytes.
// Closed (destroyed) after use.
class ServerAnswer {
 public:
  virtual ~ServerAnswer();
  virtual long status() const = 0;
  virtual std::string read(std::size_t max_bytes) = 0;
};

// Sends the prepared request within the time-out and returns the open
// answer. A TrustLinkError thrown from it reaches post_server's caller as it
// is; any other exception counts as "server_unavailable".
using Opener = std::function<std::unique_ptr<ServerAnswer>(const core::http::Request& request,
                                                          std::chrono::seconds timeout)>;

struct PostOptions {
  // Absent: a new default connection per call (no proxy, no redirect, TLS
  // verified against the system store).
  Opener opener;
};

// POSTs `payload` as compact ASCII JSON to PUBLIC_BASE_URL + path and
// returns the answer's JSON object. Verifies no signature: callers pass every
// document to verify_server_signature. TrustLinkError codes:
// "server_path_rejected", "secret_field_rejected", "request_fields_invalid"
// (a text that is not UTF-8, so no JSON body exists), "request_too_large",
// "server_redirect_rejected", "server_unavailable",
// "server_response_too_large", "server_response_invalid".
core::json::Object post_server(std::string_view path, const core::json::Object& payload,
                               const PostOptions& options = {});

namespace internal {
// post_server against another origin (tests' local fakes).
core::json::Object post_server_to(std::string_view base_url, std::string_view path,
                                  const core::json::Object& payload, const Opener& opener);
// The default connection, trusting only `ca_file` when it is not empty.
// Tests shorten the total deadline.
Opener default_opener(const std::string& ca_file = {},
                      std::chrono::milliseconds total_deadline = TOTAL_DEADLINE);
// True when a member name at any depth is a secret's name, in any case.
bool has_secret_field(const core::json::Value& value);
}  // namespace internal

}  // namespace trust_link

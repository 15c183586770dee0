/*
 * Holds this installation's Ed25519 seed and derives from it the public key, the installation id
 * and signed request envelopes. Identities are made only through generate or from_raw, which
 * insist on a 32-byte seed and hand out a shared_ptr to const. sign writes the six header members,
 * appends the caller's fields, signs the canonical JSON of the whole, and adds "signature" last.
 * The seed is wiped when the identity is destroyed.
 */
#include "pricewright/trust_link/identity.hpp"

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

// ---- installation identity -----------------------------------------------------

namespace {

// sign writes each of these members itself, so it refuses any caller field that carries one of
// these names.
constexpr auto kReservedNames = std::to_array<std::string_view>({
    "schema_version",
    "product_id",
    "operation",
    "request_id",
    "issued_at",
    "installation_public_key_b64",
    "signature",
});

}  // namespace

InstallationIdentity::InstallationIdentity(std::string seed) : seed_(std::move(seed)) {}

InstallationIdentity::~InstallationIdentity() { crypto::secure_wipe(seed_); }

std::shared_ptr<const InstallationIdentity> InstallationIdentity::generate() {
  crypto::Ed25519KeyPair pair = crypto::ed25519_generate();
  // The generated pair's own copy of the seed is wiped on return, after from_raw has copied it
  // into the identity.
  WipeOnExit wipe(pair.seed);
  return from_raw(pair.seed);
}

std::shared_ptr<const InstallationIdentity> InstallationIdentity::from_raw(std::string_view raw) {
  if (raw.size() != crypto::kEd25519SeedSize) throw TrustLinkError("installation_key_invalid");
  // Plain new is used because std::make_shared cannot reach the private constructor.
  return std::shared_ptr<const InstallationIdentity>(new InstallationIdentity(std::string(raw)));
}

std::string InstallationIdentity::raw_private() const { return seed_; }

std::string InstallationIdentity::raw_public() const { return crypto::ed25519_public_from_seed(seed_); }

std::string InstallationIdentity::public_key_b64() const { return crypto::base64_encode(raw_public()); }

std::string InstallationIdentity::installation_id() const {
  // Decoding public_key_b64 gives back the 32 raw public bytes. The SHA-256 of the prefix followed
  // by those bytes is 64 hex characters.
  std::optional<std::string> raw = crypto::base64_decode(public_key_b64());
  std::string material(INSTALLATION_ID_DOMAIN);
  material += *raw;
  return crypto::sha256_hex(material);
}

std::string InstallationIdentity::sign_bytes(std::string_view message) const {
  return crypto::ed25519_sign(seed_, message);
}

json::Object InstallationIdentity::sign(std::string_view operation, const json::Object& fields,
                                        const SignOptions& options) const {
  if (operation.empty()) throw TrustLinkError("request_fields_invalid");
  for (std::string_view name : kReservedNames) {
    if (fields.contains(name)) throw TrustLinkError("request_fields_invalid");
  }
  std::string request_id;
  // An empty request id counts as absent and is replaced with a random one.
  if (options.request_id && !options.request_id->empty()) {
    request_id = *options.request_id;
  } else {
    // 24 bytes is a multiple of 3, so the encoding is exactly 32 characters with nothing to pad.
    request_id = b64url(crypto::random_bytes(24));
  }
  std::int64_t issued_at;
  if (options.issued_at) {
    issued_at = *options.issued_at;
  } else {
    // Whole seconds since the epoch; any fraction is truncated.
    issued_at =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  json::Object envelope;
  envelope.append_unchecked("schema_version", json::Value(1));
  envelope.append_unchecked("product_id", json::Value(std::string(PRODUCT_ID)));
  envelope.append_unchecked("operation", json::Value(std::string(operation)));
  envelope.append_unchecked("request_id", json::Value(std::move(request_id)));
  envelope.append_unchecked("issued_at", json::Value(static_cast<long long>(issued_at)));
  envelope.append_unchecked("installation_public_key_b64", json::Value(public_key_b64()));
  // canonical_json sorts keys, so this order shapes only the returned object, not the signed
  // bytes.
  for (const auto& [name, value] : fields) envelope.append_unchecked(name, value);
  std::string signed_bytes;
  try {
    signed_bytes = canonical_json(envelope);
  } catch (const core::JsonError&) {
    // A text that is not UTF-8 (operation, request id or a field) has no
    // JSON form, so nothing can be signed for it.
    fail_with_cause("request_fields_invalid");
  }
  const std::string signature = sign_bytes(signed_bytes);
  // A 64-byte signature becomes 86 base64url characters: 21 full groups give 84, and the last byte
  // gives 2 more.
  envelope.append_unchecked("signature", json::Value(b64url(signature)));
  return envelope;
}

// Only the type name is printed, so streaming an identity never shows the seed.
std::ostream& operator<<(std::ostream& out, const InstallationIdentity&) { return out << "InstallationIdentity"; }

}  // namespace trust_link

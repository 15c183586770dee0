/*
 * Signs requests with the installation's Ed25519 key, keeps that key on disk under platform data
 * protection, checks Ed25519 signatures on server documents and posts JSON to the server. The
 * signed text is canonical JSON with the top-level signature member left out, so sign() and
 * verify_document() work over the same bytes. Key material passes through strings that WipeOnExit
 * and WipeTextsOnExit wipe when they leave scope. Refusals are TrustLinkErrors carrying a code,
 * with the exception being handled nested as the cause where there is one.
 */
#include "pricewright/trust_link.hpp"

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

namespace trust_link {

namespace crypto = core::crypto;
namespace json = core::json;

TrustLinkError::~TrustLinkError() = default;
ServerAnswer::~ServerAnswer() = default;

namespace {

// Throws `code`, with the exception being handled attached as its cause.
// Only callable inside a catch block.
[[noreturn]] void fail_with_cause(const char* code) { std::throw_with_nested(TrustLinkError(code)); }

// Wipes a string holding key material when the scope ends, however it ends.
class WipeOnExit {
 public:
  // Holds a reference, so the string must outlive the guard; the guard is declared right after the
  // string it wipes.
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { crypto::secure_wipe(s_); }

 private:
  std::string& s_;
};

}  // namespace

// ---- canonical JSON and the signature text form ------------------------------

std::string canonical_json(const json::Value& value) {
  if (!value.is_object()) throw core::ValueError("canonical_json needs a JSON object");
  // The written form leaves out the top-level signature, so a signed envelope canonicalises to the
  // same bytes it was signed over.
  return json::write_canonical(value, /*omit_top_signature=*/true);
}

std::string canonical_json(const json::Object& value) { return canonical_json(json::Value(value)); }

std::string b64url(std::string_view data) { return crypto::base64url_encode(data); }

// Only the unpadded URL-safe alphabet passes. '=', '+', '/' and whitespace refuse before decoding,
// and so does the empty text.
std::string unb64url(std::string_view value, std::size_t expected_size) {
  if (value.empty()) throw TrustLinkError("signature_encoding_invalid");
  for (char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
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

// ---- installation identity -----------------------------------------------------

namespace {

// Members that sign() writes itself. A caller field with any of these names is refused, so it
// cannot override them or stand in for the signature.
constexpr std::array<std::string_view, 7> kReservedNames = {
    "schema_version", "product_id", "operation", "request_id", "issued_at", "installation_public_key_b64",
    "signature",
};

}  // namespace

InstallationIdentity::InstallationIdentity(std::string seed) : seed_(std::move(seed)) {}

// The seed is wiped when the last shared owner drops the identity.
InstallationIdentity::~InstallationIdentity() { crypto::secure_wipe(seed_); }

std::shared_ptr<const InstallationIdentity> InstallationIdentity::generate() {
  crypto::Ed25519KeyPair pair = crypto::ed25519_generate();
  // from_raw copies the seed into the identity, and the pair's own copy is wiped on return.
  WipeOnExit wipe(pair.seed);
  return from_raw(pair.seed);
}

std::shared_ptr<const InstallationIdentity> InstallationIdentity::from_raw(std::string_view raw) {
  // Only the exact seed size is accepted; longer or shorter input refuses.
  if (raw.size() != crypto::kEd25519SeedSize) throw TrustLinkError("installation_key_invalid");
  return std::shared_ptr<const InstallationIdentity>(new InstallationIdentity(std::string(raw)));
}

// Returns a copy of the seed, which the caller must wipe, as save() does.
std::string InstallationIdentity::raw_private() const { return seed_; }

std::string InstallationIdentity::raw_public() const { return crypto::ed25519_public_from_seed(seed_); }

std::string InstallationIdentity::public_key_b64() const { return crypto::base64_encode(raw_public()); }

std::string InstallationIdentity::installation_id() const {
  // The id is the SHA-256 hex of INSTALLATION_ID_DOMAIN followed by the raw public key bytes,
  // decoded back from its base64 form.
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
  // An empty operation, or a caller field named like an envelope member, refuses before any random
  // bytes are drawn.
  if (operation.empty()) throw TrustLinkError("request_fields_invalid");
  for (std::string_view name : kReservedNames) {
    if (fields.contains(name)) throw TrustLinkError("request_fields_invalid");
  }
  std::string request_id;
  // An empty request id in the options counts as none. Then 24 random bytes become a 32-character
  // base64url id.
  if (options.request_id && !options.request_id->empty()) {
    request_id = *options.request_id;
  } else {
    request_id = b64url(crypto::random_bytes(24));
  }
  std::int64_t issued_at;
  // issued_at defaults to the current Unix time in whole seconds.
  if (options.issued_at) {
    issued_at = *options.issued_at;
  } else {
    issued_at = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  }
  json::Object envelope;
  // Envelope members come first, then the caller's fields in their order. The reserved-name test
  // above keeps a field from repeating an envelope name.
  envelope.append_unchecked("schema_version", json::Value(1));
  envelope.append_unchecked("product_id", json::Value(std::string(PRODUCT_ID)));
  envelope.append_unchecked("operation", json::Value(std::string(operation)));
  envelope.append_unchecked("request_id", json::Value(std::move(request_id)));
  envelope.append_unchecked("issued_at", json::Value(static_cast<long long>(issued_at)));
  envelope.append_unchecked("installation_public_key_b64", json::Value(public_key_b64()));
  for (const auto& [name, value] : fields) envelope.append_unchecked(name, value);
  std::string signed_bytes;
  try {
    signed_bytes = canonical_json(envelope);
  } catch (const core::JsonError&) {
    // A text that is not UTF-8 (operation, request id or a field) has no
    // JSON form, so nothing can be signed for it.
    fail_with_cause("request_fields_invalid");
  }
  // The signature is computed over the canonical text and then appended. canonical_json skips it,
  // so verifying the returned envelope rebuilds the same bytes.
  const std::string signature = sign_bytes(signed_bytes);
  envelope.append_unchecked("signature", json::Value(b64url(signature)));
  return envelope;
}

// Prints only the type name, so logging an identity never shows key material.
std::ostream& operator<<(std::ostream& out, const InstallationIdentity&) {
  return out << "InstallationIdentity";
}

// ---- installation identity store -----------------------------------------------

namespace {

// Wipes every text of a parsed identity document (the key text among them)
// before the value frees it. Only called on a non-const local value fresh
// from the parser: it owns each string by value (no sharing, no copy on
// write) and none was created const, so writing through the const view that
// Value offers is sound.
void wipe_texts(json::Value& value) {
  if (value.is_string()) {
    crypto::secure_wipe(const_cast<std::string&>(value.as_string()));
  } else if (value.is_array()) {
    for (json::Value& element : value.as_array()) wipe_texts(element);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.as_object()) {
      crypto::secure_wipe(name);
      wipe_texts(member);
    }
  }
}

// Declared after the value it guards, so it runs before that value's destructor frees the texts.
class WipeTextsOnExit {
 public:
  explicit WipeTextsOnExit(json::Value& v) : v_(v) {}
  WipeTextsOnExit(const WipeTextsOnExit&) = delete;
  WipeTextsOnExit& operator=(const WipeTextsOnExit&) = delete;
  ~WipeTextsOnExit() { wipe_texts(v_); }

 private:
  json::Value& v_;
};

// Names the product's installation data inside the blob; no reader uses it.
constexpr std::string_view kIdentityDescription = "Orbisk Vantrel installation identity";
constexpr std::string_view kIdentityTempPrefix = ".vantrel-identity-";
// A real identity blob is a few hundred bytes; anything far larger is damage.
constexpr std::size_t kIdentityFileMaxBytes = 1u << 20;

}  // namespace

// A null protection falls back to the user's platform data protection.
InstallationStore::InstallationStore(const std::filesystem::path& data_root,
                                     std::shared_ptr<const platform::DataProtection> protection)
    : path_(data_root / IDENTITY_FILE_NAME),
      protection_(protection ? std::move(protection) : platform::user_data_protection_ptr()) {}

// A missing file (ENOENT) creates and saves a fresh identity. Any other read failure refuses with
// installation_state_invalid.
std::shared_ptr<const InstallationIdentity> InstallationStore::load_or_create() const {
  std::string blob;
  try {
    blob = core::files::read_file(path_, kIdentityFileMaxBytes);
  } catch (const core::FileError& e) {
    if (e.error_number() != ENOENT) fail_with_cause("installation_state_invalid");
    std::shared_ptr<const InstallationIdentity> identity = InstallationIdentity::generate();
    // Saved before returning. If saving throws, the new identity is dropped and the save error
    // propagates unwrapped.
    save(*identity);
    return identity;
  } catch (const std::exception&) {
    fail_with_cause("installation_state_invalid");
  }

  std::string document;
  // The guards are declared before the values are filled, so every exit, including the throws
  // below, wipes the decrypted text and the parsed texts.
  WipeOnExit wipe_document(document);
  json::Value parsed;
  WipeTextsOnExit wipe_parsed(parsed);
  try {
    document = secrets::unprotect(blob, *protection_);
    if (!core::text::is_valid_utf8(document)) throw TrustLinkError("installation_state_invalid");
    parsed = json::parse(document);
  } catch (const TrustLinkError&) {
    // A TrustLinkError passes as it is; anything else from unprotect or the parser is wrapped.
    throw;
  } catch (const std::exception&) {
    fail_with_cause("installation_state_invalid");
  }

  std::string raw;
  WipeOnExit wipe_raw(raw);
  {
    const json::Value* key_b64 = nullptr;
    // The document must have exactly two members: schema must be the integer 1, and
    // private_key_b64 must be present. An extra member refuses the file.
    if (parsed.is_object() && parsed.as_object().size() == 2) {
      const json::Value* schema = parsed.find("schema");
      const json::Value* key = parsed.find("private_key_b64");
      // Only the integer 1: neither true nor 1.0 is the schema number.
      if (schema != nullptr && schema->is_integer() && schema->integer_digits() == "1" && key != nullptr) {
        key_b64 = key;
      }
    }
    if (key_b64 == nullptr) throw TrustLinkError("installation_state_invalid");
    if (!key_b64->is_string()) throw TrustLinkError("installation_state_invalid");
    std::optional<std::string> decoded = crypto::base64_decode(key_b64->as_string());
    if (!decoded) throw TrustLinkError("installation_state_invalid");
    raw = std::move(*decoded);
    // The optional's moved-from string is wiped too, in case it kept any of the key.
    crypto::secure_wipe(*decoded);
  }
  // from_raw copies raw and checks its size; raw itself is wiped on return.
  return InstallationIdentity::from_raw(raw);
}

void InstallationStore::save(const InstallationIdentity& identity) const {
  // Each string holding the seed or its base64 form has a wipe guard declared right after it.
  std::string seed = identity.raw_private();
  WipeOnExit wipe_seed(seed);
  std::string seed_b64 = crypto::base64_encode(seed);
  WipeOnExit wipe_seed_b64(seed_b64);
  // Written by hand rather than through the JSON writer so that every copy
  // of the key text can be wiped; base64 needs no escaping.
  std::string document;
  WipeOnExit wipe_document(document);
  document.reserve(32 + seed_b64.size());
  document += R"({"schema":1,"private_key_b64":")";
  document += seed_b64;
  document += R"("})";
  // Protection first: when it fails nothing has been created.
  const std::string blob = secrets::protect(document, kIdentityDescription, *protection_);
  // The folder and the file fail alike, with core::FileError. Folders made
  // here are private (0700) whatever the umask.
  if (const std::filesystem::path folder = path_.parent_path(); !folder.empty()) {
    core::files::create_directories(folder, 0700);
  }
  // Replaced through a temporary file with the given prefix and suffix, created with mode 0600.
  core::files::atomic_replace(path_, blob, kIdentityTempPrefix, ".tmp", 0600);
}

// ---- server document verification ---------------------------------------------

namespace {

// payload_value is the original Value when there is one, and the signed bytes are taken from it;
// otherwise the Object is wrapped. A null payload means the document was not a JSON object.
void verify_document(const json::Value* payload_value, const json::Object* payload, const Keyring& keyring,
                     const DocumentExpectation& expected) {
  if (payload == nullptr) throw TrustLinkError("server_response_invalid");
  const json::Value* typ = payload->find("typ");
  // Checks run in a fixed order: type, signing key, installation id, key and signature decoding,
  // then the signature itself. The first failure decides the code.
  if (typ == nullptr || !typ->is_string() || typ->as_string() != expected.expected_type) {
    throw TrustLinkError("server_response_invalid");
  }
  const std::string* key_text = nullptr;
  if (const json::Value* key_id = payload->find("signing_key_id"); key_id != nullptr && key_id->is_string()) {
    // Unknown key ids and empty key texts both end as server_response_invalid, not as a signature
    // error.
    if (auto it = keyring.find(key_id->as_string()); it != keyring.end() && !it->second.empty()) {
      key_text = &it->second;
    }
  }
  const json::Value* installation = payload->find("installation_id");
  if (key_text == nullptr || installation == nullptr || !installation->is_string() ||
      installation->as_string() != expected.expected_installation_id) {
    throw TrustLinkError("server_response_invalid");
  }
  std::optional<std::string> public_key = crypto::base64_decode(*key_text);
  if (!public_key) throw TrustLinkError("server_signature_invalid");
  const json::Value* signature_member = payload->find("signature");
  // A missing signature member is passed as the empty text, so it fails with
  // signature_encoding_invalid like a malformed one.
  const std::string signature =
      signature_member == nullptr ? unb64url(std::string_view(), crypto::kEd25519SignatureSize)
                                  : unb64url(*signature_member, crypto::kEd25519SignatureSize);
  // This size check follows the signature decoding, so a bad signature encoding is reported before
  // a wrong-size key.
  if (public_key->size() != crypto::kEd25519PublicSize) throw TrustLinkError("server_signature_invalid");
  std::string signed_bytes;
  try {
    signed_bytes = payload_value != nullptr ? canonical_json(*payload_value) : canonical_json(*payload);
  } catch (const std::exception&) {
    fail_with_cause("server_signature_invalid");
  }
  // Verifies over the canonical text without the signature member, the same form sign() produces.
  if (!crypto::ed25519_verify(*public_key, signed_bytes, signature)) {
    throw TrustLinkError("server_signature_invalid");
  }
}

}  // namespace

const json::Value& verify_server_signature(const json::Value& payload, const Keyring& keyring,
                                           const DocumentExpectation& expected) {
  // A non-object payload is passed as null and refused as server_response_invalid.
  verify_document(&payload, payload.is_object() ? &payload.as_object() : nullptr, keyring, expected);
  return payload;
}

const json::Object& verify_server_signature(const json::Object& payload, const Keyring& keyring,
                                            const DocumentExpectation& expected) {
  verify_document(nullptr, &payload, keyring, expected);
  return payload;
}

// ---- signed server transport ----------------------------------------------------

namespace internal {

// Finds a member named api_secret, password or credentials at any depth, after lower-casing, for
// example "Password" inside an array of objects.
bool has_secret_field(const json::Value& value) {
  // Iterative, so a deeply nested payload cannot exhaust the stack.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      const json::Object& object = v->as_object();
      // Reverse push keeps the depth-first member order.
      for (auto it = object.end(); it != object.begin();) {
        --it;
        const std::string name = core::text::lower(it->first);
        if (name == "api_secret" || name == "password" || name == "credentials") return true;
        pending.push_back(&it->second);
      }
    } else if (v->is_array()) {
      const json::Array& array = v->as_array();
      for (auto it = array.rbegin(); it != array.rend(); ++it) pending.push_back(&*it);
    }
  }
  return false;
}

namespace {

// Holds the whole response in memory. read() returns at most max_bytes from the start, and each
// call starts again at byte 0.
class BufferedAnswer final : public ServerAnswer {
 public:
  explicit BufferedAnswer(core::http::Response response) : response_(std::move(response)) {}
  long status() const override { return response_.status; }
  std::string read(std::size_t max_bytes) override {
    return response_.body.substr(0, std::min(max_bytes, response_.body.size()));
  }

 private:
  core::http::Response response_;
};

}  // namespace

// Each call builds one request policy: proxies ignored, redirects refused, only a 200 body read
// and the body capped at MAX_RESPONSE_BYTES. The connect and idle timeouts come from the caller,
// while the total deadline is fixed when the opener is made.
Opener default_opener(const std::string& ca_file, std::chrono::milliseconds total_deadline) {
  return [ca_file, total_deadline](const core::http::Request& request,
                                   std::chrono::seconds timeout) -> std::unique_ptr<ServerAnswer> {
    core::http::Policy policy;
    policy.proxy = core::http::ProxyMode::ignore;
    policy.redirects = core::http::RedirectMode::refuse;
    policy.connect_timeout = timeout;
    policy.idle_timeout = timeout;
    policy.total_timeout = total_deadline;
    policy.max_body = MAX_RESPONSE_BYTES;
    policy.error_body = core::http::ErrorBodyMode::skip;
    policy.only_success_status = 200;  // a 201 is refused unread, whatever its size
    policy.ca_file = ca_file;
    try {
      return std::make_unique<BufferedAnswer>(core::http::send(request, policy));
    } catch (const core::http::HttpError& e) {
      // Redirect and size failures get their own codes. Every other HttpError propagates, and
      // post_server_to maps it to server_unavailable.
      if (e.kind() == core::http::FailureKind::redirect) fail_with_cause("server_redirect_rejected");
      // The client stopped at byte MAX_RESPONSE_BYTES + 1.
      if (e.kind() == core::http::FailureKind::too_large) fail_with_cause("server_response_too_large");
      throw;
    }
  };
}

json::Object post_server_to(std::string_view base_url, std::string_view path, const json::Object& payload,
                            const Opener& opener) {
  // Only paths in ALLOWED_PATHS are posted. The payload is then refused if it holds a secret-named
  // member, before any JSON is written.
  if (ALLOWED_PATHS.find(path) == ALLOWED_PATHS.end()) throw TrustLinkError("server_path_rejected");
  const json::Value payload_value(payload);
  if (has_secret_field(payload_value)) throw TrustLinkError("secret_field_rejected");
  std::string body;
  try {
    body = json::write_compact(payload_value);
  } catch (const core::JsonError&) {
    // A text that is not UTF-8 cannot be written as JSON: the request is
    // refused as one with invalid fields, before anything is sent.
    fail_with_cause("request_fields_invalid");
  }
  // The size is checked on the written compact JSON, so multibyte UTF-8 text counts by bytes.
  if (body.size() > MAX_REQUEST_BYTES) throw TrustLinkError("request_too_large");

  core::http::Request request;
  request.method = "POST";
  // base_url and path are joined as given, with no slash added.
  request.url = std::string(base_url) + std::string(path);
  request.headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Cache-Control", "no-store"},
      {"User-Agent", "Orbisk-Vantrel/" + std::string(APP_VERSION)},
  };
  request.body = std::move(body);

  std::string data;
  try {
    // A missing answer or any status other than 200 is server_unavailable. TrustLinkErrors from
    // the opener (redirect, too large) pass unchanged.
    std::unique_ptr<ServerAnswer> answer = opener(request, TIMEOUT);
    if (!answer) throw TrustLinkError("server_unavailable");
    if (answer->status() != 200) throw TrustLinkError("server_unavailable");
    // Reads one byte past the limit so an over-long body can be told from one exactly at it:
    // MAX_RESPONSE_BYTES + 1 bytes refuse.
    data = answer->read(MAX_RESPONSE_BYTES + 1);
  } catch (const TrustLinkError&) {
    throw;
  } catch (...) {
    fail_with_cause("server_unavailable");
  }
  if (data.size() > MAX_RESPONSE_BYTES) throw TrustLinkError("server_response_too_large");

  json::ReadOptions read_options;
  // The reader accepts a BOM and other detected encodings on the server's body.
  read_options.detect_encoding = true;
  read_options.allow_bom = true;
  read_options.allow_raw_surrogates = true;  // surrogate code points in the body pass as themselves
  json::Value parsed;
  try {
    parsed = json::parse(data, read_options);
  } catch (const std::exception&) {
    fail_with_cause("server_response_invalid");
  }
  // A valid JSON array or scalar is still refused; only an object is returned.
  if (!parsed.is_object()) throw TrustLinkError("server_response_invalid");
  return std::move(parsed.as_object());
}

}  // namespace internal

json::Object post_server(std::string_view path, const json::Object& payload, const PostOptions& options) {
  // Always posts to PUBLIC_BASE_URL. A caller's opener replaces the default transport, which
  // otherwise is made with its default arguments.
  if (options.opener) return internal::post_server_to(PUBLIC_BASE_URL, path, payload, options.opener);
  return internal::post_server_to(PUBLIC_BASE_URL, path, payload, internal::default_opener());
}

}  // namespace trust_link

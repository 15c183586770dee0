#include "pricewright/trust_link/identity_store.hpp"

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

InstallationStore::InstallationStore(const std::filesystem::path& data_root,
                                     std::shared_ptr<const platform::DataProtection> protection)
    : path_(data_root / IDENTITY_FILE_NAME),
      protection_(protection ? std::move(protection) : platform::user_data_protection_ptr()) {}

std::shared_ptr<const InstallationIdentity> InstallationStore::load_or_create() const {
  std::string blob;
  try {
    blob = core::files::read_file(path_, kIdentityFileMaxBytes);
  } catch (const core::FileError& e) {
    if (e.error_number() != ENOENT) fail_with_cause("installation_state_invalid");
    std::shared_ptr<const InstallationIdentity> identity = InstallationIdentity::generate();
    save(*identity);
    return identity;
  } catch (const std::exception&) {
    fail_with_cause("installation_state_invalid");
  }

  std::string document;
  WipeOnExit wipe_document(document);
  json::Value parsed;
  WipeTextsOnExit wipe_parsed(parsed);
  try {
    document = secrets::unprotect(blob, *protection_);
    if (!core::text::is_valid_utf8(document)) throw TrustLinkError("installation_state_invalid");
    parsed = json::parse(document);
  } catch (const TrustLinkError&) {
    throw;
  } catch (const std::exception&) {
    fail_with_cause("installation_state_invalid");
  }

  std::string raw;
  WipeOnExit wipe_raw(raw);
  {
    const json::Value* key_b64 = nullptr;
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
    crypto::secure_wipe(*decoded);
  }
  return InstallationIdentity::from_raw(raw);
}

void InstallationStore::save(const InstallationIdentity& identity) const {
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
  core::files::atomic_replace(path_, blob, kIdentityTempPrefix, ".tmp", 0600);
}

}  // namespace trust_link

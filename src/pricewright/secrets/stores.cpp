/*
 * Implements the two credential stores, each over one file. save() validates first, builds a JSON
 * document with schema 1, wipes that document on exit, and writes it through an atomic replace
 * with mode 0600: a protected blob for the Dpapi store, readable text for the Plaintext store.
 * load() reads at most kMaxFileBytes, opens the blob where it is protected, parses and checks
 * schema, key and secret, then validates again, so a hand-edited file is held to the same rule.
 * Errors raised by the Plaintext store's load carry no cause, and neither store keeps anything
 * between calls.
 */
#include "pricewright/secrets/stores.hpp"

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
#include "pricewright/secrets/protection.hpp"

namespace secrets {

namespace fs = std::filesystem;
namespace json = core::json;
namespace crypto = core::crypto;
using namespace internal;

CredentialStore::~CredentialStore() = default;

namespace {

constexpr const char* kTempPrefix = ".credentials-";
constexpr const char* kTempSuffix = ".tmp";

// ---- files -------------------------------------------------------------------

[[noreturn]] void throw_file_error(int err, const std::string& step, const fs::path& path) {
  // The message holds the step, the path and the system text, never file content.
  throw core::FileError(err, step + ": " + path.string() + ": " + std::generic_category().message(err));
}

// Creates the folder (and missing parents, mode 0700 whatever the umask),
// then replaces the file atomically: the content is written to a fresh
// temporary file in that folder, synced and renamed over the target; the
// temporary name never outlives the call, and a process killed mid-write
// leaves the old file whole.
void write_file_atomically(const fs::path& path, std::string_view data) {
  // The folder must exist before the replace, because the temporary file is made beside the
  // target.
  if (path.has_parent_path()) core::files::create_directories(path.parent_path(), 0700);
  core::files::atomic_replace(path, data, kTempPrefix, kTempSuffix, 0600);
}

bool names_regular_file(const fs::path& path) noexcept {
  try {
    std::error_code ec;
    // The error_code form reports failures through ec, so a broken or unreadable path yields
    // false; the catch covers anything else thrown, keeping exists() noexcept.
    return fs::is_regular_file(path, ec);
  } catch (...) {
    return false;
  }
}

void delete_file(const fs::path& path) {
  // unlink, not remove: a folder standing at the path is never removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_file_error(errno, "cannot remove", path);
}

std::string compact_document(const Credentials& c) {
  return "{\"schema\":1,\"api_key\":" + json::quote(c.api_key()) + ",\"api_secret\":" + json::quote(c.api_secret()) +
         "}";
}

// The custody file is indented and ends with a newline, while the protected document is compact;
// both carry schema 1 and the two strings.
std::string custody_document(const Credentials& c) {
  return "{\n  \"schema\": 1,\n  \"api_key\": " + json::quote(c.api_key()) +
         ",\n  \"api_secret\": " + json::quote(c.api_secret()) + "\n}\n";
}

// Wipes a local buffer on every way out of a scope.
struct WipeOnExit {
  std::string& buffer;
  ~WipeOnExit() { crypto::secure_wipe(buffer); }
};

// A null pointer means the current user's protection, looked up at each call.
const platform::DataProtection& or_default(const std::shared_ptr<const platform::DataProtection>& p) {
  return p ? *p : platform::user_data_protection();
}

}  // namespace

// ---- DpapiCredentialStore ---------------------------------------------------------

DpapiCredentialStore::DpapiCredentialStore(fs::path path, std::shared_ptr<const platform::DataProtection> protection)
    : path_(std::move(path)), protection_(std::move(protection)) {}
DpapiCredentialStore::~DpapiCredentialStore() = default;

bool DpapiCredentialStore::exists() const noexcept { return names_regular_file(path_); }

void DpapiCredentialStore::save(const Credentials& credentials) const {
  const Credentials valid = credentials.validate();
  std::string document = compact_document(valid);
  WipeOnExit wipe_document{document};
  // Only the protected blob reaches disk; the plain document is wiped when the scope ends, also
  // when protect() throws.
  const std::string blob = protect(document, DEFAULT_DESCRIPTION, or_default(protection_));
  write_file_atomically(path_, blob);
}

Credentials DpapiCredentialStore::load() const {
  std::string blob;
  try {
    blob = core::files::read_file(path_, kMaxFileBytes);
  } catch (const core::FileError& e) {
    // Only a missing file becomes MSG_NOT_CONFIGURED; other file errors reach the caller
    // unchanged.
    if (e.error_number() == ENOENT) throw SecretStoreError(MSG_NOT_CONFIGURED, std::current_exception());
    throw;
  }
  std::string text = unprotect(blob, or_default(protection_));
  WipeOnExit wipe_text{text};
  std::exception_ptr cause;
  // Duplicate members are accepted here, unlike in the location file.
  std::optional<json::Value> doc = parse_object(text, false, cause, "credential document");
  if (!doc) throw SecretStoreError(MSG_FILE_INVALID, cause);
  if (!schema_is_one(doc->find("schema"))) {
    throw SecretStoreError(MSG_FILE_INVALID, reason("credential document schema is missing or not 1"));
  }
  const json::Value* key = doc->find("api_key");
  const json::Value* secret = doc->find("api_secret");
  if (key == nullptr || secret == nullptr) {
    throw SecretStoreError(MSG_FILE_INVALID, reason("credential document lacks api_key or api_secret"));
  }
  // A non-text member is used through its JSON text form, and validate() then judges it like any
  // text.
  const auto as_text = [](const json::Value& v) { return v.is_string() ? v.as_string() : json::text_form(v); };
  return Credentials(as_text(*key), as_text(*secret)).validate();
}

void DpapiCredentialStore::delete_() const { delete_file(path_); }

// ---- PlaintextCredentialStore -------------------------------------------------------

PlaintextCredentialStore::PlaintextCredentialStore(fs::path path) : path_(std::move(path)) {}
PlaintextCredentialStore::~PlaintextCredentialStore() = default;

bool PlaintextCredentialStore::exists() const noexcept { return names_regular_file(path_); }

void PlaintextCredentialStore::save(const Credentials& credentials) const {
  const Credentials valid = credentials.validate();
  std::string document = custody_document(valid);
  WipeOnExit wipe_document{document};
  write_file_atomically(path_, document);
}

Credentials PlaintextCredentialStore::load() const {
  std::string text;
  // Declared before the read, so the file text is wiped on every way out, including each throw
  // below.
  WipeOnExit wipe_text{text};
  bool missing = false;
  try {
    text = core::files::read_file(path_, kMaxFileBytes);
  } catch (const core::FileError& e) {
    missing = e.error_number() == ENOENT;
    // Any other read failure becomes MSG_CUSTODY_INVALID, with no cause attached.
    if (!missing) throw SecretStoreError(MSG_CUSTODY_INVALID);
  } catch (const std::exception&) {
    throw SecretStoreError(MSG_CUSTODY_INVALID);
  }
  // A missing file gives MSG_CUSTODY_UNAVAILABLE, which is kept distinct from an unreadable one.
  if (missing) throw SecretStoreError(MSG_CUSTODY_UNAVAILABLE);
  std::exception_ptr ignored;
  std::optional<json::Value> doc = parse_object(text, false, ignored, "custody credential file");
  if (!doc || !schema_is_one(doc->find("schema"))) throw SecretStoreError(MSG_CUSTODY_INVALID);
  const json::Value* key = doc->find("api_key");
  const json::Value* secret = doc->find("api_secret");
  // Unlike the protected store, this store requires both members to be JSON strings.
  if (key == nullptr || secret == nullptr || !key->is_string() || !secret->is_string()) {
    throw SecretStoreError(MSG_CUSTODY_INVALID);
  }
  return Credentials(key->as_string(), secret->as_string()).validate();
}

void PlaintextCredentialStore::delete_() const { delete_file(path_); }

}  // namespace secrets

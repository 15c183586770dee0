/*
 * Validates API credentials and keeps them in one of two file stores, chosen by an optional
 * location file under the data root. Credentials::validate trims both fields, checks their length
 * in characters, and checks that each is printable ASCII, wiping its working copies either way.
 * DpapiCredentialStore writes a compact JSON document passed through the platform protection call,
 * while PlaintextCredentialStore writes readable JSON. Both stores replace the file atomically and
 * validate again on load. _credential_location reads the location file or falls back to the
 * protected file in the data root, and credential_store builds the matching store.
 */
#include "pricewright/secrets.hpp"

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

namespace secrets {

namespace fs = std::filesystem;
namespace json = core::json;
namespace crypto = core::crypto;

SecretStoreError::~SecretStoreError() = default;
CredentialStore::~CredentialStore() = default;

// Only the secret is wiped when credentials are destroyed; the key is left as it is.
Credentials::~Credentials() { crypto::secure_wipe(api_secret_); }

// Streams repr() rather than the two fields.
std::ostream& operator<<(std::ostream& out, const Credentials& credentials) { return out << credentials.repr(); }

namespace {

// Bounds are counted in characters after trimming, not in bytes. Sixteen two-byte characters pass
// the length check but then fail the printable check.
constexpr std::size_t kMinLength = 16;
constexpr std::size_t kMaxLength = 256;
// Far above any valid credential file; keeps a stray huge file from being
// read into memory whole.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
// atomic_replace names its temporary file in the target folder with this prefix and suffix.
constexpr const char* kTempPrefix = ".credentials-";
constexpr const char* kTempSuffix = ".tmp";

// One character of a text being validated, with its place in the bytes.
struct Char {
  // cp is the decoded code point, or a value in the surrogate range for a lone surrogate or a
  // stray byte. offset and size locate its bytes so that trim can cut the original text.
  char32_t cp;
  std::size_t offset;
  std::size_t size;
};

// The size comes from the lead byte alone. Continuation bytes, the overlong leads 0xC0 and 0xC1,
// and leads above 0xF4 give 1, so characters treats them as single undecodable bytes.
std::size_t utf8_sequence_size(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Splits text into characters. A lone surrogate (as the JSON reader keeps
// one) counts as one character; any other byte that is not part of valid
// UTF-8 counts as one character outside printable ASCII.
std::vector<Char> characters(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t size = utf8_sequence_size(lead);
    // A multi-byte sequence cut off by the end of the text skips decoding and falls to the
    // single-byte case below.
    if (size > 1 && i + size <= text.size()) {
      const std::string_view piece = text.substr(i, size);
      // Accepted only when the bytes decode to exactly one code point.
      if (auto decoded = core::text::decode_utf8(piece); decoded && decoded->size() == 1) {
        out.push_back({(*decoded)[0], i, size});
        i += size;
        continue;
      }
      // An encoded surrogate, which the decoder refuses. ED A0 80 gives 0xD000 | (0x20 << 6) |
      // 0x00 = 0xD800 and is kept as one 3-byte character.
      if (size == 3 && lead == 0xED) {
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        const auto b2 = static_cast<unsigned char>(text[i + 2]);
        if (b1 >= 0xA0 && b1 <= 0xBF && (b2 & 0xC0) == 0x80) {
          out.push_back({static_cast<char32_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F)), i, 3});
          i += 3;
          continue;
        }
      }
    }
    if (size == 1 && lead < 0x80) {
      out.push_back({lead, i, 1});
    } else {
      // The lead here is always 0x80 or above, so it maps into 0xDC80..0xDCFF; for example, 0xFF
      // becomes 0xDCFF. That range lies outside 33..126, so printable refuses it.
      out.push_back({static_cast<char32_t>(0xDC00 | lead), i, 1});  // undecodable byte
    }
    ++i;
  }
  return out;
}

struct Trimmed {
  std::string text;
  std::vector<Char> chars;
};

// core::text::is_space judges whitespace per character, so multi-byte spaces are trimmed whole.
// text stays empty when every character is space, and chars keeps only the kept range.
Trimmed trim(const std::string& text) {
  std::vector<Char> chars = characters(text);
  std::size_t begin = 0;
  std::size_t end = chars.size();
  while (begin < end && core::text::is_space(chars[begin].cp)) ++begin;
  while (end > begin && core::text::is_space(chars[end - 1].cp)) --end;
  Trimmed out;
  if (begin < end) {
    const std::size_t from = chars[begin].offset;
    const std::size_t to = chars[end - 1].offset + chars[end - 1].size;
    out.text = text.substr(from, to - from);
  }
  out.chars.assign(chars.begin() + static_cast<std::ptrdiff_t>(begin), chars.begin() + static_cast<std::ptrdiff_t>(end));
  // The full character list holds the secret's code points, so it is wiped before its vector is
  // freed.
  crypto::secure_wipe(chars.data(), chars.size() * sizeof(Char));
  return out;
}

void wipe(Trimmed& t) {
  crypto::secure_wipe(t.text);
  crypto::secure_wipe(t.chars.data(), t.chars.size() * sizeof(Char));
}

bool printable(const std::vector<Char>& chars) {
  for (const Char& c : chars) {
    // Space (32) counts as unprintable, so inner spaces are refused; only outer ones are trimmed
    // away.
    if (c.cp < 33 || c.cp > 126) return false;
  }
  return true;
}

// ---- files -------------------------------------------------------------------

[[noreturn]] void throw_file_error(int err, const std::string& step, const fs::path& path) {
  // The message names the step, the path and the errno text, never any file content.
  throw core::FileError(err, step + ": " + path.string() + ": " + std::generic_category().message(err));
}

// Creates the folder (and missing parents, mode 0700 whatever the umask),
// then replaces the file atomically: the content is written to a fresh
// temporary file in that folder, synced and renamed over the target; the
// temporary name never outlives the call, and a process killed mid-write
// leaves the old file whole.
void write_file_atomically(const fs::path& path, std::string_view data) {
  if (path.has_parent_path()) core::files::create_directories(path.parent_path(), 0700);
  core::files::atomic_replace(path, data, kTempPrefix, kTempSuffix, 0600);
}

bool names_regular_file(const fs::path& path) noexcept {
  try {
    std::error_code ec;
    // The error_code overload keeps filesystem errors from throwing, and the catch covers anything
    // else, such as allocation, so exists() stays noexcept. A missing path or a folder gives
    // false.
    return fs::is_regular_file(path, ec);
  } catch (...) {
    return false;
  }
}

// A missing file counts as deleted; any other unlink failure throws FileError with its errno.
void delete_file(const fs::path& path) {
  // unlink, not remove: a folder standing at the path is never removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_file_error(errno, "cannot remove", path);
}

// ---- documents --------------------------------------------------------------

json::ReadOptions read_options(bool reject_duplicates) {
  json::ReadOptions options;
  // Fractions are read as doubles so that schema_is_one can accept 1.0.
  options.fractions = json::FractionMode::as_double;
  options.reject_duplicate_keys = reject_duplicates;
  return options;
}

// A cause that tells what went wrong without any of the text: JSON errors
// may quote the input, which here holds the secret.
std::exception_ptr sanitized(const core::JsonError& e, const char* what) {
  // Only the reason category survives; the message becomes the caller's fixed text.
  return std::make_exception_ptr(core::JsonError(e.reason(), what));
}

std::exception_ptr reason(const char* what) { return std::make_exception_ptr(core::ValueError(what)); }

// schema must be numerically 1 (1 and 1.0); a boolean is not a number.
bool schema_is_one(const json::Value* schema) {
  if (schema == nullptr) return false;
  // For an integer the digit text is compared, so no conversion can round a large value into 1.
  if (schema->is_integer()) return schema->integer_digits() == "1";
  if (schema->is_number()) return schema->as_double() == 1.0;
  return false;
}

// Parses a credential-like document; nullopt with `cause` set on failure.
std::optional<json::Value> parse_object(std::string_view text, bool reject_duplicates, std::exception_ptr& cause,
                                        const char* subject) {
  // Checked first, so non-UTF-8 input yields an encoding error whose text holds none of the input.
  if (!core::text::is_valid_utf8(text)) {
    cause = std::make_exception_ptr(core::JsonError(core::JsonError::Reason::encoding,
                                                    std::string(subject) + " is not UTF-8"));
    return std::nullopt;
  }
  try {
    json::Value doc = json::parse(text, read_options(reject_duplicates));
    // Valid JSON that is an array or a scalar is still refused, because callers use find on the
    // result.
    if (!doc.is_object()) {
      cause = reason((std::string(subject) + " is not a JSON object").c_str());
      return std::nullopt;
    }
    return doc;
  } catch (const core::JsonError& e) {
    cause = sanitized(e, (std::string(subject) + " is not valid JSON").c_str());
  } catch (const std::exception&) {
    // Any other failure gets a fixed message, keeping the input out of the cause.
    cause = reason((std::string(subject) + " could not be read as JSON").c_str());
  }
  return std::nullopt;
}

std::string compact_document(const Credentials& c) {
  // This compact form is what gets protected into a blob. Keys always come in the order schema,
  // api_key, api_secret, with values escaped by json::quote.
  return "{\"schema\":1,\"api_key\":" + json::quote(c.api_key()) + ",\"api_secret\":" + json::quote(c.api_secret()) +
         "}";
}

std::string custody_document(const Credentials& c) {
  // The indented form with a trailing newline is used for the plaintext file.
  return "{\n  \"schema\": 1,\n  \"api_key\": " + json::quote(c.api_key()) + ",\n  \"api_secret\": " +
         json::quote(c.api_secret()) + "\n}\n";
}

// Wipes a local buffer on every way out of a scope.
struct WipeOnExit {
  // Holds a reference, so the wrapped string must be declared before it. The wipe runs on a throw
  // as well as on return.
  std::string& buffer;
  ~WipeOnExit() { crypto::secure_wipe(buffer); }
};

const platform::DataProtection& or_default(const std::shared_ptr<const platform::DataProtection>& p) {
  // A null pointer selects the per-user protection returned by platform::user_data_protection.
  return p ? *p : platform::user_data_protection();
}

}  // namespace

// ---- Credentials --------------------------------------------------------------

Credentials Credentials::validate() const {
  // Both fields are trimmed before any check, so both working copies exist on every path that
  // wipes them.
  Trimmed key = trim(api_key_);
  Trimmed secret = trim(api_secret_);
  const auto in_bounds = [](const Trimmed& t) { return t.chars.size() >= kMinLength && t.chars.size() <= kMaxLength; };
  const char* refusal = nullptr;
  // Length is checked before characters, so a too-short key containing a tab reports MSG_LENGTHS.
  if (!in_bounds(key) || !in_bounds(secret)) {
    refusal = MSG_LENGTHS;
  } else if (!printable(key.chars) || !printable(secret.chars)) {
    refusal = MSG_CHARACTERS;
  }
  if (refusal != nullptr) {
    wipe(key);
    wipe(secret);
    throw SecretStoreError(refusal);
  }
  // The result holds the trimmed texts, so a field given with surrounding spaces is stored without
  // them.
  Credentials out(std::move(key.text), std::move(secret.text));
  wipe(key);
  wipe(secret);
  return out;
}

// ---- data protection wrapper ---------------------------------------------------

std::string protect(std::string_view data, std::string_view description) {
  return protect(data, description, platform::user_data_protection());
}

std::string protect(std::string_view data, std::string_view description, const platform::DataProtection& protection) {
  // Refuses up front when protection is unavailable instead of handing back the plain data.
  if (!protection.available()) throw SecretStoreError(MSG_DPAPI_REQUIRED);
  platform::ProtectOutcome outcome = protection.protect(data, description, {});
  if (!outcome.ok) {
    // The platform's last error is appended as a signed 32-bit number.
    throw SecretStoreError(MSG_PROTECT_FAILED + std::to_string(static_cast<std::int32_t>(outcome.last_error)));
  }
  return std::move(outcome.data);
}

std::string unprotect(std::string_view data) { return unprotect(data, platform::user_data_protection()); }

std::string unprotect(std::string_view data, const platform::DataProtection& protection) {
  if (!protection.available()) throw SecretStoreError(MSG_DPAPI_REQUIRED);
  platform::ProtectOutcome outcome = protection.unprotect(data, {});
  if (!outcome.ok) {
    throw SecretStoreError(MSG_UNPROTECT_FAILED + std::to_string(static_cast<std::int32_t>(outcome.last_error)));
  }
  return std::move(outcome.data);
}

// ---- DpapiCredentialStore ---------------------------------------------------------

DpapiCredentialStore::DpapiCredentialStore(fs::path path, std::shared_ptr<const platform::DataProtection> protection)
    : path_(std::move(path)), protection_(std::move(protection)) {}
DpapiCredentialStore::~DpapiCredentialStore() = default;

// True only for a regular file at the path, following symbolic links.
bool DpapiCredentialStore::exists() const noexcept { return names_regular_file(path_); }

void DpapiCredentialStore::save(const Credentials& credentials) const {
  // Validated before anything is written, so a refused credential never reaches the file and the
  // old file stays in place.
  const Credentials valid = credentials.validate();
  std::string document = compact_document(valid);
  WipeOnExit wipe_document{document};
  // Only the protected blob is written; the plain document is wiped when save returns or throws.
  const std::string blob = protect(document, DEFAULT_DESCRIPTION, or_default(protection_));
  write_file_atomically(path_, blob);
}

Credentials DpapiCredentialStore::load() const {
  std::string blob;
  try {
    blob = core::files::read_file(path_, kMaxFileBytes);
  } catch (const core::FileError& e) {
    // A missing file becomes "not configured" with the FileError as its cause. Other file errors
    // propagate unchanged.
    if (e.error_number() == ENOENT) throw SecretStoreError(MSG_NOT_CONFIGURED, std::current_exception());
    throw;
  }
  std::string text = unprotect(blob, or_default(protection_));
  WipeOnExit wipe_text{text};
  std::exception_ptr cause;
  // Duplicate keys are not refused in the credential document.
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
  // A value that is not a string, such as a number, is taken through its JSON text form rather
  // than refused. validate then applies the same length and character rules.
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
  // Declared before the read so the file text is wiped on every exit, including the throws below.
  WipeOnExit wipe_text{text};
  bool missing = false;
  try {
    text = core::files::read_file(path_, kMaxFileBytes);
  } catch (const core::FileError& e) {
    missing = e.error_number() == ENOENT;
    // Every failure other than a missing file collapses into MSG_CUSTODY_INVALID without a cause,
    // so no file error text is carried along.
    if (!missing) throw SecretStoreError(MSG_CUSTODY_INVALID);
  } catch (const std::exception&) {
    throw SecretStoreError(MSG_CUSTODY_INVALID);
  }
  // Thrown after the catch, so a missing file reports MSG_CUSTODY_UNAVAILABLE with no nested
  // exception.
  if (missing) throw SecretStoreError(MSG_CUSTODY_UNAVAILABLE);
  std::exception_ptr ignored;
  std::optional<json::Value> doc = parse_object(text, false, ignored, "custody credential file");
  if (!doc || !schema_is_one(doc->find("schema"))) throw SecretStoreError(MSG_CUSTODY_INVALID);
  const json::Value* key = doc->find("api_key");
  const json::Value* secret = doc->find("api_secret");
  // Unlike the protected store, this store requires both values to be JSON strings.
  if (key == nullptr || secret == nullptr || !key->is_string() || !secret->is_string()) {
    throw SecretStoreError(MSG_CUSTODY_INVALID);
  }
  return Credentials(key->as_string(), secret->as_string()).validate();
}

void PlaintextCredentialStore::delete_() const { delete_file(path_); }

// ---- selection ---------------------------------------------------------------------

std::pair<fs::path, std::string> _credential_location(const fs::path& data_root) {
  const fs::path location = data_root / LOCATION_FILE_NAME;
  struct stat st {};
  // Only a definite ENOENT means there is no location file, and then the protected file directly
  // under data_root is used. lstat does not follow links, so a dangling link at this name is read
  // below and refused instead of falling back.
  if (::lstat(location.c_str(), &st) != 0 && errno == ENOENT) {
    return {data_root / DPAPI_FILE_NAME, "dpapi"};
  }
  const auto invalid = [](std::exception_ptr cause) { return SecretStoreError(MSG_LOCATION_INVALID, std::move(cause)); };
  std::string text;
  try {
    text = core::files::read_file(location, kMaxFileBytes);
  } catch (const std::exception&) {
    throw invalid(std::current_exception());
  }
  std::exception_ptr cause;
  // A location named twice is a doubt, so duplicate members are refused here.
  std::optional<json::Value> doc = parse_object(text, true, cause, "credential location file");
  if (!doc) throw invalid(cause);
  const json::Value* path = doc->find("path");
  if (path == nullptr || !path->is_string()) throw invalid(reason("credential location lacks a path text"));
  // A missing protection member means the protected store.
  std::string protection = "dpapi";
  if (const json::Value* p = doc->find("protection")) {
    if (!p->is_string()) throw invalid(reason("credential location protection is not a text"));
    protection = p->as_string();
  }
  // Schema is checked after path and protection, so a document that breaks several rules reports
  // the first of these.
  if (!schema_is_one(doc->find("schema"))) throw invalid(reason("credential location schema is missing or not 1"));
  const std::string& text_path = path->as_string();
  // A std::string can hold a NUL that would cut the path short, so one anywhere refuses it.
  if (!core::text::is_valid_utf8(text_path) || text_path.find('\0') != std::string::npos) {
    throw invalid(reason("credential location path is not a valid path"));
  }
  const fs::path chosen(text_path);
  // A relative path is refused, so the chosen file never depends on the process's working folder.
  if (!chosen.is_absolute()) throw invalid(reason("credential location path is not absolute"));
  const char* required = protection == "dpapi" ? DPAPI_FILE_NAME
                          : protection == "plaintext" ? PLAINTEXT_FILE_NAME
                                                      : nullptr;
  if (required == nullptr) throw invalid(reason("credential location protection is unknown"));
  // For example, protection "plaintext" with a path ending in the DPAPI file name is refused, so
  // each store only opens its own kind of file.
  if (chosen.filename().string() != required) throw invalid(reason("credential location file name does not fit its protection"));
  return {chosen, protection};
}

// Discards the kind, and throws just as _credential_location does for a bad location file.
fs::path credential_path(const fs::path& data_root) { return _credential_location(data_root).first; }

std::unique_ptr<CredentialStore> credential_store(const fs::path& data_root,
                                                  std::shared_ptr<const platform::DataProtection> protection) {
  auto [path, kind] = _credential_location(data_root);
  // Only "dpapi" or "plaintext" can come back here. The protection pointer is used only by the
  // protected store.
  if (kind == "plaintext") return std::make_unique<PlaintextCredentialStore>(std::move(path));
  return std::make_unique<DpapiCredentialStore>(std::move(path), std::move(protection));
}

}  // namespace secrets

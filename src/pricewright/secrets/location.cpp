/*
 * Chooses the credential file and its protection from the location file in the data root.
 * credential_location() falls back to the protected file under data_root only when lstat reports
 * that nothing stands at the location name. Any other state is read and judged, and every doubt
 * throws MSG_LOCATION_INVALID with the lower failure attached as cause. credential_path() and
 * credential_store() both reread the location file on each call.
 */
#include "pricewright/secrets/location.hpp"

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
using namespace internal;

// ---- selection ---------------------------------------------------------------------

std::pair<fs::path, std::string> credential_location(const fs::path& data_root) {
  const fs::path location = data_root / LOCATION_FILE_NAME;
  struct stat st {};
  // Any other lstat failure falls through to read_file, whose failure then makes the location
  // invalid rather than falling back to the default.
  if (::lstat(location.c_str(), &st) != 0 && errno == ENOENT) {
    return {data_root / DPAPI_FILE_NAME, "dpapi"};
  }
  const auto invalid = [](std::exception_ptr cause) {
    return SecretStoreError(MSG_LOCATION_INVALID, std::move(cause));
  };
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
  // A missing protection member means "dpapi"; a present one must be a text.
  std::string protection = "dpapi";
  if (const json::Value* p = doc->find("protection")) {
    if (!p->is_string()) throw invalid(reason("credential location protection is not a text"));
    protection = p->as_string();
  }
  // Schema is checked after path and protection, so a file failing several checks reports the
  // earliest failing one as cause.
  if (!schema_is_one(doc->find("schema"))) throw invalid(reason("credential location schema is missing or not 1"));
  const std::string& text_path = path->as_string();
  // A NUL byte cannot be part of a system path, so a path text holding one is refused.
  if (!core::text::is_valid_utf8(text_path) || text_path.find('\0') != std::string::npos) {
    throw invalid(reason("credential location path is not a valid path"));
  }
  const fs::path chosen(text_path);
  if (!chosen.is_absolute()) throw invalid(reason("credential location path is not absolute"));
  // Example: protection "plaintext" with path /mnt/x/credentials.json passes; the same path with
  // "dpapi" fails, since that name must be credentials.dpapi.
  const char* required = protection == "dpapi"       ? DPAPI_FILE_NAME
                         : protection == "plaintext" ? PLAINTEXT_FILE_NAME
                                                     : nullptr;
  if (required == nullptr) throw invalid(reason("credential location protection is unknown"));
  if (chosen.filename().string() != required)
    throw invalid(reason("credential location file name does not fit its protection"));
  return {chosen, protection};
}

fs::path credential_path(const fs::path& data_root) { return credential_location(data_root).first; }

std::unique_ptr<CredentialStore> credential_store(const fs::path& data_root,
                                                  std::shared_ptr<const platform::DataProtection> protection) {
  auto [path, kind] = credential_location(data_root);
  // Any other kind is "dpapi", as credential_location() returns only those two; a null protection
  // makes the store use the current user's.
  if (kind == "plaintext") return std::make_unique<PlaintextCredentialStore>(std::move(path));
  return std::make_unique<DpapiCredentialStore>(std::move(path), std::move(protection));
}

}  // namespace secrets

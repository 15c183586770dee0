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

namespace internal {

namespace {

json::ReadOptions read_options(bool reject_duplicates) {
  json::ReadOptions options;
  options.fractions = json::FractionMode::as_double;
  options.reject_duplicate_keys = reject_duplicates;
  return options;
}

// A cause that tells what went wrong without any of the text: JSON errors
// may quote the input, which here holds the secret.
std::exception_ptr sanitized(const core::JsonError& e, const char* what) {
  return std::make_exception_ptr(core::JsonError(e.reason(), what));
}

}  // namespace

std::exception_ptr reason(const char* what) { return std::make_exception_ptr(core::ValueError(what)); }

// schema must be numerically 1 (1 and 1.0); a boolean is not a number.
bool schema_is_one(const json::Value* schema) {
  if (schema == nullptr) return false;
  if (schema->is_integer()) return schema->integer_digits() == "1";
  if (schema->is_number()) return schema->as_double() == 1.0;
  return false;
}

// Parses a credential-like document; nullopt with `cause` set on failure.
std::optional<json::Value> parse_object(std::string_view text, bool reject_duplicates, std::exception_ptr& cause,
                                        const char* subject) {
  if (!core::text::is_valid_utf8(text)) {
    cause = std::make_exception_ptr(
        core::JsonError(core::JsonError::Reason::encoding, std::string(subject) + " is not UTF-8"));
    return std::nullopt;
  }
  try {
    json::Value doc = json::parse(text, read_options(reject_duplicates));
    if (!doc.is_object()) {
      cause = reason((std::string(subject) + " is not a JSON object").c_str());
      return std::nullopt;
    }
    return doc;
  } catch (const core::JsonError& e) {
    cause = sanitized(e, (std::string(subject) + " is not valid JSON").c_str());
  } catch (const std::exception&) {
    cause = reason((std::string(subject) + " could not be read as JSON").c_str());
  }
  return std::nullopt;
}

}  // namespace internal

}  // namespace secrets

#include "vantrel_customer/provider/strict_answers.hpp"

#define PW_PROVIDER_INTERNAL

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "platform/appdata.hpp"
#include "pricewright/trust_settings.hpp"

#include "vantrel_customer/provider/gateway.hpp"
#include "vantrel_customer/provider/internal.hpp"

namespace provider {

namespace fs = std::filesystem;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using core::sqlite::ColumnType;
using core::sqlite::Connection;
using core::sqlite::Statement;
using namespace internal;

// ---- strict decoding -----------------------------------------------------------------

core::json::Value safe_json(std::string_view raw) {
  core::json::ReadOptions options;
  options.fractions = core::json::FractionMode::as_decimal;
  options.allow_nonfinite = false;
  options.reject_duplicate_keys = true;
  options.detect_encoding = true;  // RFC 4627 detection; a UTF-8 BOM is skipped
  options.allow_bom = true;
  options.allow_lone_surrogates = true;
  options.allow_raw_surrogates = true;  // let through as those code points, never joined
  options.max_depth = 256;
  // The transport caps bodies at 4 MiB; a UTF-32 body grows at most to 3/4
  // of that once transcoded, so this limit never cuts an accepted body.
  options.max_bytes = MAX_READ_BYTES;
  try {
    return core::json::parse(raw, options);
  } catch (const core::JsonError& e) {
    if (e.reason() == core::JsonError::Reason::nonfinite) throw core::ValueError("nonfinite_json");
    if (e.reason() == core::JsonError::Reason::duplicate_key) throw core::ValueError("duplicate_json_key");
    throw;
  }
}

void NoRedirect::configure(core::http::Policy& policy) {
  policy.redirects = core::http::RedirectMode::refuse;
  policy.max_redirects = 0;
}

void NoRedirect::redirect_request() { throw core::ValueError("redirect_forbidden"); }

}  // namespace provider

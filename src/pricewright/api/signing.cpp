/*
 * Builds the three signing headers for a request and reads the marketplace's loosely typed flags.
 * The signature is an HMAC-SHA1 under the API secret over the key, nonce and endpoint joined with
 * no separator. Flags accept booleans, numbers and a few words.
 */
#include "pricewright/api/signing.hpp"

#define PW_API_INTERNAL

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <thread>
#include <utility>

#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"
#include "platform/named_mutex.hpp"
#include "pricewright/algorithms.hpp"
#include "pricewright/api/internal.hpp"
#include "pricewright/trust_settings.hpp"

namespace api {

namespace fs = std::filesystem;
using core::json::Object;
using core::json::Value;
using namespace internal;

// ---- signing and flags -------------------------------------------------------------

core::http::Headers signed_headers(const secrets::Credentials& credentials, std::string_view nonce,
                                   std::string_view endpoint) {
  std::string message = credentials.api_key();
  message.append(nonce);
  message.append(endpoint);
  return {{"x-api-key", credentials.api_key()},
          {"x-api-sign", core::crypto::hmac_sha1_hex(credentials.api_secret(), message)},
          {"x-api-nonce", std::string(nonce)}};
}

bool boolean_value(const Value& value) {
  switch (value.kind()) {
    case core::json::Kind::boolean:
      return value.as_bool();
    case core::json::Kind::integer:
      // Integers compare by their digit text, so a non-zero value too large for any machine
      // integer still reads as true.
      return value.integer_digits() != "0";
    case core::json::Kind::number:
      return value.as_double() != 0.0;
    default:
      break;
  }
  // Every other kind goes through its text. Null and empty values become the empty text and read
  // false, and so does any word not listed below, such as "no" or "off".
  std::string text = core::text::lower(core::text::strip(text_or_empty(value)));
  // Case folding maps the long s (U+017F) to "s"; lower-casing leaves it.
  for (std::size_t i; (i = text.find("\xc5\xbf")) != std::string::npos;) text.replace(i, 2, 1, 's');
  return text == "1" || text == "on" || text == "yes" || text == "true" || text == "enabled";
}

}  // namespace api

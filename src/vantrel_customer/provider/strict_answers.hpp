#pragma once
// Strict answers: marketplace answers decoded without loss or ambiguity
// (exact decimals, no NaN, no repeated keys), and redirects never followed.
// Threads: stateless; any call may run from any thread at once.
// Throws: safe_json core::ValueError ("provider_response_invalid" and the
// reader's codes); NoRedirect's hook core::ValueError "redirect_forbidden".
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"

namespace provider {

// Decodes a marketplace answer body: RFC 8259 with RFC 4627 encoding
// detection (a UTF-8 BOM skipped), numbers with a fraction or exponent as
// exact decimals as written, integers exact. Refusals are core::ValueError:
// "nonfinite_json" for NaN/Infinity/-Infinity, "duplicate_json_key" for a key
// repeated within one object, the reader's own message for anything else
// (syntax, encoding, depth and size limits). Never a partial value.
core::json::Value safe_json(std::string_view raw);

// The gateway's redirect step: every redirect is refused, so a request is
// never sent a second time, to any address.
struct NoRedirect {
  // Puts the refusal into a transport policy.
  static void configure(core::http::Policy& policy);
  // Always throws core::ValueError("redirect_forbidden").
  [[noreturn]] static void redirect_request();
};

}  // namespace provider

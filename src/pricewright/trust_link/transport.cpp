/*
 * Sends a JSON POST to the product server through a layered set of guards and returns the answer's
 * object. post_server picks an opener (the caller's or a new default one) and hands off to
 * post_server_to, which checks the path against ALLOWED_PATHS, refuses secret member names, writes
 * and size-checks the body, sends it through the opener, caps and parses the answer.
 * default_opener wraps core::http::send in a BufferedAnswer and turns redirect and size failures
 * into their own codes. Every failure leaves as a TrustLinkError, with any lower-level exception
 * nested as its cause.
 */
#include "pricewright/trust_link/transport.hpp"
#include "pricewright/trust_link/testing.hpp"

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

ServerAnswer::~ServerAnswer() = default;

// ---- signed server transport ----------------------------------------------------

namespace internal {

// The comparison lower-cases each member name first, so "Password" and "API_SECRET" are caught
// too; names inside arrays are reached because array elements are pushed as well, while string
// values themselves are never checked.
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

// The whole body is already in memory; each read returns a prefix from the start of the body, with
// no read position kept between calls.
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

// A new policy is built on every call, so each exchange gets its own connection with the given
// deadline and optional CA file captured by value.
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
      if (e.kind() == core::http::FailureKind::redirect) fail_with_cause("server_redirect_rejected");
      // The client stopped at byte MAX_RESPONSE_BYTES + 1.
      if (e.kind() == core::http::FailureKind::too_large) fail_with_cause("server_response_too_large");
      // Any other HTTP failure is rethrown as is; post_server_to then reports it as
      // "server_unavailable" with this error nested.
      throw;
    }
  };
}

json::Object post_server_to(std::string_view base_url, std::string_view path, const json::Object& payload,
                            const Opener& opener) {
  // The path is checked before anything else, so an unknown path is refused even when the payload
  // would also fail.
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
  // The limit applies to the written compact body, not to the payload's member count.
  if (body.size() > MAX_REQUEST_BYTES) throw TrustLinkError("request_too_large");

  core::http::Request request = json_post(std::string(base_url) + std::string(path), std::move(body));

  std::string data;
  try {
    std::unique_ptr<ServerAnswer> answer = opener(request, TIMEOUT);
    if (!answer) throw TrustLinkError("server_unavailable");
    if (answer->status() != 200) throw TrustLinkError("server_unavailable");
    // Reading one byte past the limit is what lets the size check below tell an answer of exactly
    // MAX_RESPONSE_BYTES from a longer one.
    data = answer->read(MAX_RESPONSE_BYTES + 1);
  } catch (const TrustLinkError&) {
    // TrustLinkErrors from the opener, such as the redirect and size codes, pass through unchanged
    // instead of being folded into "server_unavailable".
    throw;
  } catch (...) {
    fail_with_cause("server_unavailable");
  }
  if (data.size() > MAX_RESPONSE_BYTES) throw TrustLinkError("server_response_too_large");

  json::ReadOptions read_options;
  read_options.detect_encoding = true;
  read_options.allow_bom = true;
  read_options.allow_raw_surrogates = true;  // surrogate code points in the body pass as themselves
  json::Value parsed;
  try {
    parsed = json::parse(data, read_options);
  } catch (const std::exception&) {
    fail_with_cause("server_response_invalid");
  }
  // A valid JSON array, string or number is still refused: only an object counts as an answer.
  if (!parsed.is_object()) throw TrustLinkError("server_response_invalid");
  return std::move(parsed.as_object());
}

}  // namespace internal

core::http::Request json_post(std::string url, std::string body) {
  core::http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Cache-Control", "no-store"},
      {"User-Agent", "Orbisk-Vantrel/" + std::string(APP_VERSION)},
  };
  request.body = std::move(body);
  return request;
}

json::Object post_server(std::string_view path, const json::Object& payload, const PostOptions& options) {
  // An empty std::function counts as absent, so a default-constructed PostOptions gets the default
  // opener.
  if (options.opener) return internal::post_server_to(PUBLIC_BASE_URL, path, payload, options.opener);
  return internal::post_server_to(PUBLIC_BASE_URL, path, payload, internal::default_opener());
}

}  // namespace trust_link

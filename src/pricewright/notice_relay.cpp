/*
 * Sends named alert operations as size-checked JSON POSTs and keeps the session those operations
 * need. internal::send_to checks the operation name and the canonical body size before any
 * connection, posts without redirects, and wipes the request body on every path out. send is
 * send_to bound to the public base URL with an empty CA file. ManagedAlerts keeps a token and its
 * expiry under one mutex: call registers through its transport when needed, signs the operation
 * envelope under the lock, then sends it outside the lock, and invalidate wipes the token.
 */
#include "pricewright/notice_relay.hpp"
#include "pricewright/notice_relay/testing.hpp"

#include <cmath>
#include <utility>

#include "core/crypto.hpp"
#include "pricewright/notice_courier.hpp"
#include "pricewright/trust_settings.hpp"

namespace notice_relay {

namespace json = core::json;
namespace http = core::http;
using json::Object;
using json::Value;

namespace {

bool is_operation(std::string_view operation) {
  for (std::string_view known : OPERATIONS)
    if (known == operation) return true;
  return false;
}

}  // namespace

namespace internal {

Object send_to(std::string_view origin, std::string_view operation, const Object& payload, const std::string& ca_file) {
  // The name is checked before the URL is built, so only a name listed in OPERATIONS is ever
  // appended to the path.
  if (!is_operation(operation)) throw AlertError("alert_request_invalid");
  std::string body = notice_terms::canonical(Value(payload));
  // The limit applies to the canonical bytes that are actually sent: a 8193-byte body is refused
  // before any connection.
  if (body.size() > MAX_REQUEST_BYTES) throw AlertError("alert_request_invalid");

  http::Request request;
  request.method = "POST";
  // For "status" this gives origin followed by "/v1/tariff-pilot/alerts/status".
  request.url = std::string(origin) + std::string(PATH) + std::string(operation);
  request.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  request.body = std::move(body);

  http::Policy policy = notice_courier::NoRedirect::policy(TIMEOUT, MAX_REPLY_BYTES, ca_file);
  policy.only_success_status = 200;  // a 201 or 204 is refused unread
  Value parsed;
  try {
    const http::Response reply = http::send(request, policy);
    // Status and size are checked again here. The throw lands in the catch below, so the body is
    // wiped on this path too.
    if (reply.status != 200 || reply.body.size() > MAX_REPLY_BYTES) throw AlertError("alert_managed_unavailable");
    parsed = json::parse(reply.body);
  } catch (...) {
    // The cause (a status, a transport text, a parse position) is dropped:
    // the request carried the session token.
    core::crypto::secure_wipe(*request.body);
    throw AlertError("alert_managed_unavailable");
  }
  // On success the body is wiped before the shape check, so a non-object reply throws after the
  // wipe.
  core::crypto::secure_wipe(*request.body);
  // An array or scalar reply is refused like a transport failure.
  if (!parsed.is_object()) throw AlertError("alert_managed_unavailable");
  return std::move(parsed.as_object());
}

}  // namespace internal

Object send(std::string_view operation, const Object& payload) {
  // An empty CA file means no single-file trust restriction, as the test seam describes.
  return internal::send_to(trust_settings::PUBLIC_BASE_URL, operation, payload, {});
}

// An empty transport falls back to send, and an empty clock falls back to the system clock.
ManagedAlerts::ManagedAlerts(std::shared_ptr<const trust_link::InstallationIdentity> identity, Options options)
    : identity_(std::move(identity)),
      transport_(options.transport ? std::move(options.transport) : Transport(&notice_relay::send)),
      clock_(core::clock::or_system(std::move(options.clock))) {}

namespace {

// Truncates toward zero: 12.9 gives 12 and -2.5 gives -2.
std::int64_t whole(double seconds) { return static_cast<std::int64_t>(std::trunc(seconds)); }

}  // namespace

Object ManagedAlerts::call(std::string_view operation, const std::optional<Object>& data) {
  Object envelope;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Renews when no token is held or the expiry is within SESSION_MARGIN. With expires_ 1000, a
    // wall time of 995.0 renews, because 1000 <= 1000.
    if (token_.empty() || static_cast<double>(expires_) <= clock_->wall() + SESSION_MARGIN) {
      const Object registration =
          identity_->sign("alerts_register", Object{}, trust_link::SignOptions{std::nullopt, whole(clock_->wall())});
      // Registration uses the same transport as operations. Its reply is checked in full before
      // anything is stored, so a refused reply leaves token_ and expires_ as they were.
      const Object reply = transport_("register", registration);
      const Value* token = reply.find("session_token");
      const Value* expires_at = reply.find("expires_at");
      const bool token_ok = token && token->is_string() && token->as_string().starts_with(SESSION_TOKEN_PREFIX);
      // An expires_at that is absent, a float or a text becomes nullopt and is refused below.
      const std::optional<std::int64_t> expiry =
          expires_at && expires_at->is_integer() ? expires_at->as_int64() : std::nullopt;
      // Two readings of the clock, in this order, as a slow exchange may
      // have moved it.
      if (!token_ok || !expiry || !(clock_->wall() < static_cast<double>(*expiry)) ||
          !(static_cast<double>(*expiry) <= clock_->wall() + SESSION_MAX_SECONDS))
        throw AlertError("alert_session_invalid");
      // Reached only after every check has passed, so token_ and expires_ are always replaced
      // together.
      token_ = token->as_string();
      expires_ = *expiry;
    }
    // An absent data becomes an empty object, so the signed envelope always carries both members.
    Object fields{{"session_token", token_}, {"data", data ? *data : Object{}}};
    envelope = identity_->sign("alerts_" + std::string(operation), fields,
                               trust_link::SignOptions{std::nullopt, whole(clock_->wall())});
  }
  // The envelope is complete before the lock is released. A slow exchange therefore holds no lock,
  // and other threads can still renew or invalidate meanwhile.
  return transport_(operation, envelope);
}

void ManagedAlerts::invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Together with expires_ = 0, the empty token makes the next call register anew.
  core::crypto::secure_wipe(token_);
  expires_ = 0;
}

std::string ManagedAlerts::token() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_;
}

std::int64_t ManagedAlerts::expires() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expires_;
}

}  // namespace notice_relay

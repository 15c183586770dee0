/*
 * Builds one signed telemetry upload, posts it to the edge and decides from the answer when the
 * next upload is due. send_telemetry first checks the sample's member names and compares the clock
 * against the profile's stored next time, read with parse_integer_text. It then builds the payload
 * (telemetry_payload) and wraps it in an envelope, which signs the canonical bytes. The envelope
 * goes out through send_edge_, by default post_edge → post_edge_to → default_opener. Only the
 * stored next time outlives a call, and it is written after every exchange that was attempted,
 * whatever the outcome.
 */
#include "pricewright/uplink_beacon.hpp"
#include "pricewright/uplink_beacon/testing.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "pricewright/customer_state.hpp"

namespace uplink_beacon {

namespace json = core::json;
namespace http = core::http;

namespace {

// Throws `code` with the exception being handled attached as its cause.
// Only callable inside a catch block.
[[noreturn]] void fail_with_cause(const char* code) { std::throw_with_nested(TrustLinkError(code)); }

// The bound an out-of-range integer text collapses to, chosen by its sign alone.
std::int64_t saturate(bool negative) {
  return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// With the size equal to eleven, the eleven names being present leaves no room for an extra or
// duplicate member.
bool has_sample_fields(const json::Object& sample) {
  if (sample.size() != SAMPLE_FIELDS.size()) return false;
  return std::all_of(SAMPLE_FIELDS.begin(), SAMPLE_FIELDS.end(),
                     [&](std::string_view name) { return sample.contains(name); });
}

// The edge's interval: only a JSON integer counts (not a boolean, nor a
// number written with a fraction or an exponent, nor a text).
std::int64_t accepted_interval(const json::Object& reply) {
  // Absent, or not a JSON integer, gives 1800 s. An integer beyond int64 saturates by its sign.
  // The value is then clamped: 7200 → 3600, 10 → 300, and a huge negative number → 300.
  const json::Value* n = reply.find("next_upload_seconds");
  if (n == nullptr || !n->is_integer()) return DEFAULT_INTERVAL;
  const std::optional<std::int64_t> value = n->as_int64();
  const std::int64_t seconds = value ? *value : saturate(n->integer_digits().front() == '-');
  return std::clamp(seconds, MIN_INTERVAL, MAX_INTERVAL);
}

// Base64url without "=".
std::string b64(std::string_view data) { return core::crypto::base64url_encode(data); }

// Keys sorted at every depth, "," and ":", non-ASCII escaped, UTF-8.
std::string canonical(const json::Value& value) { return json::write_canonical(value); }

// Accepted needs both status 202 and "ok" being the boolean true. A 200 with "ok": true, or a 202
// with "ok": 1, counts as a refusal.
bool accepted(const EdgeAnswer& answer) {
  if (answer.status != 202) return false;
  const json::Value* ok = answer.reply.find("ok");
  return ok != nullptr && ok->is_bool() && ok->as_bool();
}

}  // namespace

// Both signs are allowed, but a bare "+" or an all-space text becomes empty here and is refused.
std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  while (!text.empty() && core::text::is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && core::text::is_ascii_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range is the wider one.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // After saturation the rest is still scanned, so a stray non-digit later in the text still
    // yields nullopt.
    if (saturated) continue;
    // The digit would push value below INT64_MIN: (kMin + digit) / 10 truncates toward zero, which
    // is the ceiling for negatives, so the test is exact.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return saturate(negative);
  if (negative) return value;
  // "9223372036854775808" accumulates to exactly INT64_MIN; negating it would overflow, so it
  // saturates to INT64_MAX. "-9223372036854775808" stays INT64_MIN.
  return value == kMin ? std::numeric_limits<std::int64_t>::max() : -value;
}

// ---- payload and envelope ------------------------------------------------------

namespace internal {

// issued_at is the caller's whole-second now, the same value later used to store the next time.
json::Object telemetry_payload(const trust_link::InstallationIdentity& identity, std::int64_t now,
                               const json::Object& sample) {
  json::Object payload;
  payload.set("typ", json::Value(PAYLOAD_TYPE));
  payload.set("schema_version", json::Value(SCHEMA_VERSION));
  payload.set("product_id", json::Value(PRODUCT_ID));
  payload.set("installation_id", json::Value(identity.installation_id()));
  // 18 random bytes encode to exactly 24 base64url characters with no padding. A new id is drawn
  // on every attempt, retries included.
  payload.set("event_id", json::Value(b64(core::crypto::random_bytes(EVENT_ID_BYTES))));
  payload.set("issued_at", json::Value(now));
  payload.set("sample", json::Value(sample));
  return payload;
}

json::Object envelope(const trust_link::InstallationIdentity& identity, const json::Object& payload) {
  // The same canonical bytes are both encoded and signed, so the signature covers exactly what the
  // edge decodes.
  const std::string bytes = canonical(json::Value(payload));
  json::Object result;
  // append_unchecked keeps insertion order: payload_b64 first, then signature_b64.
  result.append_unchecked("payload_b64", json::Value(b64(bytes)));
  result.append_unchecked("signature_b64", json::Value(b64(identity.sign_bytes(bytes))));
  return result;
}

// ---- edge transport ------------------------------------------------------------

EdgeOpener default_opener(const std::string& ca_file, std::chrono::milliseconds total_deadline) {
  // ca_file and the deadline are captured by value, so the opener stays usable after its arguments
  // are gone; a fresh Policy is built for each request.
  return [ca_file, total_deadline](const http::Request& request, std::chrono::seconds timeout) {
    http::Policy policy;
    policy.proxy = http::ProxyMode::ignore;
    policy.redirects = http::RedirectMode::refuse;
    policy.connect_timeout = timeout;
    policy.idle_timeout = timeout;
    policy.total_timeout = total_deadline;
    // Every status is an answer: its body is read up to one byte past the cap.
    policy.max_body = MAX_RESPONSE_BYTES;
    policy.error_body = http::ErrorBodyMode::read;
    policy.max_error_body = MAX_RESPONSE_BYTES + 1;
    policy.ca_file = ca_file;
    try {
      return http::send(request, policy);
    } catch (const http::HttpError& e) {
      // Redirect and oversize failures become their own codes, with the HttpError nested as the
      // cause. Any other failure is rethrown and becomes "edge_unavailable" in post_edge_to.
      if (e.kind() == http::FailureKind::redirect) fail_with_cause("edge_redirect_rejected");
      if (e.kind() == http::FailureKind::too_large) fail_with_cause("edge_response_too_large");
      throw;
    }
  };
}

EdgeAnswer post_edge_to(std::string_view origin, std::string_view path, const json::Object& envelope,
                        const EdgeOpener& opener) {
  // The path check, serialisation and size limit all come before any connection, so a refused
  // request costs no I/O.
  if (path != TELEMETRY_PATH) throw TrustLinkError("edge_path_rejected");
  // A text without a JSON form stops here as core::JsonError, before any I/O.
  std::string body = json::write_compact(json::Value(envelope));
  if (body.size() > MAX_REQUEST_BYTES) throw TrustLinkError("edge_request_too_large");

  http::Request request = trust_link::json_post(std::string(origin) + std::string(path), std::move(body));

  http::Response response;
  try {
    response = opener(request, TIMEOUT);
  } catch (const TrustLinkError&) {
    throw;
  } catch (...) {
    fail_with_cause("edge_unavailable");
  }
  if (response.body.size() > MAX_RESPONSE_BYTES) throw TrustLinkError("edge_response_too_large");

  json::ReadOptions read_options;
  // Fractions are read as exact decimals, and UTF-16/32 bodies or a BOM are accepted.
  read_options.fractions = json::FractionMode::as_decimal;
  read_options.detect_encoding = true;
  read_options.allow_bom = true;
  json::Value parsed;
  try {
    parsed = json::parse(response.body, read_options);
  } catch (const std::exception&) {
    fail_with_cause("edge_response_invalid");
  }
  const std::optional<std::string> retry_text = response.header("Retry-After");
  // An absent Retry-After reads as 0. An HTTP-date value is not an integer text and makes the
  // whole answer invalid.
  const std::optional<std::int64_t> retry = parse_integer_text(retry_text ? *retry_text : "0");
  if (!retry || !parsed.is_object()) throw TrustLinkError("edge_response_invalid");

  EdgeAnswer answer;
  answer.status = response.status;
  answer.reply = std::move(parsed.as_object());
  // Clamped to 0..3600: "-5" → 0, "7200" → 3600.
  answer.retry = std::clamp<std::int64_t>(*retry, 0, MAX_RETRY_AFTER);
  return answer;
}

}  // namespace internal

EdgeAnswer post_edge(std::string_view path, const json::Object& envelope, const EdgeOpener& opener) {
  if (opener) return internal::post_edge_to(EDGE_ORIGIN, path, envelope, opener);
  // No opener: a default connection with an empty ca_file and the 20 s total deadline.
  return internal::post_edge_to(EDGE_ORIGIN, path, envelope, internal::default_opener());
}

// ---- the beacon ------------------------------------------------------------------

MetaValues MetaValues::of(customer_state::CustomerState& state) {
  MetaValues meta;
  // Both lambdas hold `state` by reference, so the store must outlive every MetaValues copied from
  // this one.
  meta.get_meta = [&state](std::string_view key) { return state.get_meta(key); };
  meta.put_meta = [&state](std::string_view key, std::string_view value) { state.put_meta(key, value); };
  return meta;
}

UplinkBeacon::UplinkBeacon(std::shared_ptr<const trust_link::InstallationIdentity> identity,
                           customer_state::CustomerState& state, BeaconOptions options)
    : UplinkBeacon(std::move(identity), MetaValues::of(state), std::move(options)) {}

UplinkBeacon::UplinkBeacon(std::shared_ptr<const trust_link::InstallationIdentity> identity, MetaValues state,
                           BeaconOptions options)
    : identity_(std::move(identity)),
      state_(std::move(state)),
      clock_(core::clock::or_system(std::move(options.clock))),
      send_edge_(std::move(options.send_edge)) {
  if (!identity_) throw core::ValueError("installation_identity_required");
  if (!state_.get_meta || !state_.put_meta) throw core::ValueError("meta_values_required");
  // No sender given: post_edge with its default connection.
  if (!send_edge_) {
    send_edge_ = [](std::string_view path, const json::Object& envelope) { return post_edge(path, envelope); };
  }
}

bool UplinkBeacon::send_telemetry(const json::Object& sample) {
  if (!has_sample_fields(sample)) return false;
  // Read once, so the due check, issued_at and the stored next time all use the same second.
  const std::int64_t now = clock_->wall_whole();

  std::int64_t next = 0;
  const std::optional<std::string> stored = state_.get_meta(NEXT_AT_KEY);
  // An absent or empty stored text means due now; any other non-integer text stops the call.
  if (stored && !stored->empty()) {
    const std::optional<std::int64_t> parsed = parse_integer_text(*stored);
    // Fails safe: no upload until the value is an integer again.
    if (!parsed) throw core::ValueError("telemetry_next_at_invalid");
    next = *parsed;
  }
  if (now < next) return false;

  // Built outside the try, so a failure to build or sign passes to the caller and stores no next
  // time.
  const json::Object envelope = internal::envelope(*identity_, internal::telemetry_payload(*identity_, now, sample));

  const auto store_next = [&](std::int64_t delay) { state_.put_meta(NEXT_AT_KEY, std::to_string(now + delay)); };
  try {
    const EdgeAnswer answer = send_edge_(TELEMETRY_PATH, envelope);
    if (!accepted(answer)) {
      // The retry is clamped again because a custom send_edge_ may return any value, then raised
      // to the 300 s floor: 0 → 300, 1200 → 1200, 5000 → 3600.
      store_next(std::max(std::clamp<std::int64_t>(answer.retry, 0, MAX_RETRY_AFTER), MIN_INTERVAL));
      return false;
    }
    store_next(accepted_interval(answer.reply));
    return true;
  } catch (const TrustLinkError&) {
  } catch (const core::ValueError&) {
  } catch (const std::system_error&) {
  } catch (const core::FileError&) {
  } catch (const http::HttpError&) {
  }
  // Reached only through one of the caught exception types above; the next attempt is 300 s after
  // now.
  store_next(FAILURE_INTERVAL);
  return false;
}

}  // namespace uplink_beacon

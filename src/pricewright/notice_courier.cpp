/*
 * Posts alert notifications to Discord webhooks and reports each attempt as an outcome: accepted,
 * transient (with a retry delay), permanent or unknown. Destination secrets are sealed with the
 * platform data protection as base64 text and opened again with every failure reduced to one
 * custody code. send opens the job's cipher, checks the webhook address against WEBHOOK, builds
 * one embed, and posts it through opener_. The default opener only accepts the fixed webhook host,
 * swaps in its configured origin and refuses redirects. The address copies are wiped once the
 * exchange ends, and a 429 or 5xx reply gets its delay from the Retry-After header.
 */
#include "pricewright/notice_courier.hpp"
#include "pricewright/notice_courier/testing.hpp"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "platform/data_protection.hpp"
#include "pricewright/secrets.hpp"

namespace notice_courier {

namespace json = core::json;
namespace http = core::http;
using json::Array;
using json::Object;
using json::Value;

namespace {

bool token_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// After the prefix come 17 to 22 decimal digits, a slash, and a token of 40 to 200 characters from
// letters, digits, '_' and '-'. For example, prefix + 18 digits + "/" + a 68-character token
// passes. A trailing "?x" fails on the '?', and digits reaching the end means there is no slash.
bool WebhookRule::matches(std::string_view address) const noexcept {
  if (!address.starts_with(prefix)) return false;
  address.remove_prefix(prefix.size());
  std::size_t digits = 0;
  while (digits < address.size() && address[digits] >= '0' && address[digits] <= '9') ++digits;
  if (digits < 17 || digits > 22 || digits == address.size() || address[digits] != '/') return false;
  const std::string_view token = address.substr(digits + 1);
  if (token.size() < 40 || token.size() > 200) return false;
  for (char c : token)
    if (!token_char(c)) return false;
  return true;
}

// A value that is not a string fails with the same code as a badly shaped address.
std::string validate_webhook(const Value& value) {
  if (!value.is_string() || !WEBHOOK.matches(value.as_string())) throw AlertError("alert_discord_webhook_invalid");
  return value.as_string();
}

// ---- sealed destination secret --------------------------------------------------

std::string seal_secret(const Value& value) { return seal_secret(value, platform::user_data_protection()); }

// The canonical text is wiped on both the success and the failure path; base64 turns the protected
// blob into storable text.
std::string seal_secret(const Value& value, const platform::DataProtection& protection) {
  std::string plain = notice_terms::canonical(value);
  std::string blob;
  try {
    blob = secrets::protect(plain, SEAL_DESCRIPTION, protection);
  } catch (...) {
    core::crypto::secure_wipe(plain);
    throw;
  }
  core::crypto::secure_wipe(plain);
  return core::crypto::base64_encode(blob);
}

Object open_secret(const Value& value) { return open_secret(value, platform::user_data_protection()); }

// Each failure inside the try becomes custody_unavailable. The object check sits outside it, so a
// secret that opens but is not a JSON object keeps its own custody_invalid code.
Object open_secret(const Value& value, const platform::DataProtection& protection) {
  Value opened;
  {
    std::string plain;
    try {
      if (!value.is_string()) throw AlertError("alert_destination_custody_unavailable");
      const std::optional<std::string> blob = core::crypto::base64_decode(value.as_string());
      if (!blob) throw AlertError("alert_destination_custody_unavailable");
      plain = secrets::unprotect(*blob, protection);
      opened = json::parse(plain);
    } catch (...) {
      // Whatever failed (encoding, custody, JSON), the cause stays here: it
      // may describe the secret's bytes.
      core::crypto::secure_wipe(plain);
      throw AlertError("alert_destination_custody_unavailable");
    }
    core::crypto::secure_wipe(plain);
  }
  if (!opened.is_object()) throw AlertError("alert_destination_custody_invalid");
  return std::move(opened.as_object());
}

// ---- exchanges -------------------------------------------------------------------

http::Policy NoRedirect::policy(std::chrono::milliseconds timeout, std::size_t max_body, const std::string& ca_file) {
  // The proxy is ignored, redirects follow the member mode, one timeout bounds connecting, idling
  // and the whole exchange, and error bodies are skipped.
  http::Policy policy;
  policy.proxy = http::ProxyMode::ignore;
  policy.redirects = mode;
  policy.connect_timeout = timeout;
  policy.idle_timeout = timeout;
  policy.total_timeout = timeout;
  policy.max_body = max_body;
  policy.error_body = http::ErrorBodyMode::skip;
  policy.ca_file = ca_file;
  return policy;
}

namespace {

std::string_view trim_blanks(std::string_view text) {
  // ASCII white space at both ends: the only blanks a header value can hold
  // are ASCII.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Optional sign, digits with an optional fraction (or a fraction alone), an
// optional exponent: nothing else (no "inf", "nan", hex or "_").
bool decimal_number(std::string_view t) {
  // Examples: "1.5", ".5", "5." and "1e3" pass, while "." (no digits), "1e" (empty exponent) and
  // "0x1" fail.
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && core::text::is_ascii_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && core::text::is_ascii_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && core::text::is_ascii_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// Limits a delay to 0 through 3600 seconds: -1 gives 0, 2.9 gives 2, and 7200 gives 3600. Callers
// pass only finite values.
std::int64_t clamp_seconds(double seconds) {
  if (seconds <= 0) return 0;
  if (seconds >= 3600) return 3600;
  return static_cast<std::int64_t>(seconds);  // truncated toward zero
}

}  // namespace

namespace internal {

// Only the first header named Retry-After, compared without case, is read. A plain number is tried
// first, then a date. A missing or unparsable value gives 60 seconds.
std::int64_t retry_after_at(const http::Headers& headers, std::chrono::system_clock::time_point now) {
  std::string_view text;
  for (const auto& [name, value] : headers) {
    if (name.size() == 11 && ::strncasecmp(name.c_str(), "Retry-After", 11) == 0) {
      text = value;
      break;
    }
  }
  const std::string_view trimmed = trim_blanks(text);
  if (decimal_number(trimmed)) {
    // strtod needs a terminated string and the view may have none, so a copy is made.
    const std::string copy(trimmed);
    errno = 0;
    const double value = std::strtod(copy.c_str(), nullptr);
    // A number such as "1e400" passes the syntax check but overflows to infinity; it is not
    // clamped and falls through to the date parse instead.
    if (std::isfinite(value)) return clamp_seconds(value);
  }
  if (!trimmed.empty()) {
    // An HTTP date is whole seconds, so a positive date - now truncated
    // toward zero is date - ceil(now): the clock's fraction is kept.
    const auto whole_now = std::chrono::ceil<std::chrono::seconds>(now.time_since_epoch()).count();
    if (const auto seconds = http::parse_retry_after_or_date(trimmed, static_cast<std::int64_t>(whole_now))) {
      return *seconds;
    }
  }
  return 60;
}

// Splits the microseconds by floor division, so a negative input borrows from the seconds: -1
// gives seconds -1 and fraction 999999. A zero fraction is left out of the text.
std::string iso_timestamp(std::int64_t unix_micros) {
  std::int64_t seconds = unix_micros / 1000000;
  std::int64_t micros = unix_micros % 1000000;
  if (micros < 0) {
    micros += 1000000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buffer, static_cast<std::size_t>(n));
  if (micros != 0) {
    n = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  out.append("+00:00");
  return out;
}

DiscordWebhook::Opener webhook_opener(std::string origin, std::string ca_file) {
  return [origin = std::move(origin), ca_file = std::move(ca_file)](
             const http::Request& request, std::chrono::milliseconds timeout) -> http::Response {
    static constexpr std::string_view kFixedOrigin = "https://discord.com";
    http::Request pointed = request;
    // Only addresses the rule accepted reach here; anything else is not sent.
    if (!std::string_view(request.url).starts_with(std::string(kFixedOrigin) + "/"))
      throw http::HttpError(http::FailureKind::other, "HTTP request failed: other (address outside the webhook host)");
    pointed.url = origin + request.url.substr(kFixedOrigin.size());
    http::Policy policy = NoRedirect::policy(timeout, MAX_REPLY_READ, ca_file);
    // The body is only read to be discarded: a long one is cut, not a failure.
    policy.long_body = http::LongBodyMode::cut;
    return http::send(pointed, policy);
  };
}

}  // namespace internal

std::int64_t retry_after(const http::Headers& headers) {
  return internal::retry_after_at(headers, std::chrono::system_clock::now());
}

// ---- sender ------------------------------------------------------------------------

DiscordWebhook::DiscordWebhook(Options options)
    : opener_(options.opener ? std::move(options.opener) : internal::webhook_opener("https://discord.com", "")),
      unseal_(options.unseal ? std::move(options.unseal)
                             : Unseal([](const Value& cipher) { return open_secret(cipher); })) {}

namespace {

// Permanent with no status and no delay, used when the destination's secret cannot be opened or
// does not hold a valid webhook.
const DeliveryOutcome kUnopenable{"permanent", 0, 0};

}  // namespace

// The opened secret lives only inside the inner block. Every failure to open it or to validate the
// address ends as kUnopenable before any request is built.
DeliveryOutcome DiscordWebhook::send(const Object& job) const {
  std::string address;
  {
    const Value* destination = job.find("destination");
    const Value* cipher = destination && destination->is_object() ? destination->as_object().find("cipher") : nullptr;
    if (!cipher) return kUnopenable;
    try {
      Object opened = unseal_(*cipher);
      const Value* webhook = opened.find("webhook");
      if (!webhook) return kUnopenable;
      address = validate_webhook(*webhook);
    } catch (const AlertError&) {
      return kUnopenable;
    }
  }

  const Object& notification = job.at("notification").as_object();
  const std::string& severity = notification.at("severity").as_string();
  const auto now_micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  Object embed{
      {"title", notification.at("title").as_string()},
      {"description", notification.at("body").as_string()},
      {"color", (severity == "warning" || severity == "critical") ? COLOR_ALERT : COLOR_INFO},
      {"timestamp", internal::iso_timestamp(static_cast<std::int64_t>(now_micros))},
      {"footer", Object{{"text", "Vantrel \xC2\xB7 " + notification.at("source").as_string()}}},
  };
  const Object payload{
      {"username", Value(USERNAME)},
      {"allowed_mentions", Object{{"parse", Array{}}, {"users", Array{}}, {"roles", Array{}}, {"replied_user", false}}},
      {"embeds", Array{Value(std::move(embed))}},
  };

  http::Request request;
  request.method = "POST";
  // wait=true asks Discord to answer only after the message has been created.
  request.url = address + "?wait=true";
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(USER_AGENT)}};
  request.body = notice_terms::canonical(Value(payload));
  // The address is no longer needed once it is in request.url, which is itself wiped after the
  // exchange on both the failure and the success path.
  core::crypto::secure_wipe(address);

  http::Response reply;
  try {
    reply = opener_(request, SEND_TIMEOUT);
  } catch (const http::HttpError& e) {
    core::crypto::secure_wipe(request.url);
    // A declined redirect is an answer with a 3xx status.
    if (e.kind() == http::FailureKind::redirect && e.status() > 0) return {"permanent", e.status(), 0};
    return {"unknown", 0, 0};
  }
  core::crypto::secure_wipe(request.url);
  const long status = reply.status;
  // 2xx is accepted; 429 and 5xx are transient with the header's delay; anything else, such as
  // 404, is permanent.
  if (status >= 200 && status < 300) return {"accepted", status, 0};
  if (status == 429 || (status >= 500 && status < 600)) return {"transient", status, retry_after(reply.headers)};
  return {"permanent", status, 0};
}

}  // namespace notice_courier

#pragma once
// The chat-webhook channel of the alerts: which webhook addresses are
// acceptable, the sealed form in which a destination's address is kept, the
// reading of a provider's Retry-After, and the sender that posts one alert to
// one incoming webhook and reports a delivery outcome. Nothing is persisted
// and nothing is retried here; the queue owns retries.
//
// Threads: the free functions keep no state and run on any thread. A
// DiscordWebhook never changes after construction, so concurrent send()
// calls are safe; each blocks its thread for one exchange of at most
// SEND_TIMEOUT.
// Lifetimes: a DiscordWebhook owns copies of its collaborators.
// Throws: notice_terms::AlertError "alert_discord_webhook_invalid",
// "alert_destination_custody_unavailable", "alert_destination_custody_invalid"
// (see each function); seal_secret passes on secrets::SecretStoreError and
// the canonical form's value error. No error, text or log of this module
// ever holds a webhook address, a sealed secret or a reply body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "core/json.hpp"
#include "pricewright/notice_terms.hpp"

namespace platform {
class DataProtection;
}

namespace notice_courier {

using notice_terms::AlertError;

// The address rule: "https://" + WEBHOOK_HOST + "/api/webhooks/" + 17..22
// ASCII digits + "/" + 40..200 of [A-Za-z0-9_-], the whole text, case-sensitive.
// The host is fixed by the program, never chosen by the owner.
inline constexpr std::string_view WEBHOOK_HOST = "discord.com";
struct WebhookRule {
  std::string_view prefix;  // scheme, host and the webhook path up to the id
  bool matches(std::string_view address) const noexcept;
};
inline constexpr WebhookRule WEBHOOK{"https://discord.com/api/webhooks/"};

// `value` itself when it is a text the rule accepts (no trimming), else
// "alert_discord_webhook_invalid".
std::string validate_webhook(const core::json::Value& value);

// ---- sealed destination secret --------------------------------------------------

inline constexpr std::string_view SEAL_DESCRIPTION = "Orbisk Vantrel alert destination";

// canonical(value), protected for the current user with SEAL_DESCRIPTION,
// as standard padded base64. The value is not validated.
std::string seal_secret(const core::json::Value& value);
std::string seal_secret(const core::json::Value& value, const platform::DataProtection& protection);

// The object sealed in `value`. "alert_destination_custody_unavailable" when
// it is not a text, not strict standard base64 (padding required, no white
// space), does not open for this user, or is not UTF-8 JSON (the cause is
// dropped, never attached or logged); "alert_destination_custody_invalid"
// when the opened JSON is not an object.
core::json::Object open_secret(const core::json::Value& value);
core::json::Object open_secret(const core::json::Value& value, const platform::DataProtection& protection);

// ---- exchanges -------------------------------------------------------------------

// The redirect rule of both alert channels: every redirect is declined, so a
// 3xx ends the exchange (with its status) and its target is never contacted.
struct NoRedirect {
  static constexpr core::http::RedirectMode mode = core::http::RedirectMode::refuse;
  // One alert-channel exchange: direct connection (proxy settings ignored),
  // redirects declined, `timeout` for connecting, for each wait and as the
  // deadline of the whole exchange, a 2xx body capped at max_body (one byte
  // more is a too_large failure), error bodies left unread, TLS verified
  // against the system store or only `ca_file` when given.
  static core::http::Policy policy(std::chrono::milliseconds timeout, std::size_t max_body,
                                   const std::string& ca_file = {});
};

// Seconds to wait from the first Retry-After header (name in any case):
// a finite decimal number truncated toward zero, or an HTTP date less the
// current system time, either limited to 0..3600; anything else (absent,
// empty, a word, NaN, infinity) 60. Never fails.
std::int64_t retry_after(const core::http::Headers& headers);

// ---- sender ------------------------------------------------------------------------

inline constexpr std::chrono::seconds SEND_TIMEOUT{8};
inline constexpr std::size_t MAX_REPLY_READ = 8193;  // reply bytes read (and discarded) at most
inline constexpr std::string_view USER_AGENT = "Orbisk-Vantrel-Alerts/1";
inline constexpr std::string_view USERNAME = "Orbisk Vantrel";
inline constexpr std::int64_t COLOR_ALERT = 16729402;  // 0xFF453A, warning and critical
inline constexpr std::int64_t COLOR_INFO = 3199320;    // 0x30D158

// What a channel reports for one dispatch: `outcome` "accepted", "transient",
// "permanent" or "unknown" (this channel never says "submitted");
// `provider_status` the HTTP status or 0; `retry_after` 0..3600, 0 unless
// transient.
struct DeliveryOutcome {
  std::string outcome;
  long provider_status = 0;
  std::int64_t retry_after = 0;
  bool operator==(const DeliveryOutcome&) const = default;
};

class DiscordWebhook {
 public:
  // Performs one request within `timeout` and returns the answer for every
  // HTTP status (a body past MAX_REPLY_READ cut there); throws
  // core::http::HttpError when no answer came (its status() tells a declined
  // redirect's status).
  using Opener =
      std::function<core::http::Response(const core::http::Request& request, std::chrono::milliseconds timeout)>;
  // Opens a sealed destination secret into its object (AlertError when it
  // cannot).
  using Unseal = std::function<core::json::Object(const core::json::Value& cipher)>;

  struct Options {
    Opener opener;  // empty: a direct, redirect-declining HTTPS client per call
    Unseal unseal;  // empty: open_secret for the current user
  };

  // No I/O.
  explicit DiscordWebhook(Options options = {});

  // Posts the job's notification (title, body, severity, source) to the
  // address sealed in the job's destination `cipher`: at most one request,
  // never retried. A secret that is missing or does not open, or an address
  // the rule refuses, gives ("permanent", 0, 0) with nothing sent; a 2xx
  // answer ("accepted", status, 0); 429 and 5xx ("transient", status,
  // retry_after); any other status, a declined redirect included,
  // ("permanent", status, 0); no answer at all (connection, name, TLS,
  // time-out) ("unknown", 0, 0). Other errors (a job without a readable
  // notification) pass to the caller.
  DeliveryOutcome send(const core::json::Object& job) const;

 private:
  Opener opener_;
  Unseal unseal_;
};

}  // namespace notice_courier

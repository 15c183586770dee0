#pragma once
// The client of the maker's managed-alerts service (email and push): `send`,
// one guarded HTTPS POST of one named operation, and ManagedAlerts, which
// registers the installation for a short-lived session token, keeps it in
// memory only and signs every operation with the installation identity.
//
// Threads: send keeps no state and runs on any number of threads at once.
// ManagedAlerts may be called from several threads (the alert worker and
// dashboard requests): one mutex serialises the session check, a
// registration and the building of the operation envelope; the operation's
// own exchange runs outside it. No other lock is taken.
// Lifetimes: ManagedAlerts shares ownership of its identity and clock.
// Throws: notice_terms::AlertError "alert_request_invalid",
// "alert_managed_unavailable", "alert_session_invalid"; the canonical form's
// value error for a payload holding a NaN or infinity (before anything is
// sent); trust_link::TrustLinkError from signing. No error or text of this
// module ever holds the session token, an envelope or a reply.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "pricewright/notice_terms.hpp"
#include "pricewright/trust_link.hpp"

namespace notice_relay {

using notice_terms::AlertError;

inline constexpr std::string_view PATH = "/v1/tariff-pilot/alerts/";
inline constexpr auto OPERATIONS =
    std::to_array<std::string_view>({"register", "status", "events", "pairing", "revoke"});
inline constexpr std::size_t MAX_REQUEST_BYTES = 8192;
inline constexpr std::size_t MAX_REPLY_BYTES = 65536;
inline constexpr std::chrono::seconds TIMEOUT{8};
// The managed-alerts service's session tokens begin with this fixed text.
inline constexpr std::string_view SESSION_TOKEN_PREFIX = "mas_";
// A session is renewed once it has at most this many seconds left.
inline constexpr std::int64_t SESSION_MARGIN = 5;
// A registration may grant at most this many seconds.
inline constexpr std::int64_t SESSION_MAX_SECONDS = 900;

// POSTs canonical(payload) to PUBLIC_BASE_URL + PATH + operation with only
// Content-Type "application/json" and Cache-Control "no-store", no proxy, no
// redirect, TIMEOUT for the whole exchange, and returns the reply object.
// "alert_request_invalid" for an operation outside OPERATIONS or a body over
// MAX_REQUEST_BYTES (nothing sent); "alert_managed_unavailable" for every
// failure after that (no answer, a status other than 200, a body over
// MAX_REPLY_BYTES, a body that is not a UTF-8 JSON object).
core::json::Object send(std::string_view operation, const core::json::Object& payload);

class ManagedAlerts {
 public:
  using Transport = std::function<core::json::Object(std::string_view operation, const core::json::Object& payload)>;

  struct Options {
    Transport transport;                              // empty: send
    std::shared_ptr<const core::clock::Clock> clock;  // empty: the system clock
  };

  // No I/O.
  explicit ManagedAlerts(std::shared_ptr<const trust_link::InstallationIdentity> identity, Options options = {});

  // Registers first when there is no session or it has at most
  // SESSION_MARGIN seconds left, then sends the envelope "alerts_" +
  // operation with session_token and data (an empty object when absent or
  // empty) through the transport and returns its reply unchanged. An
  // unusable registration reply is "alert_session_invalid" and leaves the
  // session as it was; transport errors pass unchanged. The operation is not
  // checked here (send does that).
  core::json::Object call(std::string_view operation, const std::optional<core::json::Object>& data = std::nullopt);

  // Drops the session; the next call registers anew.
  void invalidate();

  // The session token (empty without a session) and its expiry (0 then).
  std::string token() const;
  std::int64_t expires() const;

 private:
  std::shared_ptr<const trust_link::InstallationIdentity> identity_;
  Transport transport_;
  std::shared_ptr<const core::clock::Clock> clock_;
  mutable std::mutex mutex_;  // guards token_ and expires_
  std::string token_;
  std::int64_t expires_ = 0;
};

}  // namespace notice_relay

#pragma once
// The telemetry uplink: wraps one health sample in a payload signed with the
// installation identity, posts it to the maker's edge service and stores in
// the profile when the next upload may be made, as the edge's answer (or the
// failure) dictates. The edge sets the pace: 300 to 3600 s after an accepted
// upload (1800 s when it names none), at least 300 s after a refusal, 300 s
// after a transport or format failure. The pacing survives restarts because
// it lives in the profile store's meta value "telemetry_next_at".
//
// Threads: one caller at a time (the service's telemetry thread); the beacon
// takes no lock of its own. The profile store serialises its own writes.
// post_edge keeps no state and may run on any thread.
//
// Lifetimes: the beacon shares the identity; the profile store (or whatever
// serves MetaValues) must outlive the beacon.
//
// Throws: post_edge throws trust_link::TrustLinkError with "edge_path_rejected",
// "edge_request_too_large", "edge_redirect_rejected", "edge_unavailable",
// "edge_response_too_large" or "edge_response_invalid", and core::JsonError for
// an envelope text that has no JSON form (before any I/O). send_telemetry turns
// those, value errors (core::ValueError) and operating-system or network
// errors (std::system_error, core::FileError, core::http::HttpError) of the
// exchange into false with the next attempt 300 s later; everything else
// passes: a profile store failure, a stored "telemetry_next_at" that is not an
// integer text (core::ValueError "telemetry_next_at_invalid", raised before
// anything is sent, so uploads stop until the value is mended), a sample
// text that has no JSON form (core::JsonError). The constructor throws
// core::ValueError "installation_identity_required" or "meta_values_required".
//
//   uplink_beacon::UplinkBeacon edge(identity, state, {.clock = clock});
//   bool accepted = edge.send_telemetry(sample);
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "pricewright/trust_link.hpp"
#include "pricewright/trust_settings.hpp"

namespace customer_state {
class CustomerState;
}

namespace uplink_beacon {

using trust_link::TrustLinkError;
using trust_settings::APP_VERSION;
using trust_settings::EDGE_ORIGIN;
using trust_settings::PRODUCT_ID;
using trust_settings::TELEMETRY_PATH;

// The exact member set of a telemetry sample; values are the service's.
inline constexpr auto SAMPLE_FIELDS = std::to_array<std::string_view>({
    "app_version",
    "protocol_version",
    "provider_health",
    "market_health",
    "queue_state",
    "last_action",
    "last_error_code",
    "rig_count",
    "pending_action_count",
    "provider_latency_ms",
    "server_latency_ms",
});
// The edge service reads exactly these eleven; a new one is a new schema.
static_assert(SAMPLE_FIELDS.size() == 11);

inline constexpr std::string_view NEXT_AT_KEY = "telemetry_next_at";
inline constexpr std::string_view PAYLOAD_TYPE = "vantrel_telemetry";
inline constexpr std::int64_t SCHEMA_VERSION = 2;
inline constexpr std::size_t EVENT_ID_BYTES = 18;

inline constexpr std::size_t MAX_REQUEST_BYTES = 8192;
inline constexpr std::size_t MAX_RESPONSE_BYTES = 8192;
// For connecting and for each wait on the connection.
inline constexpr std::chrono::seconds TIMEOUT{15};
// For the whole exchange, so a trickling edge cannot hold the telemetry
// thread past the service's shutdown budget.
inline constexpr std::chrono::seconds TOTAL_DEADLINE{20};

inline constexpr std::int64_t MIN_INTERVAL = 300;
inline constexpr std::int64_t MAX_INTERVAL = 3600;
inline constexpr std::int64_t DEFAULT_INTERVAL = 1800;
inline constexpr std::int64_t FAILURE_INTERVAL = 300;
inline constexpr std::int64_t MAX_RETRY_AFTER = 3600;

// What the edge answered, whatever the status.
struct EdgeAnswer {
  long status = 0;
  core::json::Object reply;
  std::int64_t retry = 0;  // Retry-After in whole seconds, 0..3600 (0 when absent)
};

// Performs one request within the time-out and returns the answer with its
// headers and at most MAX_RESPONSE_BYTES + 1 body bytes, whatever the status.
// A TrustLinkError thrown from it reaches post_edge's caller as it is; any
// other exception counts as "edge_unavailable".
using EdgeOpener =
    std::function<core::http::Response(const core::http::Request& request, std::chrono::seconds timeout)>;

// (path, upload envelope) -> the edge's answer. The default is post_edge.
using EdgeSender = std::function<EdgeAnswer(std::string_view path, const core::json::Object& envelope)>;

// POSTs the envelope to EDGE_ORIGIN + path (only TELEMETRY_PATH) with exactly
// Content-Type, Accept, Cache-Control and User-Agent, and returns the status,
// the reply object and the clamped Retry-After. An error status is an answer,
// not an error. Absent opener: a new connection per call that ignores
// proxies, refuses every redirect (one request, never a second) and verifies
// TLS against the system store. Codes: see the top of this header.
EdgeAnswer post_edge(std::string_view path, const core::json::Object& envelope, const EdgeOpener& opener = {});

// The two profile-store operations the beacon uses, nothing more.
struct MetaValues {
  std::function<std::optional<std::string>(std::string_view key)> get_meta;
  std::function<void(std::string_view key, std::string_view value)> put_meta;

  // get_meta and put_meta of `state`, which must outlive the result.
  static MetaValues of(customer_state::CustomerState& state);
};

// Collaborators given by name: UplinkBeacon(identity, state, {.clock = c}).
struct BeaconOptions {
  std::shared_ptr<const core::clock::Clock> clock = nullptr;  // absent: the system clock
  EdgeSender send_edge = nullptr;                             // absent: post_edge
};

class UplinkBeacon {
 public:
  // Keeps its collaborators; touches no file and no network.
  // core::ValueError "installation_identity_required" for a null identity,
  // "meta_values_required" for a MetaValues without both functions.
  UplinkBeacon(std::shared_ptr<const trust_link::InstallationIdentity> identity, customer_state::CustomerState& state,
               BeaconOptions options = {});
  UplinkBeacon(std::shared_ptr<const trust_link::InstallationIdentity> identity, MetaValues state,
               BeaconOptions options = {});

  // True when the edge accepted the sample. False without sending or storing
  // anything when the sample's member names are not exactly SAMPLE_FIELDS or
  // when now (whole seconds) is before the stored next time; otherwise the
  // upload is made and the next time stored, whatever the outcome.
  bool send_telemetry(const core::json::Object& sample);

 private:
  std::shared_ptr<const trust_link::InstallationIdentity> identity_;
  MetaValues state_;
  std::shared_ptr<const core::clock::Clock> clock_;
  EdgeSender send_edge_;
};

// The stored next time (NEXT_AT_KEY) as a number: a decimal integer text
// with surrounding ASCII white space, an optional sign and ASCII digits,
// saturated at the int64 range; nullopt for any other text. The service reads
// it the same way to skip a pass that is not due.
[[nodiscard]] std::optional<std::int64_t> parse_integer_text(std::string_view text);

}  // namespace uplink_beacon

#pragma once
// Test seams of the uplink: the signed payload and envelope on their own, and
// the exchange against another origin and trust (the tests' local fakes). The
// program reaches them only through UplinkBeacon and post_edge().
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pricewright/uplink_beacon.hpp"

namespace uplink_beacon {

namespace internal {
// The signed telemetry payload of one attempt, with a fresh event id.
core::json::Object telemetry_payload(const trust_link::InstallationIdentity& identity, std::int64_t now,
                                     const core::json::Object& sample);
// {"payload_b64", "signature_b64"} in this order, over the canonical payload.
core::json::Object envelope(const trust_link::InstallationIdentity& identity, const core::json::Object& payload);
// post_edge against another origin (tests' local fakes).
EdgeAnswer post_edge_to(std::string_view origin, std::string_view path, const core::json::Object& envelope,
                        const EdgeOpener& opener);
// The default connection, trusting only `ca_file` when it is not empty.
// Tests shorten the total deadline.
EdgeOpener default_opener(const std::string& ca_file = {}, std::chrono::milliseconds total_deadline = TOTAL_DEADLINE);
}  // namespace internal

}  // namespace uplink_beacon

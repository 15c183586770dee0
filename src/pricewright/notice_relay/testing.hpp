#pragma once
// Test seams of the managed-alert relay: the exchange against another origin
// and trust (the tests' local fakes). The program reaches it only through
// ManagedAlerts.
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pricewright/notice_relay.hpp"

namespace notice_relay {

namespace internal {
// send against another origin (tests' local fakes), trusting only `ca_file`
// when it is not empty.
core::json::Object send_to(std::string_view origin, std::string_view operation, const core::json::Object& payload,
                           const std::string& ca_file);
}  // namespace internal

}  // namespace notice_relay

#pragma once
// The exact price item of one marketplace price write, the one shape the
// advisor's permit covers and the gateway sends.
// Threads: stateless. Throws: TrustLinkError "premium_payload_invalid".
#include "core/json.hpp"
#include "pricewright/trust_link.hpp"

namespace advisor_link {

// The exact price item of one marketplace price write:
//   {"id":<rig id as a JSON integer>,"price":{"type":"th","BTC":{"price":"0.0001"}}}
// "premium_payload_invalid" when an argument does not have its form; each
// must be a text (std::string and const char* convert).
core::json::Object provider_price_payload(const core::json::Value& rig_id, const core::json::Value& candidate,
                                          const core::json::Value& currency, const core::json::Value& price_unit);

}  // namespace advisor_link

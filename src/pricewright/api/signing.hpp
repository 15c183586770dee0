#pragma once
// Request signing and the marketplace's lenient flag reading.
// Threads: stateless; any call may run from any thread at once.
// Throws: nothing beyond std::bad_alloc.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "pricewright/api/answers.hpp"
#include "pricewright/secrets.hpp"

namespace api {

// "x-api-key", "x-api-sign" (HMAC-SHA1 hex of key + nonce + endpoint under the
// secret), "x-api-nonce", in this order.
core::http::Headers signed_headers(const secrets::Credentials& credentials, std::string_view nonce,
                                   std::string_view endpoint);

// A marketplace flag read leniently: booleans as they are, numbers non-zero,
// texts "1", "on", "yes", "true", "enabled" (trimmed, any case).
bool boolean_value(const core::json::Value& value);

}  // namespace api

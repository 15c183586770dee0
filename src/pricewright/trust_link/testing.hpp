#pragma once
// Test seams of the signed transport: the exchange against another origin
// and trust (the tests' local fakes), and the secret-name check on its own.
// The program reaches them only through post_server().
#include <chrono>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pricewright/trust_link/transport.hpp"

namespace trust_link {

namespace internal {
// post_server against another origin (tests' local fakes).
core::json::Object post_server_to(std::string_view base_url, std::string_view path, const core::json::Object& payload,
                                  const Opener& opener);
// The default connection, trusting only `ca_file` when it is not empty.
// Tests shorten the total deadline.
Opener default_opener(const std::string& ca_file = {}, std::chrono::milliseconds total_deadline = TOTAL_DEADLINE);
// True when a member name at any depth is a secret's name, in any case.
bool has_secret_field(const core::json::Value& value);
}  // namespace internal

}  // namespace trust_link

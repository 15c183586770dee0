#pragma once
// Test seams of the webhook courier: the transport pointed at another origin
// and trust (the tests' local fakes), and the retry and timestamp rules on
// their own. The program reaches them only through DiscordWebhook.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/http.hpp"
#include "pricewright/notice_courier.hpp"

namespace notice_courier {

namespace internal {
// The webhook client against `origin` in place of "https://" + WEBHOOK_HOST
// (tests' local fakes), trusting only `ca_file` when it is not empty. The
// address rule stays in force: only the transport is pointed elsewhere.
DiscordWebhook::Opener webhook_opener(std::string origin, std::string ca_file);
// retry_after against a given current time, fraction of a second included.
std::int64_t retry_after_at(const core::http::Headers& headers, std::chrono::system_clock::time_point now);
// The embed timestamp of a UTC instant given in microseconds since the epoch.
std::string iso_timestamp(std::int64_t unix_micros);
}  // namespace internal

}  // namespace notice_courier

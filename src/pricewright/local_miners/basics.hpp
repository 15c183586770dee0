#pragma once
// The error and the fixed limits of local miner monitoring.
// Threads: everything here is immutable, except the test guard below (an
// atomic flag, safe from any thread).
// Throws: nothing.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace local_miners {

// The one refusal of local miner monitoring: a value error whose message and
// code are one snake_case code.
class LocalMinerError : public core::ValueError {
 public:
  explicit LocalMinerError(const std::string& code) : core::ValueError(code) {}
  ~LocalMinerError() override;
};

// The only cgminer commands the transport sends, besides "check".
inline constexpr auto READ_COMMANDS =
    std::to_array<std::string_view>({"devs", "pools", "stats", "estats", "summary", "version"});
// Adapter kinds.
inline constexpr std::string_view KIND_NANO = "orbisk_nano3s";
inline constexpr std::string_view KIND_CGMINER = "cgminer";
inline constexpr auto KINDS = std::to_array<std::string_view>({KIND_NANO, KIND_CGMINER});
// Cap on the bytes of one exchange and of one JSON reply.
inline constexpr std::size_t MAX_BYTES = 131072;
// Lifetime of candidates and freshness of samples, in seconds.
inline constexpr int FRESH_SECONDS = 60;

bool is_read_command(std::string_view command);
bool is_kind(std::string_view kind);

// Test seam: once called, the default connector and the system name lookup
// abort the process instead of touching the network, so a test that forgot
// to inject its own can never reach a real host. There is no way back.
void abort_on_system_network();

}  // namespace local_miners

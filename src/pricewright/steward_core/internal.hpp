#pragma once
// Shared by the service's own files only.
#ifndef PW_STEWARD_CORE_INTERNAL
#error "steward_core/internal.hpp is private to the steward_core library"
#endif
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "pricewright/steward_core.hpp"

namespace steward_core {
// Fills what is empty of the collaborator wiring with the profile's own:
// the local_miners component and its LocalMinerError, the notice_hub alert hub.
void wire_collaborators(Collaborators& collaborators);
}  // namespace steward_core

namespace steward_core::internal {

[[noreturn]] inline void refuse(const std::string& code) { throw StewardCoreError(code); }

// Non-empty and ASCII digits only.
bool all_digits(std::string_view text);
// Numeric order of two digit texts (leading zeros ignored); -1, 0 or 1.
int compare_digits(std::string_view a, std::string_view b);

using ServiceLock = std::unique_lock<std::recursive_timed_mutex>;

}  // namespace steward_core::internal

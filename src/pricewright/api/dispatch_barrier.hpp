#pragma once
// The per-key dispatch barrier that orders every request of one API key
// across threads and processes (and so keeps that key's nonces in order).
//
// Threads and locks: construction takes the process-wide dispatch lock, then
// the key's named mutex in the per-user folder (waiting up to 120 s); both
// stay held until destruction, which must happen on the constructing thread.
// Lifetimes: scoped; the process lock and the named mutex die with it.
// Throws: ApiError "dispatch_busy" (wait timed out, or this thread already
// holds the barrier), "dispatch_lock_unavailable" (the named mutex cannot be
// opened safely).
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

// The per-key dispatch barrier: the process-wide dispatch lock, then the
// machine-wide named mutex of the key's digest (120 s wait). Held for the
// scope's lifetime and released on every way out, on the thread that took
// it. Refusals (ApiError, no status): "dispatch_lock_unavailable" when the
// named mutex cannot be opened, "dispatch_busy" when its wait times out or
// when this thread already holds the barrier (a hook inside a request that
// starts another request would otherwise wait for itself).
class ProviderDispatchBarrier {
 public:
  explicit ProviderDispatchBarrier(std::string_view api_key);
  ~ProviderDispatchBarrier();
  ProviderDispatchBarrier(const ProviderDispatchBarrier&) = delete;
  ProviderDispatchBarrier& operator=(const ProviderDispatchBarrier&) = delete;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// True while the calling thread holds the dispatch barrier.
bool dispatch_held_by_current_thread() noexcept;
// The named mutex name of a key: the prefix and the SHA-256 hex of the key.
std::string dispatch_mutex_name(std::string_view api_key);

}  // namespace api

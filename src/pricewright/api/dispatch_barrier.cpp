/*
 * Each request of one API key is ordered here. The constructor first takes the process-wide
 * dispatch lock. It then copies the folder and wait from the shared settings under their own mutex
 * and waits for the key's named mutex. Only when both are held does it set the thread-local flag.
 * The destructor undoes these steps in reverse: named mutex, then flag, then process lock. The
 * process lock is released from its unique_lock and later unlocked by hand, so construction and
 * destruction must run on the same thread.
 */
#include "pricewright/api/dispatch_barrier.hpp"

#define PW_API_INTERNAL

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>
#include <thread>
#include <utility>

#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"
#include "platform/named_mutex.hpp"
#include "pricewright/algorithms.hpp"
#include "pricewright/api/internal.hpp"
#include "pricewright/trust_settings.hpp"

namespace api {

namespace fs = std::filesystem;
using core::json::Object;
using core::json::Value;
using namespace internal;

// ---- dispatch barrier ------------------------------------------------------------

struct ProviderDispatchBarrier::Held {
  // The named-mutex lock that the destructor releases, kept out of the header's types.
  platform::NamedMutexLock named;
};

bool dispatch_held_by_current_thread() noexcept { return t_holds_dispatch; }

// Equal keys always give the same name. The name carries only the key's digest, never the key
// text.
std::string dispatch_mutex_name(std::string_view api_key) {
  return DISPATCH_MUTEX_PREFIX + core::crypto::sha256_hex(api_key);
}

ProviderDispatchBarrier::ProviderDispatchBarrier(std::string_view api_key) {
  // The process lock is not re-entrant: a second entry from the holding
  // thread (a hook starting a request) would wait for itself for ever.
  if (t_holds_dispatch) throw ApiError("dispatch_busy", "MRR request ordering is busy; retry later");
  std::unique_lock<std::mutex> process_lock(g_dispatch_lock);
  platform::NamedMutexSettings settings;
  std::chrono::milliseconds wait;
  {
    // Folder and wait are copied together under the settings mutex, so a test seam changing them
    // at that moment cannot give a mixed pair.
    std::lock_guard<std::mutex> g(barrier_settings().mutex);
    settings.folder = barrier_settings().folder;
    wait = barrier_settings().wait;
  }
  platform::NamedMutexLock named;
  try {
    named = platform::lock_named_mutex(dispatch_mutex_name(api_key), wait, settings);
  } catch (const core::FileError&) {
    throw ApiError("dispatch_lock_unavailable", "MRR request ordering is unavailable");
  }
  // A lock that does not own the mutex means the wait ran out; throwing here also unlocks the
  // process lock through process_lock.
  if (!named.owns()) throw ApiError("dispatch_busy", "MRR request ordering is busy; retry later");
  held_ = std::make_unique<Held>(Held{std::move(named)});
  // Released only after every throw above, so any failed construction leaves the process lock
  // free.
  process_lock.release();  // stays locked until the destructor
  t_holds_dispatch = true;
}

ProviderDispatchBarrier::~ProviderDispatchBarrier() {
  // The named mutex goes first, while the process lock still keeps this process's other threads
  // from reaching for it.
  held_->named.release();
  held_.reset();
  t_holds_dispatch = false;
  g_dispatch_lock.unlock();
}

}  // namespace api

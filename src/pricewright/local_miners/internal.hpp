#pragma once
// Internals of local_miners, shared by its own files only.
#ifndef PW_LOCAL_MINERS_INTERNAL
#error "local_miners/internal.hpp belongs to local_miners alone"
#endif
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mutex.hpp"
#include "pricewright/local_miners/connections.hpp"

namespace local_miners {

// Aborts, naming `what` on standard error, once abort_on_system_network ran.
void abort_if_system_network_forbidden(const char* what);

// An HTTP/1.x response read from raw bytes: the status line and headers, and
// how the body is framed. LocalMinerError "nano_http_invalid" for anything
// that is not a well-formed HTTP/1.0 or HTTP/1.1 response head.
struct HttpReply {
  enum class Framing { length, chunked, until_close };
  int status = 0;
  std::size_t body_start = 0;
  Framing framing = Framing::until_close;
  std::size_t content_length = 0;
};
HttpReply parse_http_reply(std::string_view raw);
// The body after the head, at most `cap` bytes: as far as it goes when
// shorter than its Content-Length; "nano_http_invalid" for a broken chunked
// body.
std::string body_of(const HttpReply& reply, std::string_view raw, std::size_t cap);

// The latest sample of a paired miner: a reading, or the code of a failed
// refresh (an error sample: no metrics, no capabilities).
struct DeviceSample {
  std::optional<MinerReading> reading;
  std::string error;
  std::int64_t observed_at = 0;
};

struct Candidate {
  MinerReading reading;
  std::int64_t observed_at = 0;
};

// The shared state of LocalMinerConnections; the monitor and discovery
// threads hold it too.
struct LocalMinerConnections::State : std::enable_shared_from_this<LocalMinerConnections::State> {
  // Fixed at construction.
  std::filesystem::path path;
  std::shared_ptr<const MinerProbe> probe;
  Resolver resolver;
  std::shared_ptr<const core::clock::Clock> clock;
  Admission admission;
  ListingGuard listing_guard;
  double interval = 30.0;
  std::function<int()> jitter;
  std::shared_ptr<const core::clock::Clock> monotonic;
  std::function<void(const core::threads::Event&, double)> waiter;
  std::function<void(std::size_t)> on_save_progress;

  // The one-permit operation slot, taken without waiting.
  std::atomic<bool> operation_busy{false};
  core::threads::Event stop;  // set once, at shutdown
  core::threads::Event wake;

  mutable core::RecursiveTimedMutex lock;
  std::vector<core::json::Object> pairs GUARDED_BY(lock);  // pairing order, each row in its own member order
  std::map<std::string, DeviceSample> samples GUARDED_BY(lock);
  std::vector<std::pair<std::string, Candidate>> candidates GUARDED_BY(lock);  // token -> candidate, insertion order
  std::map<std::string, double> due GUARDED_BY(lock);                          // physical_id -> next poll (monotonic)
  ListingIdsProvider provider GUARDED_BY(lock);
  // Assigned under lock, and never again once stop is set.
  core::threads::NamedThread thread GUARDED_BY(lock);

  // Refuses once stopping, then asks the admission.
  void running() const;
  // Writes every pair to the file atomically (FileError on failure).
  void save() const REQUIRES(lock);
  // Index of the pair with this identity, or npos.
  std::size_t find_pair(std::string_view physical_id) const REQUIRES(lock);
  core::json::Object inspect_one(std::string_view kind, const std::string& ip, bool identity_only) EXCLUDES(lock);
  // Reads a paired miner and stores its sample (the work of refresh without
  // the operation slot and the view).
  void refresh_device(const std::string& physical_id) EXCLUDES(lock);
  // Takes the lock, which a caller may hold already (unpair does).
  core::json::Object view(const ListingIds& known_ids) const;
  // Starts the monitor when there is something to watch.
  void ensure_monitor() REQUIRES(lock);
  static void monitor_loop(const std::shared_ptr<State>& self);
};

// Holds the operation slot for a scope.
class OperationSlot {
 public:
  explicit OperationSlot(std::atomic<bool>& busy);
  ~OperationSlot() { busy_.store(false); }
  OperationSlot(const OperationSlot&) = delete;
  OperationSlot& operator=(const OperationSlot&) = delete;

 private:
  std::atomic<bool>& busy_;
};

}  // namespace local_miners

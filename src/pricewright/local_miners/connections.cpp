// LocalMinerConnections: construction and the paired-miner file, candidates,
// inspection, discovery, pairing, refresh and unpairing.
#define PW_LOCAL_MINERS_INTERNAL
#include "pricewright/local_miners/connections.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "pricewright/local_miners/addresses.hpp"
#include "pricewright/local_miners/internal.hpp"

namespace local_miners {

namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

// Exactly the members every stored row has: check_row requires each one as a string and the same
// member count, and pair writes these same keys from a fresh reading.
constexpr std::string_view kRowMembers[] = {"physical_id",
                                            "adapter",
                                            "ip",
                                            "model",
                                            "firmware",
                                            "api_version",
                                            "software_version",
                                            "adapter_version",
                                            "identity_hint",
                                            "algorithm",
                                            "catalog_key",
                                            "catalog_version",
                                            "rig_id"};
// Cap on each row text, counted in code points rather than bytes.
constexpr std::size_t kMaxRowText = 160;
// Upper bound on discovery threads; a subnet with fewer hosts gets one thread per host.
constexpr int kDiscoveryWorkers = 4;
constexpr std::string_view kDiscoveryNote =
    "Identity probes only. Select a candidate to read capabilities before pairing.";

// Every rule the mapping file breaks ends in this one code, so the constructor throws instead of
// starting with only part of the pairs.
[[noreturn]] void file_invalid() { throw LocalMinerError("local_mapping_file_invalid"); }

// Lower-case hex only: a 64-character id with any upper-case letter is refused.
bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// 1 to 20 decimal digits without a leading zero.
bool is_rig_id(std::string_view s) {
  // For example "42" passes, while "" and "007" fail.
  return !s.empty() && s.size() <= 20 && s.front() != '0' &&
         s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Uses at(), so it is meant for rows already checked or built with every member present.
const std::string& row_text(const Object& row, std::string_view key) { return row.at(key).as_string(); }

// Checks one row read from the file against the rows before it.
void check_row(const Value& value, const std::vector<Object>& earlier) {
  if (!value.is_object()) file_invalid();
  const Object& row = value.as_object();
  // A missing or non-string member makes the file invalid; the returned reference points into the
  // row itself.
  auto text_of = [&](std::string_view key) -> const std::string& {
    const Value* v = row.find(key);
    if (v == nullptr || !v->is_string()) file_invalid();
    return v->as_string();
  };
  const std::string& physical_id = text_of("physical_id");
  if (!is_lower_hex64(physical_id)) file_invalid();
  const std::string& adapter = text_of("adapter");
  if (!is_kind(adapter)) file_invalid();
  if (!is_rig_id(text_of("rig_id"))) file_invalid();
  for (const auto& other : earlier) {
    if (row_text(other, "physical_id") == physical_id) file_invalid();
  }
  // Because the loop below requires every listed key, an equal count also means the row has no
  // extra members.
  if (row.size() != std::size(kRowMembers)) file_invalid();
  for (auto key : kRowMembers) {
    // Lone surrogates (escaped in the file, WTF-8 here) count as one
    // character each, like every other code point: count the lead bytes.
    const std::string& text = text_of(key);
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx); for example "é" is two bytes
    // but counts as one.
    const auto count =
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    if (static_cast<std::size_t>(count) > kMaxRowText) file_invalid();
  }
  // For example adapter "cgminer" requires adapter_version "cgminer:v1".
  if (text_of("adapter_version") != adapter + ":v1") file_invalid();
  // A file written under another capability catalog version is refused as a whole, not migrated.
  if (text_of("catalog_version") != CAPABILITY_CATALOG_VERSION) file_invalid();
  const std::string& ip = text_of("ip");
  for (const auto& other : earlier) {
    if (row_text(other, "ip") == ip) file_invalid();
  }
  try {
    // The canonical text is discarded; the call only proves the stored ip is a private host
    // address.
    local_ipv4(ip);
  } catch (const LocalMinerError&) {
    file_invalid();
  }
}

// Returns the checked rows in file order; a missing file gives an empty list, every other problem
// gives "local_mapping_file_invalid".
std::vector<Object> load_pairs(const std::filesystem::path& path) {
  std::string bytes;
  try {
    // The bound holds on the read itself, whatever the size said before.
    bytes = core::files::read_file(path, MAPPING_FILE_MAX_BYTES);
  } catch (const core::FileError& e) {
    // Only a missing file is accepted; any other read failure, including the size bound, is
    // invalid.
    if (e.error_number() == ENOENT) return {};
    file_invalid();
  }
  // Encoding is checked before parsing, so bad bytes never reach the JSON reader.
  if (!core::text::is_valid_utf8(bytes)) file_invalid();
  Value doc;
  try {
    core::json::ReadOptions options;
    options.fractions = core::json::FractionMode::as_decimal;
    options.max_bytes = MAPPING_FILE_MAX_BYTES;
    doc = core::json::parse(bytes, options);
  } catch (const core::JsonError&) {
    file_invalid();
  }
  if (!doc.is_object()) file_invalid();
  const Value* version = doc.find("version");
  // The version is compared by its integer digit text, so only the integer 1 is accepted.
  if (version == nullptr || !version->is_integer() || version->integer_digits() != "1") file_invalid();
  const Value* pairs = doc.find("pairs");
  // More than MAX_PAIRS (128) rows is refused before any row is checked.
  if (pairs == nullptr || !pairs->is_array() || pairs->as_array().size() > MAX_PAIRS) file_invalid();
  std::vector<Object> rows;
  for (const auto& value : pairs->as_array()) {
    // Each row is checked against the rows accepted so far, then kept.
    check_row(value, rows);
    rows.push_back(value.as_object());
  }
  return rows;
}

// The probe's reading plus observed_at and the one-time token that pair later looks up.
Object candidate_json(const Candidate& c, const std::string& token) {
  Object out = c.reading.to_json();
  out.set("observed_at", Value(static_cast<long long>(c.observed_at)));
  out.set("candidate_token", token);
  return out;
}

int secure_jitter() {
  // Uniform 0..5 from a secure source (rejecting the bytes that would bias it).
  for (;;) {
    const auto b = static_cast<unsigned char>(core::crypto::random_bytes(1)[0]);
    // 252 is the largest multiple of 6 not above 256, so bytes 252 to 255 are drawn again; for
    // example 250 gives 250 % 6 = 4.
    if (b < 252) return b % 6;
  }
}

}  // namespace

OperationSlot::OperationSlot(std::atomic<bool>& busy) : busy_(busy) {
  // One atomic exchange: of two concurrent callers only one sees false, and the other is refused
  // at once without waiting.
  if (busy_.exchange(true)) throw LocalMinerError("local_device_operation_busy");
}

// ---- construction ----------------------------------------------------------------

LocalMinerConnections::LocalMinerConnections(const std::filesystem::path& root, LocalMinerOptions options)
    : state_(std::make_shared<State>()) {
  // Every member is set before the file is loaded; a load failure throws out of the constructor.
  State& s = *state_;
  s.path = root / std::string(MAPPING_FILE_NAME);
  s.probe = options.probe ? std::move(options.probe) : std::make_shared<const MinerProbe>();
  s.resolver = options.resolver ? std::move(options.resolver)
                                : Resolver([](std::string_view address) { return resolve_local(address); });
  s.clock = core::clock::or_system(std::move(options.clock));
  s.admission = std::move(options.admission);
  s.listing_guard = std::move(options.listing_guard);
  s.interval = options.monitor.interval;
  s.jitter = options.monitor.jitter ? std::move(options.monitor.jitter) : std::function<int()>(&secure_jitter);
  // Without its own monotonic clock the monitor uses the wall clock object given for freshness.
  s.monotonic = options.monitor.monotonic ? std::move(options.monitor.monotonic) : s.clock;
  if (options.monitor.waiter) {
    s.waiter = std::move(options.monitor.waiter);
  } else {
    // The default waiter holds its own share of the monotonic clock.
    s.waiter = [clock = s.monotonic](const core::threads::Event& wake, double seconds) { clock->wait(wake, seconds); };
  }
  s.on_save_progress = std::move(options.on_save_progress);
  s.pairs = load_pairs(s.path);
}

// Only begins the shutdown; it does not wait for the monitor thread.
LocalMinerConnections::~LocalMinerConnections() { begin_shutdown(); }

const std::filesystem::path& LocalMinerConnections::path() const noexcept { return state_->path; }

// ---- shared steps ------------------------------------------------------------------

void LocalMinerConnections::State::running() const {
  // The stop flag is checked before the admission, so a stopping component refuses without calling
  // the admission.
  if (stop.is_set()) throw LocalMinerError("local_device_monitor_stopping");
  if (admission) admission();
}

// Writes the whole pairs list as compact {"version":1,"pairs":[...]}, creating the folder on first
// save, and replaces the file atomically through a temporary file with mode 0600. pair and unpair
// call it with the miner lock held.
void LocalMinerConnections::State::save() const {
  Array rows;
  for (const auto& row : pairs) rows.emplace_back(row);
  const std::string data = core::json::write_compact(Value(Object{{"version", 1}, {"pairs", std::move(rows)}}));
  const auto folder = path.parent_path();
  if (!folder.empty()) core::files::create_directories(folder);
  core::files::AtomicWriteOptions options;
  options.temp_prefix = std::string(MAPPING_FILE_NAME) + ".";
  options.temp_suffix = ".tmp";
  options.mode = 0600;
  options.on_progress = on_save_progress;
  core::files::atomic_replace(path, data, options);
}

// Linear scan over at most 128 rows; npos when the id is not paired.
std::size_t LocalMinerConnections::State::find_pair(std::string_view physical_id) const {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (row_text(pairs[i], "physical_id") == physical_id) return i;
  }
  return std::string::npos;
}

// The miner read runs before the lock is taken; only the candidate list is changed under the lock.
core::json::Object LocalMinerConnections::State::inspect_one(std::string_view kind, const std::string& ip,
                                                             bool identity_only) {
  running();
  Candidate candidate{probe->read(kind, ip, identity_only), 0};
  // The observed time is taken after the read finishes, so a slow read does not shorten the
  // candidate's life.
  candidate.observed_at = clock->wall_whole();
  core::MutexLock guard(lock);
  const double now = clock->wall();
  // Drops candidates older than FRESH_SECONDS (60) and any stamped in the future, as when the wall
  // clock stepped back.
  std::erase_if(candidates, [&](const auto& entry) {
    const double age = now - static_cast<double>(entry.second.observed_at);
    return !(age >= 0 && age <= FRESH_SECONDS);
  });
  // New candidates are appended, so the front entry is the oldest; at 32 it makes room for the new
  // one.
  if (candidates.size() >= MAX_CANDIDATES) candidates.erase(candidates.begin());
  // 24 random bytes encode to a 32-character base64url token.
  std::string token = core::crypto::base64url_encode(core::crypto::random_bytes(24));
  Object out = candidate_json(candidate, token);
  candidates.emplace_back(std::move(token), std::move(candidate));
  return out;
}

// ---- owner operations --------------------------------------------------------------

core::json::Object LocalMinerConnections::inspect(std::string_view kind, std::string_view address, bool consent) {
  // Cheap argument checks come before the stop/admission check and before taking the operation
  // slot.
  if (!consent) throw LocalMinerError("local_connection_consent_required");
  if (!is_kind(kind)) throw LocalMinerError("miner_adapter_invalid");
  state_->running();
  OperationSlot slot(state_->operation_busy);
  // Name resolution runs while the slot is held but outside the miner lock.
  const std::string ip = state_->resolver(address);
  return state_->inspect_one(kind, ip, false);
}

core::json::Object LocalMinerConnections::discover(std::string_view kind, std::string_view cidr, bool consent) {
  if (!consent) throw LocalMinerError("local_discovery_consent_required");
  if (!is_kind(kind)) throw LocalMinerError("miner_adapter_invalid");
  state_->running();
  // The subnet is checked before the slot is taken, so a bad subnet is refused without occupying
  // the slot.
  const std::vector<std::string> hosts = discovery_hosts(cidr);
  OperationSlot slot(state_->operation_busy);

  // What the workers share; each takes the next host in address order.
  struct Job {
    std::shared_ptr<State> state;
    std::string kind;
    std::vector<std::string> hosts;
    std::vector<std::optional<Object>> results;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::exception_ptr error;
  };
  auto job = std::make_shared<Job>();
  job->state = state_;
  job->kind = std::string(kind);
  job->hosts = hosts;
  job->results.resize(hosts.size());
  std::vector<core::threads::NamedThread> workers;
  // For example a /28 gives 14 hosts and 4 workers, a /30 gives 2 hosts and 2 workers.
  const int count = std::min<int>(kDiscoveryWorkers, static_cast<int>(hosts.size()));
  workers.reserve(static_cast<std::size_t>(count));
  for (int w = 0; w < count; ++w) {
    // Each worker keeps its own share of the job, so the shared data lives as long as any worker.
    workers.emplace_back("VantrelLocalDiscovery-" + std::to_string(w + 1), [job] {
      for (;;) {
        if (job->failed.load()) return;  // probes not yet started are dropped
        // fetch_add hands each host index to exactly one worker.
        const std::size_t i = job->next.fetch_add(1);
        if (i >= job->hosts.size()) return;
        try {
          // Results are stored by host index, so candidates come out in address order whatever the
          // worker timing.
          job->results[i] = job->state->inspect_one(job->kind, job->hosts[i], true);
        } catch (const LocalMinerError&) {
          // This host gives no candidate.
        } catch (...) {
          // Only the first unexpected error is kept; setting failed stops every worker before its
          // next probe.
          std::lock_guard guard(job->mutex);
          if (!job->error) job->error = std::current_exception();
          job->failed.store(true);
        }
      }
    });
  }
  // All workers are joined before any error is rethrown, so no probe thread outlives the call.
  for (auto& w : workers) w.join();
  if (job->error) std::rethrow_exception(job->error);
  Array candidates;
  for (auto& r : job->results) {
    if (r) candidates.emplace_back(std::move(*r));
  }
  // scanned counts every planned host, including hosts skipped after a failure.
  return Object{{"scanned", static_cast<long long>(hosts.size())},
                {"candidates", std::move(candidates)},
                {"read_only", true},
                {"note", std::string(kDiscoveryNote)}};
}

core::json::Object LocalMinerConnections::pair(std::string_view token, std::string_view rig_id_text,
                                               const ListingIds& known_ids, bool confirm) {
  const std::string rig_id(rig_id_text);
  // A rig id the file could not hold again is no owned listing either.
  if (!confirm || !known_ids.contains(rig_id) || !is_rig_id(rig_id)) {
    // Checked before the operation slot, so a bad selection never occupies it.
    throw LocalMinerError("explicit_owned_listing_selection_required");
  }
  State& s = *state_;
  OperationSlot slot(s.operation_busy);
  Candidate candidate;
  {
    // The candidate is copied under the lock and then read again outside it.
    core::MutexLock guard(s.lock);
    const auto it =
        std::find_if(s.candidates.begin(), s.candidates.end(), [&](const auto& entry) { return entry.first == token; });
    // A missing token gets age -1, so it and an expired candidate give the same code.
    const double age = it == s.candidates.end() ? -1 : s.clock->wall() - static_cast<double>(it->second.observed_at);
    if (it == s.candidates.end() || !(age >= 0 && age <= FRESH_SECONDS)) {
      throw LocalMinerError("candidate_stale_inspect_again");
    }
    if (!it->second.reading.pairable) throw LocalMinerError("stable_reported_identity_required");
    candidate = it->second;
  }
  s.running();
  // A full read (not identity only) must report the same physical_id as the candidate.
  const MinerReading fresh = s.probe->read(candidate.reading.adapter, candidate.reading.ip, false);
  if (!fresh.pairable || fresh.physical_id != candidate.reading.physical_id) {
    throw LocalMinerError("miner_identity_changed");
  }
  // Checked again because the full read may have taken long enough for a stop to begin.
  s.running();
  {
    // Always the listing guard (the service lock) first, then the miner lock.
    const std::shared_ptr<void> listing = s.listing_guard ? s.listing_guard(rig_id) : nullptr;
    // Taken only after the listing guard, in the documented lock order.
    core::MutexLock guard(s.lock);
    // Duplicate checks run under both locks, so two pairings cannot both pass them.
    if (s.find_pair(fresh.physical_id) != std::string::npos) {
      throw LocalMinerError("miner_already_paired_unpair_first");
    }
    if (std::any_of(s.pairs.begin(), s.pairs.end(),
                    [&](const Object& row) { return row_text(row, "ip") == fresh.ip; })) {
      throw LocalMinerError("endpoint_already_paired_unpair_first");
    }
    if (s.pairs.size() >= MAX_PAIRS) throw LocalMinerError("local_device_limit_reached");
    // The row is built from the fresh reading, not the older candidate.
    s.pairs.push_back(Object{{"physical_id", fresh.physical_id},
                             {"adapter", fresh.adapter},
                             {"ip", fresh.ip},
                             {"model", fresh.model},
                             {"firmware", fresh.firmware},
                             {"api_version", fresh.api_version},
                             {"software_version", fresh.software_version},
                             {"adapter_version", fresh.adapter_version},
                             {"identity_hint", fresh.identity_hint},
                             {"algorithm", fresh.algorithm},
                             {"catalog_key", fresh.catalog_key},
                             {"catalog_version", fresh.catalog_version},
                             {"rig_id", rig_id}});
    try {
      s.save();
    } catch (const core::FileError&) {
      // The new row is removed again, so memory matches the file on any save failure.
      s.pairs.pop_back();
      throw LocalMinerError("local_mapping_save_failed");
    } catch (const std::filesystem::filesystem_error&) {
      s.pairs.pop_back();
      throw LocalMinerError("local_mapping_save_failed");
    } catch (...) {
      s.pairs.pop_back();
      throw;
    }
    // The fresh reading becomes the first sample and the token is used up, so it cannot pair
    // twice.
    s.samples[fresh.physical_id] = DeviceSample{fresh, "", s.clock->wall_whole()};
    std::erase_if(s.candidates, [&](const auto& entry) { return entry.first == token; });
    // The first monitor poll is due one interval after pairing; wake lets the monitor see the new
    // due time.
    s.due[fresh.physical_id] = s.monotonic->monotonic() + s.interval;
    s.ensure_monitor();
    s.wake.set();
  }
  // The view is built after both the lock and the guard are released.
  return s.view(known_ids);
}

void LocalMinerConnections::State::refresh_device(const std::string& identity) {
  // Shares the operation slot with inspect, discover and pair, so manual and monitor refreshes
  // never overlap.
  OperationSlot slot(operation_busy);
  Object row;
  {
    core::MutexLock guard(lock);
    const std::size_t at = find_pair(identity);
    if (at == std::string::npos) throw LocalMinerError("paired_device_not_found");
    // The row is copied so the miner read below runs without the lock.
    row = pairs[at];
  }
  DeviceSample sample;
  try {
    running();
    MinerReading reading = probe->read(row_text(row, "adapter"), row_text(row, "ip"), false);
    if (reading.physical_id != identity) throw LocalMinerError("miner_identity_changed");
    // A change in any of these six fields needs a new pairing; identity_hint and the catalog
    // fields are not compared.
    if (reading.model != row_text(row, "model") || reading.firmware != row_text(row, "firmware") ||
        reading.api_version != row_text(row, "api_version") ||
        reading.software_version != row_text(row, "software_version") ||
        reading.adapter_version != row_text(row, "adapter_version") ||
        reading.algorithm != row_text(row, "algorithm")) {
      throw LocalMinerError("miner_version_changed_repair_required");
    }
    sample = DeviceSample{std::move(reading), "", clock->wall_whole()};
  } catch (const LocalMinerError& e) {
    // Each LocalMinerError becomes an error sample carrying its code; other exceptions propagate
    // and leave the old sample.
    sample = DeviceSample{std::nullopt, e.code(), clock->wall_whole()};
  }
  core::MutexLock guard(lock);
  // A device unpaired meanwhile gets no sample.
  if (find_pair(identity) != std::string::npos) samples[identity] = std::move(sample);
}

core::json::Object LocalMinerConnections::refresh(std::string_view identity, const ListingIds& known_ids) {
  state_->refresh_device(std::string(identity));
  return state_->view(known_ids);
}

// Takes no operation slot, so an unpair can run while a read of the same miner is in progress.
core::json::Object LocalMinerConnections::unpair(std::string_view identity, const ListingIds& known_ids, bool confirm) {
  State& s = *state_;
  s.running();
  if (!confirm) throw LocalMinerError("explicit_unpair_confirmation_required");
  core::MutexLock guard(s.lock);
  const std::size_t at = s.find_pair(identity);
  if (at == std::string::npos) throw LocalMinerError("paired_device_not_found");
  // The row is moved out and erased first, so the save writes the list without it.
  Object removed = std::move(s.pairs[at]);
  s.pairs.erase(s.pairs.begin() + static_cast<std::ptrdiff_t>(at));
  // Puts the row back at its old index, keeping file order unchanged after a failed save.
  auto put_back = [&]() REQUIRES(s.lock) {
    s.pairs.insert(s.pairs.begin() + static_cast<std::ptrdiff_t>(at), std::move(removed));
  };
  try {
    s.save();
  } catch (const core::FileError&) {
    put_back();
    throw LocalMinerError("local_mapping_save_failed");
  } catch (const std::filesystem::filesystem_error&) {
    put_back();
    throw LocalMinerError("local_mapping_save_failed");
  } catch (...) {
    put_back();
    throw;
  }
  const std::string id(identity);
  // Sample and due time are cleared only after the save succeeded; wake lets the monitor drop the
  // device promptly.
  s.samples.erase(id);
  s.due.erase(id);
  s.wake.set();
  return s.view(known_ids);
}

}  // namespace local_miners

// The local device view: one row per paired miner and one aggregate per
// listing. Read-only information: it changes no pricing input.
#define PW_LOCAL_MINERS_INTERNAL
#include <algorithm>
#include <optional>
#include <set>

#include "core/decimal.hpp"
#include "pricewright/local_miners/connections.hpp"
#include "pricewright/local_miners/internal.hpp"

namespace local_miners {

namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

constexpr std::string_view kPricingEffect = "none; saved watts, MRR capacity and protected floor unchanged";
constexpr std::string_view kJitterText = "0..5; queued devices may become stale";

// Sums one listing's hash rate only when every paired device is fresh on a current listing and all
// of them report one window, one real algorithm and a rate. Otherwise the rate, window and
// algorithm stay null.
Object rig_aggregate(const std::vector<const Object*>& group) {
  std::vector<const Object*> active;
  for (const Object* row : group) {
    // A single stale or unmapped row makes the aggregate incomplete, because active then differs
    // from group in size.
    if (row->at("fresh").as_bool() && row->at("mapped_listing_current").as_bool()) active.push_back(row);
  }
  // A row without a window contributes an absent value (nullopt).
  std::set<std::optional<std::string>> windows;
  std::set<std::string> algorithms;
  bool every_rate = true;
  for (const Object* row : active) {
    const Object& metrics = row->at("metrics").as_object();
    const Value* window = metrics.find("hashrate_window");
    windows.insert(window && window->is_string() ? std::optional<std::string>(window->as_string()) : std::nullopt);
    algorithms.insert(row->at("algorithm").as_string());
    const Value* rate = metrics.find("hashrate_hs");
    if (rate == nullptr || !rate->is_string()) every_rate = false;
  }
  // Windows "5s" and "5s" collapse to one entry; adding "1m" makes two and the aggregate
  // unavailable. An empty group has no window and is incomplete too.
  const bool complete = active.size() == group.size() && windows.size() == 1 && windows.begin()->has_value() &&
                        algorithms.size() == 1 && !algorithms.begin()->empty() &&
                        *algorithms.begin() != "Unavailable" && every_rate;
  Value rate, window, algorithm;
  if (complete) {
    core::Decimal sum;
    for (const Object* row : active) {
      // The exact decimal texts are summed: "100.5" and "200" give "300.5".
      sum =
          sum.add(core::Decimal::parse(row->at("metrics").as_object().at("hashrate_hs").as_string()), core::CONTEXT28);
    }
    rate = sum.to_fixed_string();
    // The set holds optionals, so the double dereference reads the string of its sole entry.
    window = **windows.begin();
    algorithm = *algorithms.begin();
  }
  return Object{{"paired_devices", static_cast<long long>(group.size())},
                {"fresh_devices", static_cast<long long>(active.size())},
                {"hashrate_hs", std::move(rate)},
                {"hashrate_window", std::move(window)},
                {"algorithm", std::move(algorithm)},
                {"status", complete ? "complete_read_only_preview" : "unavailable_incomplete_or_stale"},
                {"pricing_effect", std::string(kPricingEffect)}};
}

}  // namespace

core::json::Object LocalMinerConnections::view(const ListingIds& known_ids) const { return state_->view(known_ids); }

core::json::Object LocalMinerConnections::State::view(const ListingIds& known_ids) const {
  // The whole view is built under the state lock, so pairs and samples come from one consistent
  // snapshot.
  core::MutexLock guard(lock);
  const double now = clock->wall();
  Array devices;
  for (const auto& row : pairs) {
    const std::string& id = row.at("physical_id").as_string();
    const std::string& rig_id = row.at("rig_id").as_string();
    const auto found = samples.find(id);
    const DeviceSample* sample = found == samples.end() ? nullptr : &found->second;
    // Without a sample the age is measured from zero, but fresh is false anyway.
    const double age = now - static_cast<double>(sample ? sample->observed_at : 0);
    // A sample dated in the future (negative age) or older than FRESH_SECONDS is stale.
    const bool fresh = sample && sample->reading && age >= 0 && age <= FRESH_SECONDS;
    const bool mapped = known_ids.contains(rig_id);
    std::string status;
    // An unknown listing outranks everything else, then a failed read's error text, then fresh
    // versus stale.
    if (!mapped)
      status = "listing_unavailable";
    else if (sample && !sample->reading)
      status = sample->error;
    else
      status = fresh ? "fresh" : "stale_refresh_required";
    const MinerReading* reading = sample && sample->reading ? &*sample->reading : nullptr;
    Object metrics = reading ? reading->metrics : Object{};
    Object capabilities;
    if (reading && !reading->capabilities.empty()) {
      capabilities = reading->capabilities;
    } else {
      // Without a reading, or with one that has no capabilities, each catalog feature reads, for
      // example, "unavailable: stale_refresh_required".
      for (const auto& f : FIELD_CATALOG) capabilities.set(std::string(f.feature), "unavailable: " + status);
    }
    // A stored table is reused; otherwise one is built from the pair row's adapter and the
    // capabilities above.
    Array table = reading && !reading->feature_table.empty()
                      ? reading->feature_table
                      : feature_table(row.at("adapter").as_string(), capabilities, metrics);
    // The pair row is copied, and these members are added or overwritten on the copy.
    Object device = row;
    device.set("status", status);
    device.set("fresh", fresh);
    device.set("mapped_listing_current", mapped);
    // Null only when there is no sample at all; a failed read's sample still carries its time.
    device.set("observed_at", sample ? Value(static_cast<long long>(sample->observed_at)) : Value());
    device.set("metrics", std::move(metrics));
    device.set("capabilities", std::move(capabilities));
    device.set("feature_table", std::move(table));
    devices.emplace_back(std::move(device));
  }

  Object aggregates;
  std::vector<std::string> order;
  for (const auto& d : devices) {
    const std::string& rig_id = d.as_object().at("rig_id").as_string();
    // Listings follow the order of their first device.
    if (std::find(order.begin(), order.end(), rig_id) == order.end()) order.push_back(rig_id);
  }
  for (const auto& rig_id : order) {
    std::vector<const Object*> group;
    for (const auto& d : devices) {
      // Pointers into devices stay valid because devices is not changed after it is filled.
      if (d.as_object().at("rig_id").as_string() == rig_id) group.push_back(&d.as_object());
    }
    aggregates.set(rig_id, rig_aggregate(group));
  }

  // automatic_monitoring is true only while the polling thread lives and no stop was requested.
  return Object{{"devices", std::move(devices)},
                {"aggregates", std::move(aggregates)},
                {"read_only", true},
                {"fresh_seconds", FRESH_SECONDS},
                {"capability_catalog_version", std::string(CAPABILITY_CATALOG_VERSION)},
                {"adapter_catalog", adapter_catalog()},
                {"automatic_monitoring", thread.is_alive() && !stop.is_set()},
                {"polling_interval_seconds", interval},
                {"jitter_seconds", std::string(kJitterText)}};
}

}  // namespace local_miners

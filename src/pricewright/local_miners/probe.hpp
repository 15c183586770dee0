#pragma once
// The miner probe: reads one miner at one validated private address through
// one adapter ("orbisk_nano3s": one HTTP system-information document;
// "cgminer": a fixed sequence of read commands) and returns a miner reading:
// reported versions, a stable hardware identity from a reported serial or
// MAC, a catalog key naming the firmware/API combination, the status of every
// command and feature, the measured values with the field each came from, and
// a feature table. Measured values are decimal texts, never floating point;
// miner texts are carried as data.
// Threads: a probe keeps only its transport; several threads may call read
// on one probe at once.
// Lifetimes: the probe shares its transport.
// Throws (read): LocalMinerError "miner_adapter_invalid",
// "reported_model_is_not_nano3s", and every code of the transport for the
// Nano read or the cgminer version command. Other cgminer commands never end
// a read: their codes become capability statuses.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pricewright/local_miners/transport.hpp"

namespace local_miners {

inline constexpr std::string_view CAPABILITY_CATALOG_VERSION = "vantrel-local-readonly-v1";
inline constexpr std::string_view PERMISSION =
    "Owner-selected private LAN; read-only API access already enabled on device";

struct FieldInfo {
  std::string_view feature;
  std::string_view unit;
  std::string_view access;
};
// The six measured features, in catalog order.
inline constexpr auto FIELD_CATALOG = std::to_array<FieldInfo>({
    {"hashrate_hs", "H/s", "Existing read API access; exact reported sample window retained"},
    {"temperature_c", "C", "Existing read API; supported explicit temperature field"},
    {"accepted_shares", "shares (cumulative counter)", "Existing read API; no inferred time trend"},
    {"rejected_shares", "shares (cumulative counter)", "Existing read API; no inferred time trend"},
    {"pool_status", "reported state", "Existing read API; pool user/password/URL not exported"},
    {"reported_watts", "W (device reported; not calibrated AC)",
     "Nano REST power field only; never accepted cost watts"},
});

// ADAPTER_CATALOG: adapter version ("orbisk_nano3s:v1", "cgminer:v1") ->
// catalog_version, transport, model_scope, field_sources, read_commands,
// access (cgminer only), write_features. Immutable; copy it to change it.
const core::json::Object& adapter_catalog();

// The result of MinerProbe::read; to_json gives the members in this order.
struct MinerReading {
  std::string adapter;
  std::string ip;
  std::string model;             // or "Unavailable"
  std::string firmware;          // or "Unavailable"
  std::string api_version;       // or "Unavailable"
  std::string software_version;  // or "Unavailable"
  std::string adapter_version;   // adapter + ":v1"
  std::string physical_id;       // 64 lowercase hex digits, or empty
  std::string identity_hint;     // last 6 characters of the identity value, or empty
  std::string algorithm;         // or "Unavailable"
  std::string catalog_key;       // 64 lowercase hex digits
  std::string catalog_version;
  core::json::Array feature_table;
  bool pairable = false;            // physical_id found and a model reported
  core::json::Object capabilities;  // text -> text
  core::json::Object metrics;
  std::string permission;

  core::json::Object to_json() const;
};

struct Identity {
  std::string physical_id;  // empty when no member qualified
  std::string hint;
};
// The hardware identity from the first qualifying member of
// "eepromSerial", "Serial Number", "Serial", "serial", "SN", "DNA", "macAddr",
// "ethMac", "MAC".
Identity identity(const core::json::Object& fields);
// Hash rate (with window and source field), temperature, share counters and
// (Nano) reported watts of one reply object.
core::json::Object measurements(const core::json::Object& payload, bool nano);
// One feature row per capability, in the capabilities' order.
core::json::Array feature_table(std::string_view kind, const core::json::Object& capabilities,
                                const core::json::Object& metrics);

class MinerProbe {
 public:
  // Without a transport: a new ReadOnlyMinerTransport with its defaults.
  explicit MinerProbe(std::shared_ptr<const ReadOnlyMinerTransport> transport = nullptr);

  // identity_only limits the cgminer adapter to its version command; the
  // Nano adapter ignores it.
  MinerReading read(std::string_view kind, std::string_view ip, bool identity_only = false) const;

  const ReadOnlyMinerTransport& transport() const noexcept { return *transport_; }

 private:
  std::shared_ptr<const ReadOnlyMinerTransport> transport_;
};

}  // namespace local_miners

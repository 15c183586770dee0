/*
 * Turns the read-only replies of one miner into a MinerReading. The Nano adapter reads a single
 * system-info object. The cgminer adapter reads the version row and, unless only the identity is
 * wanted, the summary, devs and pools sections plus stats and estats after a check. Each step
 * fills a shared Gathered value, whose fields feed identity(), whose metrics feed measurements and
 * the feature table, and whose capabilities record "available" or a failure code per command.
 * reading_of then lays these out and marks every catalogue feature. adapter_catalog supplies the
 * per-adapter field sources that feature_table falls back on.
 */
#include "pricewright/local_miners/probe.hpp"

#include <algorithm>
#include <optional>

#include "core/crypto.hpp"
#include "core/decimal.hpp"
#include "core/text.hpp"
#include "pricewright/local_miners/addresses.hpp"
#include "pricewright/local_miners/replies.hpp"

namespace local_miners {

namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

// This text is shown in place of any model, firmware, version, algorithm or pool status that came
// back empty.
constexpr std::string_view kUnavailable = "Unavailable";
// These are the unit and access that feature_table gives a feature absent from FIELD_CATALOG.
constexpr std::string_view kOtherUnit = "command result";
constexpr std::string_view kOtherAccess = "Existing device read access; no MRR key or generic miner API key";
constexpr std::string_view kWattsSource = "power (device reported; not calibrated AC watts)";
constexpr std::string_view kVendorStats = "available (vendor fields not normalized)";

// A reply member that may carry the hash rate, the window label recorded with it, and the integer
// factor that converts its unit to H/s.
struct HashCandidate {
  std::string_view member;
  std::string_view window;
  long long factor;
};
// The Nano reports GH/s, so each value is scaled by 10^9. The first member present wins, so the
// live rate is preferred over the averaged ones.
constexpr HashCandidate kNanoHash[] = {{"hashRate", "live", 1'000'000'000},
                                       {"hashRate_1m", "1m", 1'000'000'000},
                                       {"hashRate_10m", "10m", 1'000'000'000},
                                       {"hashRate_1h", "1h", 1'000'000'000}};
// MHS values are scaled by 10^6 and GHS values by 10^9. The 5 s readings are tried before the
// averages.
constexpr HashCandidate kCgminerHash[] = {{"MHS 5s", "5s", 1'000'000},
                                          {"GHS 5s", "5s", 1'000'000'000},
                                          {"MHS av", "average", 1'000'000},
                                          {"GHS av", "average", 1'000'000'000}};

// member() returns a reference to this value for an absent key, so callers never handle a null
// pointer.
const Value kNull;  // what an absent member reads as

// Members that may carry a hardware identity, in the order they are tried.
constexpr std::string_view kMembers[] = {"eepromSerial", "Serial Number", "Serial", "serial", "SN",
                                         "DNA",          "macAddr",       "ethMac", "MAC"};
// These entries are compared with the casefolded value, so "None" or "N/A" are skipped as well.
constexpr std::string_view kPlaceholders[] = {"0", "none", "unknown", "000000000000", "n/a"};

// Counters and their reply members per adapter.
struct Counter {
  std::string_view feature;
  std::string_view nano_member;
  std::string_view cgminer_member;  // empty: not read here
  // maximum is the upper-bound text handed to number() for this counter.
  std::string_view maximum;
};
// The temperature has no cgminer summary member; for cgminer it comes only from the DEVS rows in
// devs_section.
constexpr Counter kCounters[] = {{"temperature_c", "tMax", "", "250"},
                                 {"accepted_shares", "sharesAccepted", "Accepted", "1e20"},
                                 {"rejected_shares", "sharesRejected", "Rejected", "1e20"}};

const Value& member(const Object& object, std::string_view key) {
  const Value* v = object.find(key);
  return v == nullptr ? kNull : *v;
}

std::string or_unavailable(const std::string& s) { return s.empty() ? std::string(kUnavailable) : s; }

// Copies each of `keys` that `row` has into `fields`, unless already there.
void copy_missing(Object& fields, const Object& row, std::initializer_list<std::string_view> keys) {
  // Keys already in fields are left alone, so values from the version row take precedence over
  // those from later rows.
  for (auto key : keys) {
    const Value* v = row.find(key);
    if (v != nullptr && !fields.contains(key)) fields.set(std::string(key), *v);
  }
}

// Keeps only lower-case ASCII letters and digits, so callers casefold first; for example, "AA:BB"
// becomes "aa:bb" and then "aabb".
std::string only_alnum_ascii(std::string_view s) {
  std::string out;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out;
}

// The last `n` code points of a valid UTF-8 text (all of it when shorter).
std::string last_chars(const std::string& s, std::size_t n) {
  // Text that is not valid UTF-8 yields an empty string, which becomes an empty identity hint.
  auto cps = core::text::decode_utf8(s);
  if (!cps) return {};
  if (cps->size() > n) cps->erase(0, cps->size() - n);
  return core::text::encode_utf8(*cps);
}

// The entries are keyed "<kind>:v1", the same text reading_of builds as adapter_version and
// feature_table looks up.
Object make_adapter_catalog() {
  const std::string version(CAPABILITY_CATALOG_VERSION);
  Object nano{
      {"catalog_version", version},
      {"transport", "GET /api/system/info, private IPv4 port 80; no authentication or redirect fallback"},
      {"model_scope", "Reported Nano 3S model only; installed firmware/auth/power calibration unverified"},
      {"field_sources", Object{{"hashrate_hs", "hashRate (live), hashRate_1m, hashRate_10m, hashRate_1h; GH/s to H/s"},
                               {"temperature_c", "tMax"},
                               {"reported_watts", "power (uncalibrated)"},
                               {"accepted_shares", "sharesAccepted"},
                               {"rejected_shares", "sharesRejected"}}},
      {"read_commands", Array{"GET /api/system/info"}},
      {"write_features", Array{}},
  };
  Object cgminer{
      {"catalog_version", version},
      {"transport", "Private IPv4 TCP 4028; JSON read commands only"},
      {"model_scope", "Per-model/firmware/API capability probe required; not universal miner support"},
      {"field_sources", Object{{"hashrate_hs", "SUMMARY MHS 5s/GHS 5s/MHS av/GHS av; explicit unit conversion"},
                               {"temperature_c", "DEVS Temperature (maximum)"},
                               {"accepted_shares", "SUMMARY Accepted"},
                               {"rejected_shares", "SUMMARY Rejected"},
                               {"pool_status", "POOLS Status"}}},
      {"read_commands", Array{"version", "summary", "devs", "pools", "check(stats)", "check(estats)",
                              "stats/estats only if Exists=Y and Access=Y"}},
      {"access",
       "CGMiner has no universal API key. Its API must already listen and permit this host; vendor auth is "
       "unsupported here."},
      {"write_features", Array{}},
  };
  return Object{{"orbisk_nano3s:v1", std::move(nano)}, {"cgminer:v1", std::move(cgminer)}};
}

// A linear search; nullptr means the feature is not catalogued, and the kOther unit and access
// apply.
const FieldInfo* field_info(std::string_view feature) {
  for (const auto& f : FIELD_CATALOG)
    if (f.feature == feature) return &f;
  return nullptr;
}

}  // namespace

const core::json::Object& adapter_catalog() {
  // Built on the first call; C++ guarantees the initialisation of a function-local static happens
  // once, even with concurrent callers.
  static const Object catalog = make_adapter_catalog();
  return catalog;
}

core::json::Object MinerReading::to_json() const {
  return Object{
      {"adapter", adapter},
      {"ip", ip},
      {"model", model},
      {"firmware", firmware},
      {"api_version", api_version},
      {"software_version", software_version},
      {"adapter_version", adapter_version},
      {"physical_id", physical_id},
      {"identity_hint", identity_hint},
      {"algorithm", algorithm},
      {"catalog_key", catalog_key},
      {"catalog_version", catalog_version},
      {"feature_table", feature_table},
      {"pairable", pairable},
      {"capabilities", capabilities},
      {"metrics", metrics},
      {"permission", permission},
  };
}

// The members are tried in kMembers order and the first usable one decides. Skipped are empty
// values, placeholders, values under 4 code points or invalid UTF-8, and values made only of '0'.
// Members whose folded name contains "mac" are reduced to alphanumerics and must then be 12 hex
// digits, not all f. For example, "AA:BB:CC:DD:EE:FF" becomes "aabbccddeeff", hashed as
// "mac:aabbccddeeff", with the hint ":EE:FF", the raw value's last 6 characters.
Identity identity(const core::json::Object& fields) {
  for (auto name : kMembers) {
    const std::string value = text(fields, name);
    if (value.empty()) continue;
    const std::string folded = core::text::casefold(value);
    if (std::find(std::begin(kPlaceholders), std::end(kPlaceholders), folded) != std::end(kPlaceholders)) continue;
    const bool mac = core::text::casefold(name).find("mac") != std::string::npos;
    const std::string normalized = mac ? only_alnum_ascii(folded) : folded;
    const auto chars = core::text::code_point_count(normalized);
    if (!chars || *chars < 4) continue;
    if (normalized.find_first_not_of('0') == std::string::npos) continue;
    if (mac && (normalized.size() != 12 || normalized.find_first_not_of("0123456789abcdef") != std::string::npos ||
                normalized == "ffffffffffff")) {
      continue;
    }
    // The "mac" or "serial" prefix keeps the same digits under the two kinds from hashing to the
    // same id.
    return Identity{core::crypto::sha256_hex(std::string(mac ? "mac" : "serial") + ":" + normalized),
                    last_chars(value, 6)};
  }
  // When no member qualifies, the Identity is empty, which later makes the reading unpairable.
  return Identity{};
}

// Only the first hash candidate for which number() yields a value is used, capped by "1e30". The
// counters for this adapter follow with their own maxima. The Nano alone adds the power reading,
// capped by "10000".
core::json::Object measurements(const core::json::Object& payload, bool nano) {
  Object metrics;
  const auto* first = nano ? std::begin(kNanoHash) : std::begin(kCgminerHash);
  const auto* last = nano ? std::end(kNanoHash) : std::end(kCgminerHash);
  for (const auto* c = first; c != last; ++c) {
    const auto n = number(member(payload, c->member), "1e30");
    if (!n) continue;
    // The product is formed in core::Decimal under CONTEXT28 and written as fixed-point text, so
    // 1.5 GH/s becomes 1.5 × 10^9 H/s.
    const auto product = core::Decimal::parse(*n).mul(core::Decimal::from_int(c->factor), core::CONTEXT28);
    metrics.set("hashrate_hs", product.to_fixed_string());
    metrics.set("hashrate_window", std::string(c->window));
    metrics.set("hashrate_source", std::string(c->member));
    break;
  }
  for (const auto& c : kCounters) {
    const std::string_view name = nano ? c.nano_member : c.cgminer_member;
    if (name.empty()) continue;
    if (const auto n = number(member(payload, name), c.maximum)) {
      metrics.set(std::string(c.feature), *n);
      // Each metric's source member is stored beside it; feature_table reads this back as the
      // row's source.
      metrics.set(std::string(c.feature) + "_source", std::string(name));
    }
  }
  if (nano) {
    if (const auto n = number(member(payload, "power"), "10000")) {
      metrics.set("reported_watts", *n);
      metrics.set("reported_watts_source", std::string(kWattsSource));
    }
  }
  return metrics;
}

// Builds one row per capability in the capabilities' iteration order. A row's source is the one
// recorded in metrics, else the adapter catalogue's field_sources entry, else the feature name
// itself. Its unit and access come from FIELD_CATALOG or the kOther texts.
core::json::Array feature_table(std::string_view kind, const core::json::Object& capabilities,
                                const core::json::Object& metrics) {
  const Value* sources = nullptr;
  if (const Value* adapter = adapter_catalog().find(std::string(kind) + ":v1"))
    sources = adapter->find("field_sources");
  Array table;
  for (const auto& [name, status] : capabilities) {
    const FieldInfo* info = field_info(name);
    // The hash rate's field is recorded as "hashrate_source" (its window sits
    // beside it), not under the feature's own name.
    const std::string source_key = name == "hashrate_hs" ? "hashrate_source" : name + "_source";
    Value source;
    if (const Value* s = metrics.find(source_key)) {
      source = *s;
    } else if (const Value* s2 = sources ? sources->find(name) : nullptr) {
      source = *s2;
    } else {
      source = name;
    }
    const Value* value = metrics.find(name);
    table.emplace_back(Object{
        {"feature", name},
        {"status", status},
        {"value", value ? *value : Value()},
        {"unit", std::string(info ? info->unit : kOtherUnit)},
        {"source", std::move(source)},
        {"required_access", std::string(info ? info->access : kOtherAccess)},
    });
  }
  return table;
}

MinerProbe::MinerProbe(std::shared_ptr<const ReadOnlyMinerTransport> transport)
    : transport_(transport ? std::move(transport) : std::make_shared<const ReadOnlyMinerTransport>()) {}

namespace {

// What the commands of one reading gathered, before it is laid out.
struct Gathered {
  Object fields;  // identity and algorithm members, from the version row on
  Object metrics;
  Object capabilities;
  std::string model, firmware, api, software;
};

Gathered read_nano(const ReadOnlyMinerTransport& transport, const std::string& ip) {
  Gathered g;
  g.fields = transport.nano_info(ip);
  g.model = text(first_truthy(g.fields, {"minerModel", "deviceModel"}));
  g.firmware = text(g.fields, "version");
  g.api = text(g.fields, "apiVersion");
  g.software = text(g.fields, "osRelease");
  // The model must contain "nano3s" once folded and stripped to letters and digits, so "Nano 3S"
  // passes; any other model throws before measurements run.
  if (only_alnum_ascii(core::text::casefold(g.model)).find("nano3s") == std::string::npos) {
    throw LocalMinerError("reported_model_is_not_nano3s");
  }
  g.metrics = measurements(g.fields, true);
  g.capabilities.set("system_info", "available");
  return g;
}

Gathered read_cgminer_version(const ReadOnlyMinerTransport& transport, const std::string& ip) {
  Gathered g;
  const Object version = transport.command(ip, "version");
  // Only the first VERSION row is read; its members feed the model, firmware and identity.
  g.fields = rows(version, "VERSION").front().as_object();
  g.model = text(first_truthy(g.fields, {"MODEL", "Model", "PROD"}));
  g.firmware = text(first_truthy(g.fields, {"LVERSION", "VERSION", "CGVERSION"}));
  g.software = text(first_truthy(g.fields, {"CGMiner", "CGMINER"}));
  g.api = text(g.fields, "API");
  g.capabilities.set("version", "available");
  return g;
}

// SUMMARY: the hash rate and share counters.
void summary_section(const Array& list, Gathered& g) {
  // Summary metrics are set over any existing key of the same name.
  for (auto& [k, v] : measurements(list.front().as_object(), false)) g.metrics.set(k, v);
}

// DEVS: the hottest device, unless the summary gave a temperature, and the
// identity members of a single device.
void devs_section(const Array& list, Gathered& g) {
  // The Temperature rows are compared as decimals, each capped at 250, and the largest wins; rows
  // of 61.5 and 70 give 70.
  if (!g.metrics.contains("temperature_c")) {
    std::optional<core::Decimal> hottest;
    for (const auto& row : list) {
      const auto n = number(member(row.as_object(), "Temperature"), "250");
      if (!n) continue;
      const auto d = core::Decimal::parse(*n);
      if (!hottest || d > *hottest) hottest = d;
    }
    if (hottest) {
      g.metrics.set("temperature_c", hottest->to_string());
      g.metrics.set("temperature_c_source", "DEVS Temperature max");
    }
  }
  // Identity members are copied only from a lone device row, where they can belong to nothing
  // else.
  if (list.size() == 1)
    copy_missing(g.fields, list.front().as_object(), {"Serial", "Serial Number", "SN", "DNA", "MAC"});
}

// POOLS: each pool's status.
void pools_section(const Array& list, Gathered& g) {
  Array pools;
  for (const auto& row : list) {
    const std::string status = text(row.as_object(), "Status");
    pools.emplace_back(status.empty() ? std::string(kUnavailable) : status);
  }
  g.metrics.set("pool_status", std::move(pools));
}

// The command sent, the reply section holding its rows, and the function that reads those rows
// into Gathered.
struct Section {
  const char* command;
  const char* section;
  void (*read)(const Array& list, Gathered& g);
};
constexpr Section kSections[] = {
    {"summary", "SUMMARY", summary_section}, {"devs", "DEVS", devs_section}, {"pools", "POOLS", pools_section}};

// stats or estats, read only when `check` says it exists and is permitted.
void vendor_stats(const ReadOnlyMinerTransport& transport, const std::string& ip, const char* command, Gathered& g) {
  const Object check = transport.command(ip, "check", command);
  const Object& row = rows(check, "CHECK").front().as_object();
  // Unless the check row says both Exists and Access are "Y", the command is never sent; the
  // thrown code becomes that command's capability value.
  if (member(row, "Exists") != Value("Y") || member(row, "Access") != Value("Y")) {
    throw LocalMinerError("not_supported_or_not_permitted");
  }
  const Object payload = transport.command(ip, command);
  const Array& list = rows(payload, "STATS");  // estats answers in STATS too
  g.capabilities.set(command, std::string(kVendorStats));
  if (list.size() == 1) {
    // A lone stats row may also supply the model, which read_cgminer_sections uses when the
    // version row named none.
    copy_missing(g.fields, list.front().as_object(), {"Serial", "Serial Number", "SN", "DNA", "MAC", "MODEL", "Model"});
  }
}

// The measuring commands after version; a command that fails is recorded as
// its capability's code and the others still run.
void read_cgminer_sections(const ReadOnlyMinerTransport& transport, const std::string& ip, Gathered& g) {
  // The order matters, because devs_section looks at the temperature state left by the summary. A
  // LocalMinerError in one section stores its code as that capability and lets the next run.
  for (const Section& s : kSections) {
    try {
      const Object payload = transport.command(ip, s.command);
      const Array& list = rows(payload, s.section);
      g.capabilities.set(s.command, "available");
      s.read(list, g);
    } catch (const LocalMinerError& e) {
      g.capabilities.set(s.command, e.code());
    }
  }
  for (const char* command : {"stats", "estats"}) {
    try {
      vendor_stats(transport, ip, command, g);
    } catch (const LocalMinerError& e) {
      g.capabilities.set(command, e.code());
    }
  }
  // This fallback uses fields that devs or stats rows may have filled in.
  if (g.model.empty()) g.model = text(first_truthy(g.fields, {"MODEL", "Model"}));
}

// The reported algorithm, folded and without dashes; the Nano is sha256.
std::string algorithm_of(const Object& fields, bool nano) {
  if (nano) return "sha256";
  std::string algorithm = core::text::casefold(text(first_truthy(fields, {"Algorithm", "ALGORITHM"})));
  algorithm.erase(std::remove(algorithm.begin(), algorithm.end(), '-'), algorithm.end());
  // Folding can lengthen a text ("\u00df" -> "ss"); a pair row holds at most
  // 160 characters, so a longer one counts as unreported rather than making
  // the paired-miner file unreadable.
  if (core::text::code_point_count(algorithm).value_or(0) > 160) algorithm.clear();
  return algorithm;
}

// Every FIELD_CATALOG feature is marked available exactly when a metric of that name was gathered.
// The catalog key hashes the canonical JSON of adapter, model, firmware, software and api, so
// readings that agree on those share a key.
MinerReading reading_of(std::string_view kind, const std::string& ip, bool nano, Gathered g) {
  const Identity id = identity(g.fields);
  for (const auto& f : FIELD_CATALOG) {
    g.capabilities.set(std::string(f.feature), g.metrics.contains(f.feature) ? "available" : "unavailable");
  }
  g.capabilities.set("LED/power control", "unavailable: read-only adapter");
  const std::string algorithm = algorithm_of(g.fields, nano);
  const std::string adapter_version = std::string(kind) + ":v1";
  const Object key{{"adapter", adapter_version},
                   {"model", g.model},
                   {"firmware", g.firmware},
                   {"software", g.software},
                   {"api", g.api}};

  MinerReading reading;
  reading.adapter = std::string(kind);
  reading.ip = ip;
  reading.model = or_unavailable(g.model);
  reading.firmware = or_unavailable(g.firmware);
  reading.api_version = or_unavailable(g.api);
  reading.software_version = or_unavailable(g.software);
  reading.adapter_version = adapter_version;
  reading.physical_id = id.physical_id;
  reading.identity_hint = id.hint;
  reading.algorithm = or_unavailable(algorithm);
  reading.catalog_key = core::crypto::sha256_hex(core::json::write_canonical(Value(key)));
  reading.catalog_version = std::string(CAPABILITY_CATALOG_VERSION);
  // The feature table must be built before capabilities and metrics are moved into the reading
  // below.
  reading.feature_table = feature_table(kind, g.capabilities, g.metrics);
  // A reading is pairable only with both a physical id and a reported model.
  reading.pairable = !id.physical_id.empty() && !g.model.empty();
  reading.capabilities = std::move(g.capabilities);
  reading.metrics = std::move(g.metrics);
  reading.permission = std::string(PERMISSION);
  return reading;
}

}  // namespace

// An unknown kind throws before any request is made, and the address passes through local_ipv4
// first. identity_only affects cgminer only: it skips the measuring sections, while the Nano
// always reads its single info object, measurements included.
MinerReading MinerProbe::read(std::string_view kind, std::string_view ip_text, bool identity_only) const {
  if (!is_kind(kind)) throw LocalMinerError("miner_adapter_invalid");
  const std::string ip = local_ipv4(ip_text);
  const bool nano = kind == KIND_NANO;
  Gathered g = nano ? read_nano(*transport_, ip) : read_cgminer_version(*transport_, ip);
  if (!nano && !identity_only) read_cgminer_sections(*transport_, ip, g);
  return reading_of(kind, ip, nano, std::move(g));
}

}  // namespace local_miners

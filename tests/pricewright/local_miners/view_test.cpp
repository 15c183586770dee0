// The local device view and its rig aggregates.
#include <gtest/gtest.h>

#include "fakes/fake_miners.hpp"
#include "pricewright/local_miners/test_shared.hpp"

namespace {

using namespace lab;
using fakes::PeerReply;

// The closing member of every rig aggregate. Each expected aggregate string appends it after its
// status, so every case checks the same text.
const std::string kPricingEffect =
    R"("pricing_effect":"none; saved watts, MRR capacity and protected floor unchanged")";

// The exact compact JSON emitted as adapter_catalog in the view's tail. Since comparisons are byte
// for byte, any change to the service's catalog text or member order must be copied here. Both
// adapters list an empty write_features array.
const std::string kAdapterCatalog =
    R"j({"orbisk_nano3s:v1":{"catalog_version":"vantrel-local-readonly-v1",)j"
    R"j("transport":"GET /api/system/info, private IPv4 port 80; no authentication or redirect fallback",)j"
    R"j("model_scope":"Reported Nano 3S model only; installed firmware/auth/power calibration unverified",)j"
    R"j("field_sources":{"hashrate_hs":"hashRate (live), hashRate_1m, hashRate_10m, hashRate_1h; GH/s to H/s",)j"
    R"j("temperature_c":"tMax","reported_watts":"power (uncalibrated)","accepted_shares":"sharesAccepted",)j"
    R"j("rejected_shares":"sharesRejected"},"read_commands":["GET /api/system/info"],"write_features":[]},)j"
    R"j("cgminer:v1":{"catalog_version":"vantrel-local-readonly-v1","transport":"Private IPv4 TCP 4028; JSON read commands only",)j"
    R"j("model_scope":"Per-model/firmware/API capability probe required; not universal miner support",)j"
    R"j("field_sources":{"hashrate_hs":"SUMMARY MHS 5s/GHS 5s/MHS av/GHS av; explicit unit conversion",)j"
    R"j("temperature_c":"DEVS Temperature (maximum)","accepted_shares":"SUMMARY Accepted",)j"
    R"j("rejected_shares":"SUMMARY Rejected","pool_status":"POOLS Status"},)j"
    R"j("read_commands":["version","summary","devs","pools","check(stats)","check(estats)",)j"
    R"j("stats/estats only if Exists=Y and Access=Y"],)j"
    R"j("access":"CGMiner has no universal API key. Its API must already listen and permit this host; vendor auth is unsupported here.",)j"
    R"j("write_features":[]}})j";

// The identity members of the first cgminer device, without braces, so tests can splice status and
// sample members after them. The rig_id value 101 ties it to aggregate "101".
const std::string kCg1Members =
    R"("physical_id":"d8999cdab8324f910e3f21097bf2eb5e75707ed7d9e73d5978f80f8865dc1a43","adapter":"cgminer",)"
    R"("ip":"192.168.1.5","model":"Orbisk S21 Hydro","firmware":"2024-01-04-r2","api_version":"3.7",)"
    R"("software_version":"4.11.1","adapter_version":"cgminer:v1","identity_hint":":0E:0F","algorithm":"sha256",)"
    R"("catalog_key":"a803f9c7b8020f6ccf6532f533d63adc36c2b6a8c82813515b4120a0ead414da",)"
    R"("catalog_version":"vantrel-local-readonly-v1","rig_id":"101")";
// The same for the nano device, whose rig_id 202 ties it to aggregate "202".
const std::string kNanoMembers =
    R"("physical_id":"086b02bccfb0cfb76ba43fca200bef0ce5d5648ce8812b9d35c2ee3415463d0c","adapter":"orbisk_nano3s",)"
    R"("ip":"192.168.1.6","model":"Orbisk nano 3s","firmware":"v1.2.3","api_version":"2","software_version":"5.2.1",)"
    R"("adapter_version":"orbisk_nano3s:v1","identity_hint":":22:33","algorithm":"sha256",)"
    R"("catalog_key":"0e250f2a0ddf6f453f2a85bda4aadfc15bf17516183c40e2a4c6e9a867326a8b",)"
    R"("catalog_version":"vantrel-local-readonly-v1","rig_id":"202")";

// Capabilities and feature table of a device whose sample has none.
std::string fallback(const std::string& status, bool cgminer) {
  // The reason string used as every capability value and every feature row's status when a device
  // has no sample. For example, fallback("listing_unavailable", true) yields "unavailable:
  // listing_unavailable" throughout.
  const std::string u = "\"unavailable: " + status + "\"";
  // Only six features appear here. The sampled form in kNanoSample also has system_info and
  // LED/power control entries.
  std::string caps = R"({"hashrate_hs":)" + u + R"(,"temperature_c":)" + u + R"(,"accepted_shares":)" + u +
                     R"(,"rejected_shares":)" + u + R"(,"pool_status":)" + u + R"(,"reported_watts":)" + u + "}";
  // Builds one feature_table entry. Its value is always null, because no sample backs it.
  auto row = [&](const std::string& feature, const std::string& unit, const std::string& source,
                 const std::string& access) {
    return R"j({"feature":")j" + feature + R"j(","status":)j" + u + R"j(,"value":null,"unit":")j" + unit +
           R"j(","source":")j" + source + R"j(","required_access":")j" + access + "\"}";
  };
  // Rows follow the same feature order as caps. The source text depends on the adapter: cgminer
  // rows name SUMMARY, DEVS and POOLS fields, and nano rows name its REST fields.
  const std::string table =
      "[" +
      row("hashrate_hs", "H/s",
          cgminer ? "SUMMARY MHS 5s/GHS 5s/MHS av/GHS av; explicit unit conversion"
                  : "hashRate (live), hashRate_1m, hashRate_10m, hashRate_1h; GH/s to H/s",
          "Existing read API access; exact reported sample window retained") +
      "," +
      row("temperature_c", "C", cgminer ? "DEVS Temperature (maximum)" : "tMax",
          "Existing read API; supported explicit temperature field") +
      "," +
      row("accepted_shares", "shares (cumulative counter)", cgminer ? "SUMMARY Accepted" : "sharesAccepted",
          "Existing read API; no inferred time trend") +
      "," +
      row("rejected_shares", "shares (cumulative counter)", cgminer ? "SUMMARY Rejected" : "sharesRejected",
          "Existing read API; no inferred time trend") +
      "," +
      row("pool_status", "reported state", cgminer ? "POOLS Status" : "pool_status",
          "Existing read API; pool user/password/URL not exported") +
      "," +
      row("reported_watts", "W (device reported; not calibrated AC)",
          cgminer ? "reported_watts" : "power (uncalibrated)",
          "Nano REST power field only; never accepted cost watts") +
      "]";
  // Returned without enclosing braces, for splicing after "metrics":{} in a device object.
  return R"("capabilities":)" + caps + R"(,"feature_table":)" + table;
}

// The nano's sample from its pairing read. Numbers are kept as strings. The 1m hashrate of
// 1500000000.0 H/s and its window are what aggregate 202 reports.
const std::string kNanoSample =
    R"j("metrics":{"hashrate_hs":"1500000000.0","hashrate_window":"1m","hashrate_source":"hashRate_1m",)j"
    R"j("temperature_c":"68.25","temperature_c_source":"tMax","accepted_shares":"1042",)j"
    R"j("accepted_shares_source":"sharesAccepted","rejected_shares":"3","rejected_shares_source":"sharesRejected",)j"
    R"j("reported_watts":"14.2","reported_watts_source":"power (device reported; not calibrated AC watts)"},)j"
    R"j("capabilities":{"system_info":"available","hashrate_hs":"available","temperature_c":"available",)j"
    R"j("accepted_shares":"available","rejected_shares":"available","pool_status":"unavailable",)j"
    R"j("reported_watts":"available","LED/power control":"unavailable: read-only adapter"},"feature_table":[)j"
    R"j({"feature":"system_info","status":"available","value":null,"unit":"command result","source":"system_info",)j"
    R"j("required_access":"Existing device read access; no MRR key or generic miner API key"},)j"
    R"j({"feature":"hashrate_hs","status":"available","value":"1500000000.0","unit":"H/s","source":"hashRate_1m",)j"
    R"j("required_access":"Existing read API access; exact reported sample window retained"},)j"
    R"j({"feature":"temperature_c","status":"available","value":"68.25","unit":"C","source":"tMax",)j"
    R"j("required_access":"Existing read API; supported explicit temperature field"},)j"
    R"j({"feature":"accepted_shares","status":"available","value":"1042","unit":"shares (cumulative counter)",)j"
    R"j("source":"sharesAccepted","required_access":"Existing read API; no inferred time trend"},)j"
    R"j({"feature":"rejected_shares","status":"available","value":"3","unit":"shares (cumulative counter)",)j"
    R"j("source":"sharesRejected","required_access":"Existing read API; no inferred time trend"},)j"
    R"j({"feature":"pool_status","status":"unavailable","value":null,"unit":"reported state","source":"pool_status",)j"
    R"j("required_access":"Existing read API; pool user/password/URL not exported"},)j"
    R"j({"feature":"reported_watts","status":"available","value":"14.2","unit":"W (device reported; not calibrated AC)",)j"
    R"j("source":"power (device reported; not calibrated AC watts)",)j"
    R"j("required_access":"Nano REST power field only; never accepted cost watts"},)j"
    R"j({"feature":"LED/power control","status":"unavailable: read-only adapter","value":null,"unit":"command result",)j"
    R"j("source":"LED/power control","required_access":"Existing device read access; no MRR key or generic miner API key"}])j";

// The members that follow aggregates. Only automatic_monitoring varies, and ByteForByte passes
// false.
std::string tail(bool monitoring) {
  return R"(,"read_only":true,"fresh_seconds":60,"capability_catalog_version":"vantrel-local-readonly-v1","adapter_catalog":)" +
         kAdapterCatalog + R"(,"automatic_monitoring":)" + (monitoring ? "true" : "false") +
         R"(,"polling_interval_seconds":30.0,"jitter_seconds":"0..5; queued devices may become stale"})";
}

// Returns a copy of the i-th device, since the return type is a value Object.
Object device(const Object& view, std::size_t i) { return view.at("devices").as_array().at(i).as_object(); }

// The view is rendered after a restart. The cgminer row was paired on the first connection, so it
// has no sample. The nano row was paired on the second connection, so it holds its fresh pairing
// read. Only rig 202 is in the current listing ids.
TEST(LocalMinerView, ByteForByte) {
  Lab l;
  l.open();
  l.pair("cgminer", kCg1, "101");
  // Opening again replaces the first connection. Pairings survive, but the earlier device's sample
  // does not appear in this connection's view.
  auto& conn = l.open();  // a restart: the cgminer row has no sample
  l.pair("orbisk_nano3s", kNano, "202");
  // Rig 101 is missing from the listing ids. That puts the cgminer row at listing_unavailable with
  // mapped_listing_current false, even though it also has no sample. Its rig aggregate is
  // unavailable because its one device is not fresh. Rig 202 reports the nano's rate and window.
  const std::string expected =
      R"({"devices":[{)" + kCg1Members +
      R"(,"status":"listing_unavailable","fresh":false,"mapped_listing_current":false,"observed_at":null,"metrics":{},)" +
      fallback("listing_unavailable", true) + "},{" + kNanoMembers +
      R"(,"status":"fresh","fresh":true,"mapped_listing_current":true,"observed_at":1700000000,)" + kNanoSample +
      R"(}],"aggregates":{"101":{"paired_devices":1,"fresh_devices":0,"hashrate_hs":null,"hashrate_window":null,)"
      R"("algorithm":null,"status":"unavailable_incomplete_or_stale",)" +
      kPricingEffect +
      R"(},"202":{"paired_devices":1,"fresh_devices":1,"hashrate_hs":"1500000000.0","hashrate_window":"1m",)"
      R"("algorithm":"sha256","status":"complete_read_only_preview",)" +
      kPricingEffect + "}}" + tail(false);
  // Comparing compact text checks member order and number formatting, not just values.
  EXPECT_EQ(compact(conn.view({"202"})), expected);
}

// The sample is taken at wall time 1700000000.75, and its observed_at is truncated to 1700000000.
// Freshness is measured from that truncated value: 1700000060.0 is 60 s old and still fresh, while
// 1700000060.5 is 60.5 s old and stale.
TEST(LocalMinerView, FreshnessEdgesAndAClockSetBack) {
  Lab l;
  auto& conn = l.open();
  l.clock_->set_wall(1'700'000'000.75);
  l.pair("orbisk_nano3s", kNano, "202");
  // Sets the clock, renders a fresh view and reads the first device's status and fresh flag as one
  // string.
  auto at = [&](double wall) {
    l.clock_->set_wall(wall);
    const auto d = device(conn.view({"202"}), 0);
    return d.at("status").as_string() + (d.at("fresh").as_bool() ? "/fresh" : "/not fresh");
  };
  EXPECT_EQ(device(conn.view({"202"}), 0).at("observed_at").as_int64(), 1'700'000'000) << "whole seconds, truncated";
  EXPECT_EQ(at(1'700'000'000.0), "fresh/fresh");
  EXPECT_EQ(at(1'700'000'060.0), "fresh/fresh");
  EXPECT_EQ(at(1'700'000'060.5), "stale_refresh_required/not fresh");
  EXPECT_EQ(at(1'700'000'061.0), "stale_refresh_required/not fresh");
  // A wall clock earlier than observed_at gives a negative age, which is treated as stale rather
  // than fresh.
  EXPECT_EQ(at(1'699'999'999.0), "stale_refresh_required/not fresh") << "dated in the future";
  // The listing check wins over everything.
  l.clock_->set_wall(1'700'000'001.0);
  // An empty listing id set makes the nano's rig 202 not current.
  EXPECT_EQ(device(conn.view({}), 0).at("status").as_string(), "listing_unavailable");
  EXPECT_TRUE(device(conn.view({}), 0).at("fresh").as_bool()) << "fresh depends on the sample alone";
}

// Unmapping port 80 makes the nano's read fail at wall time 1700000010. The refresh then stamps
// that time as observed_at, drops the metrics and uses the failure code as both status and
// fallback reason.
TEST(LocalMinerView, AFailedRefreshShowsItsCode) {
  Lab l;
  auto& conn = l.open();
  l.pair("orbisk_nano3s", kNano, "202");
  l.clock_->set_wall(1'700'000'010.0);
  // Only the nano's REST port is unmapped, so pairing has already succeeded with a fresh sample.
  l.net_.unmap(kNano, 80);
  // refresh returns the whole view for the given listing ids, not just the refreshed device.
  const auto view = conn.refresh(kNanoId, {"202"});
  EXPECT_EQ(compact(Value(device(view, 0))),
            "{" + kNanoMembers +
                R"(,"status":"miner_unreachable_or_timeout","fresh":false,"mapped_listing_current":true,)"
                R"("observed_at":1700000010,"metrics":{},)" +
                fallback("miner_unreachable_or_timeout", false) + "}");
  // With its only device not fresh, rig 202's aggregate reports no rate, window or algorithm.
  EXPECT_EQ(
      compact(view.at("aggregates")),
      R"({"202":{"paired_devices":1,"fresh_devices":0,"hashrate_hs":null,"hashrate_window":null,"algorithm":null,)"
      R"("status":"unavailable_incomplete_or_stale",)" +
          kPricingEffect + "}}");
}

// With its listing current but no sample after the restart, the device reports
// stale_refresh_required and a null observed_at.
TEST(LocalMinerView, ADeviceWithoutSample) {
  Lab l;
  l.open();
  l.pair("orbisk_nano3s", kNano, "202");
  auto& conn = l.open();
  EXPECT_EQ(compact(Value(device(conn.view({"202"}), 0))),
            "{" + kNanoMembers +
                R"(,"status":"stale_refresh_required","fresh":false,"mapped_listing_current":true,"observed_at":null,)"
                R"("metrics":{},)" +
                fallback("stale_refresh_required", false) + "}");
}

// Two cgminer devices share rig 101. The first reports MHS 5s 0.0010005, which is 1000.5 H/s, and
// the second 0.002, which is 2000 H/s. In the complete case the aggregate sums them to 3000.5,
// printed with seven decimals. Any mix of windows, a missing rate, a stale or unlisted device, or
// a missing algorithm nulls the aggregate.
TEST(LocalMinerView, RigAggregates) {
  struct Case {
    const char* label;
    std::string cg2_summary;  // empty: like the first miner's
    bool algorithms = true;
    // Advancing 61 s and then refreshing only the first miner leaves the second's sample 61 s old,
    // past the 60 s limit.
    double wall_after = 0;  // advance before refreshing only the first miner
    ListingIds ids{"101"};
    std::string expected;
  };
  // A summary carrying only the 5 s rate, the same window as the first miner's scripted shape.
  const std::string summary5s = R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"MHS 5s":"0.002"}]})";
  const std::vector<Case> cases = {
      {"complete",
       summary5s,
       true,
       0,
       {"101"},
       R"("paired_devices":2,"fresh_devices":2,"hashrate_hs":"3000.5000000","hashrate_window":"5s",)"
       R"("algorithm":"sha256","status":"complete_read_only_preview",)"},
      {"two windows",
       R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"MHS av":"0.002"}]})",
       true,
       0,
       {"101"},
       R"("paired_devices":2,"fresh_devices":2,"hashrate_hs":null,"hashrate_window":null,"algorithm":null,)"
       R"("status":"unavailable_incomplete_or_stale",)"},
      {"one without a rate",
       R"({"STATUS":[{"STATUS":"S"}],"SUMMARY":[{"Accepted":1}]})",
       true,
       0,
       {"101"},
       R"("paired_devices":2,"fresh_devices":2,"hashrate_hs":null,"hashrate_window":null,"algorithm":null,)"
       R"("status":"unavailable_incomplete_or_stale",)"},
      {"one stale",
       summary5s,
       true,
       61,
       {"101"},
       R"("paired_devices":2,"fresh_devices":1,"hashrate_hs":null,"hashrate_window":null,"algorithm":null,)"
       R"("status":"unavailable_incomplete_or_stale",)"},
      {"listing not current",
       summary5s,
       true,
       0,
       {"999"},
       R"("paired_devices":2,"fresh_devices":0,"hashrate_hs":null,"hashrate_window":null,"algorithm":null,)"
       R"("status":"unavailable_incomplete_or_stale",)"},
      {"no algorithm reported",
       summary5s,
       false,
       0,
       {"101"},
       R"("paired_devices":2,"fresh_devices":2,"hashrate_hs":null,"hashrate_window":null,"algorithm":null,)"
       R"("status":"unavailable_incomplete_or_stale",)"},
  };
  for (const auto& c : cases) {
    Lab l;
    // Each case builds a new Lab so scripted replies and pairings do not leak between cases.
    CgminerShape first;
    first.mhs_5s = "0.0010005";
    first.algorithm = c.algorithms;
    script(l.cg1_, first);
    CgminerShape second;
    // A MAC distinct from the first miner's, so the two pairings count as two paired devices.
    second.mac = "AA:BB:CC:0D:0E:10";
    second.algorithm = c.algorithms;
    script(l.cg2_, second);
    // Registered after script, replacing the summary reply that script set for the second miner.
    l.cg2_.on("summary", PeerReply::cgminer(c.cg2_summary));
    auto& conn = l.open();
    // Both miners are paired to the same rig id, so they feed one aggregate.
    l.pair("cgminer", kCg1, "101");
    l.pair("cgminer", kCg2, "101");
    if (c.wall_after > 0) {
      l.clock_->advance(c.wall_after);
      conn.refresh(kCg1Id, {"101"});
    }
    EXPECT_EQ(compact(conn.view(c.ids).at("aggregates")), R"({"101":{)" + c.expected + kPricingEffect + "}}")
        << c.label;
  }
}

// Editing nested members of a returned view must leave later views unchanged. This covers metrics,
// capabilities, the feature table, the adapter catalog and an added aggregate member.
TEST(LocalMinerView, TheViewIsTheCallersCopy) {
  Lab l;
  auto& conn = l.open();
  l.pair("orbisk_nano3s", kNano, "202");
  // Serialized before any edit, so the final comparison sees only what the service itself
  // produces.
  const std::string before = compact(conn.view({"202"}));
  auto view = conn.view({"202"});
  auto& d = view.at("devices").as_array().at(0).as_object();
  d.at("metrics").as_object().set("hashrate_hs", "0");
  d.at("capabilities").as_object().set("system_info", "changed");
  d.at("feature_table").as_array().clear();
  view.at("adapter_catalog").as_object().set("cgminer:v1", 1);
  view.at("aggregates").as_object().at("202").as_object().set("rental_delivery_check", "added by the service");
  EXPECT_EQ(compact(conn.view({"202"})), before);
}

}  // namespace

/*
 * Checks MinerProbe reads against a fake cgminer and a fake Nano, which a fake network reaches at
 * their usual ports 4028 and 80. It also checks the free functions measurements, identity and
 * adapter_catalog. The fixture scripts a full, successful reply for every command; each test
 * overrides single commands before calling probe().read. Expectations compare compact JSON text,
 * so member order, number formatting and status strings are all fixed exactly. The probe's
 * refusals are checked through the error code that code_of extracts.
 */
#include "pricewright/local_miners/probe.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_miners.hpp"
#include "support/refusal.hpp"

namespace {

using core::json::Object;
using core::json::Value;
using fakes::FakeCgminer;
using fakes::FakeNano;
using fakes::miner_asset;
using fakes::PeerReply;
using local_miners::LocalMinerError;
using local_miners::MinerProbe;

const std::string kCg = "192.168.1.5";
const std::string kNano = "192.168.1.6";

// Whole readings compare as one string, which pins member order as well as values.
std::string compact(const Value& v) { return core::json::write_compact(v); }

template <class F>
std::string code_of(F&& f) {
  // Gives the code of the LocalMinerError thrown by f, or "ok" when f returns normally. That lets
  // refused and accepted cases share one table.
  return support::refusal_code<LocalMinerError>(std::forward<F>(f), "ok");
}

Object object_of(const std::string& json) {
  // Fractions reach measurements as decimals. The exact-text expectations below, such as the
  // 28-digit hash rate, depend on this.
  core::json::ReadOptions o;
  o.fractions = core::json::FractionMode::as_decimal;
  return core::json::parse(json, o).as_object();
}

// The VERSION fixture with its Algorithm member replaced by `member`.
std::string replaced_member(std::string version, const std::string& member) {
  const std::string old = R"("Algorithm":"SHA-256")";
  // The fixture must contain the exact member text. Otherwise find returns npos and
  // std::string::replace throws std::out_of_range.
  return version.replace(version.find(old), old.size(), member);
}

// A full cgminer: every read command answers; estats is unknown to it.
void script_cgminer(FakeCgminer& miner) {
  // "check estats" is left unscripted. The probe records estats as not supported and never sends
  // estats itself.
  miner.on("version", PeerReply::cgminer(miner_asset("cgminer_version.json")));
  miner.on("summary", PeerReply::cgminer(miner_asset("cgminer_summary.json")));
  miner.on("devs", PeerReply::cgminer(miner_asset("cgminer_devs.json")));
  miner.on("pools", PeerReply::cgminer(miner_asset("cgminer_pools.json")));
  miner.on("check stats", PeerReply::cgminer(miner_asset("cgminer_check_allowed.json")));
  miner.on("stats", PeerReply::cgminer(miner_asset("cgminer_stats.json")));
}

class LocalMinerProbe : public ::testing::Test {
 protected:
  LocalMinerProbe() {
    // The probe dials the real addresses and ports, and the network map sends them to the fakes'
    // own ports.
    net_.map(kCg, 4028, cgminer_.port());
    net_.map(kNano, 80, nano_.port());
    script_cgminer(cgminer_);
    nano_.respond(FakeNano::ok_json(miner_asset("nano_system_info.json")));
  }
  MinerProbe probe() const {
    // Each call builds a fresh probe over a read-only transport, so a test that rescripts a reply
    // between reads starts clean.
    return MinerProbe(std::make_shared<const local_miners::ReadOnlyMinerTransport>(1.5, net_.connector()));
  }

  FakeCgminer cgminer_;
  FakeNano nano_;
  fakes::MinerNetwork net_;
};

TEST_F(LocalMinerProbe, NanoReadingFromItsSystemInformation) {
  // The Nano's whole reading comes from its single system-information exchange. Its physical_id
  // equals the identity case with MAC "AA:BB:CC:11:22:33", whose hint is that text's last six
  // characters.
  const auto reading = probe().read("orbisk_nano3s", kNano);
  EXPECT_EQ(net_.attempts(), 1u) << "one exchange";
  const std::string expected =
      R"({"adapter":"orbisk_nano3s","ip":"192.168.1.6","model":"Orbisk nano 3s","firmware":"v1.2.3",)"
      R"("api_version":"2","software_version":"5.2.1","adapter_version":"orbisk_nano3s:v1",)"
      R"("physical_id":"086b02bccfb0cfb76ba43fca200bef0ce5d5648ce8812b9d35c2ee3415463d0c","identity_hint":":22:33",)"
      R"("algorithm":"sha256","catalog_key":"0e250f2a0ddf6f453f2a85bda4aadfc15bf17516183c40e2a4c6e9a867326a8b",)"
      R"("catalog_version":"vantrel-local-readonly-v1","feature_table":[)"
      R"({"feature":"system_info","status":"available","value":null,"unit":"command result","source":"system_info",)"
      R"("required_access":"Existing device read access; no MRR key or generic miner API key"},)"
      R"({"feature":"hashrate_hs","status":"available","value":"1500000000.0","unit":"H/s","source":"hashRate_1m",)"
      R"("required_access":"Existing read API access; exact reported sample window retained"},)"
      R"({"feature":"temperature_c","status":"available","value":"68.25","unit":"C","source":"tMax",)"
      R"("required_access":"Existing read API; supported explicit temperature field"},)"
      R"j({"feature":"accepted_shares","status":"available","value":"1042","unit":"shares (cumulative counter)",)j"
      R"("source":"sharesAccepted","required_access":"Existing read API; no inferred time trend"},)"
      R"j({"feature":"rejected_shares","status":"available","value":"3","unit":"shares (cumulative counter)",)j"
      R"("source":"sharesRejected","required_access":"Existing read API; no inferred time trend"},)"
      R"({"feature":"pool_status","status":"unavailable","value":null,"unit":"reported state","source":"pool_status",)"
      R"("required_access":"Existing read API; pool user/password/URL not exported"},)"
      R"j({"feature":"reported_watts","status":"available","value":"14.2","unit":"W (device reported; not calibrated AC)",)j"
      R"j("source":"power (device reported; not calibrated AC watts)",)j"
      R"("required_access":"Nano REST power field only; never accepted cost watts"},)"
      R"({"feature":"LED/power control","status":"unavailable: read-only adapter","value":null,"unit":"command result",)"
      R"("source":"LED/power control","required_access":"Existing device read access; no MRR key or generic miner API key"}],)"
      R"("pairable":true,"capabilities":{"system_info":"available","hashrate_hs":"available","temperature_c":"available",)"
      R"("accepted_shares":"available","rejected_shares":"available","pool_status":"unavailable",)"
      R"("reported_watts":"available","LED/power control":"unavailable: read-only adapter"},)"
      R"("metrics":{"hashrate_hs":"1500000000.0","hashrate_window":"1m","hashrate_source":"hashRate_1m",)"
      R"("temperature_c":"68.25","temperature_c_source":"tMax","accepted_shares":"1042",)"
      R"("accepted_shares_source":"sharesAccepted","rejected_shares":"3","rejected_shares_source":"sharesRejected",)"
      R"j("reported_watts":"14.2","reported_watts_source":"power (device reported; not calibrated AC watts)"},)j"
      R"("permission":"Owner-selected private LAN; read-only API access already enabled on device"})";
  EXPECT_EQ(compact(reading.to_json()), expected);
}

TEST_F(LocalMinerProbe, FullCgminerReading) {
  // Order: version, summary, devs and pools, then each check before its command. An allowed "check
  // stats" adds stats; the unscripted "check estats" adds nothing.
  const auto reading = probe().read("cgminer", kCg);
  EXPECT_EQ(cgminer_.commands(),
            (std::vector<std::string>{"version", "summary", "devs", "pools", "check stats", "stats", "check estats"}));
  EXPECT_EQ(reading.model, "Orbisk S21 Hydro");
  EXPECT_EQ(reading.firmware, "2024-01-04-r2");
  EXPECT_EQ(reading.software_version, "4.11.1");
  EXPECT_EQ(reading.api_version, "3.7");
  EXPECT_EQ(reading.algorithm, "sha256");  // "SHA-256" folded, dashes removed
  // Identity from the single STATS row's MAC (DEVS has several rows, so none is taken from it).
  EXPECT_EQ(reading.physical_id, "d8999cdab8324f910e3f21097bf2eb5e75707ed7d9e73d5978f80f8865dc1a43");
  EXPECT_EQ(reading.identity_hint, ":0E:0F");
  EXPECT_EQ(reading.catalog_key, "a803f9c7b8020f6ccf6532f533d63adc36c2b6a8c82813515b4120a0ead414da");
  EXPECT_TRUE(reading.pairable);
  // Command results come first, then the normalized features. Vendor fields from stats are kept
  // but not normalized.
  EXPECT_EQ(compact(reading.capabilities),
            R"({"version":"available","summary":"available","devs":"available","pools":"available",)"
            R"j("stats":"available (vendor fields not normalized)","estats":"miner_command_not_supported",)j"
            R"("hashrate_hs":"available","temperature_c":"available","accepted_shares":"available",)"
            R"("rejected_shares":"available","pool_status":"available","reported_watts":"unavailable",)"
            R"("LED/power control":"unavailable: read-only adapter"})");
  // MHS 5s wins over GHS 5s and MHS av; the hottest readable device below 250 C.
  EXPECT_EQ(compact(reading.metrics),
            R"({"hashrate_hs":"200123456780000.00","hashrate_window":"5s","hashrate_source":"MHS 5s",)"
            R"("accepted_shares":"123456","accepted_shares_source":"Accepted","rejected_shares":"42",)"
            R"("rejected_shares_source":"Rejected","temperature_c":"70","temperature_c_source":"DEVS Temperature max",)"
            R"("pool_status":["Alive","Dead","Unavailable"]})");
  // The hash-rate row names the field actually read.
  EXPECT_EQ(
      compact(reading.feature_table.at(6)),
      R"({"feature":"hashrate_hs","status":"available","value":"200123456780000.00","unit":"H/s",)"
      R"("source":"MHS 5s","required_access":"Existing read API access; exact reported sample window retained"})");
  EXPECT_EQ(compact(reading.feature_table.at(10)),
            R"({"feature":"pool_status","status":"available","value":["Alive","Dead","Unavailable"],)"
            R"("unit":"reported state","source":"POOLS Status",)"
            R"("required_access":"Existing read API; pool user/password/URL not exported"})");
  EXPECT_EQ(compact(reading.feature_table.at(11)),
            R"({"feature":"reported_watts","status":"unavailable","value":null,)"
            R"j("unit":"W (device reported; not calibrated AC)","source":"reported_watts",)j"
            R"("required_access":"Nano REST power field only; never accepted cost watts"})");
  EXPECT_EQ(reading.feature_table.size(), 13u);
}

TEST_F(LocalMinerProbe, RefusedCommandsBecomeCapabilityStatuses) {
  // Each refusal is turned into a capability status, and the read carries on past it.
  cgminer_.on("pools", PeerReply::cgminer(miner_asset("cgminer_pools_denied.json")));
  cgminer_.on("check stats", PeerReply::cgminer(miner_asset("cgminer_check_denied.json")));
  cgminer_.on("check estats", PeerReply::cgminer(miner_asset("cgminer_check_allowed.json")));
  cgminer_.on("estats", PeerReply::cgminer(R"({"STATUS":[{"STATUS":"S"}],"STATS":[{"a":1},{"b":2}]})"));
  // A reply cut short by a connection reset reports devs as unreachable, so no DEVS temperature is
  // available.
  auto reset = PeerReply::raw("{");
  reset.end = PeerReply::End::reset;
  cgminer_.on("devs", reset);
  const auto reading = probe().read("cgminer", kCg);
  EXPECT_EQ(cgminer_.commands(),
            (std::vector<std::string>{"version", "summary", "devs", "pools", "check stats", "check estats", "estats"}))
      << "no stats command after a check without access";
  // Only a transport failure reads as unreachable; a denial from the miner reads as not permitted.
  EXPECT_EQ(reading.capabilities.at("devs").as_string(), "miner_unreachable_or_timeout");
  EXPECT_EQ(reading.capabilities.at("pools").as_string(), "miner_host_or_command_not_permitted");
  EXPECT_EQ(reading.capabilities.at("stats").as_string(), "not_supported_or_not_permitted");
  EXPECT_EQ(reading.capabilities.at("estats").as_string(), "available (vendor fields not normalized)");
  EXPECT_EQ(reading.capabilities.at("pool_status").as_string(), "unavailable");
  EXPECT_EQ(reading.capabilities.at("temperature_c").as_string(), "unavailable");
  // Without the STATS row there is no MAC: the reading is returned, not pairable.
  EXPECT_EQ(reading.physical_id, "");
  EXPECT_EQ(reading.identity_hint, "");
  EXPECT_FALSE(reading.pairable);
}

TEST_F(LocalMinerProbe, AFailedVersionCommandEndsTheRead) {
  // The version reply is required. A denial or an empty VERSION section ends the read with an
  // error instead of a partial reading.
  cgminer_.on("version", PeerReply::cgminer(R"({"STATUS":[{"STATUS":"E","Code":45,"Msg":"Access denied"}]})"));
  EXPECT_EQ(code_of([&] { probe().read("cgminer", kCg); }), "miner_host_or_command_not_permitted");
  cgminer_.on("version", PeerReply::cgminer(R"({"STATUS":[{"STATUS":"S"}],"VERSION":[]})"));
  EXPECT_EQ(code_of([&] { probe().read("cgminer", kCg); }), "miner_section_unavailable");
  EXPECT_EQ(code_of([&] { probe().read("antminer", kCg); }), "miner_adapter_invalid");
  EXPECT_EQ(code_of([&] { probe().read("cgminer", "8.8.8.8"); }), "local_private_ipv4_required");
  // The unknown adapter and the public address are refused before any connection, so only the two
  // version commands reach the fake.
  EXPECT_EQ(cgminer_.commands(), (std::vector<std::string>{"version", "version"}));
}

TEST_F(LocalMinerProbe, IdentityOnlyReadSendsOneCommand) {
  // With identity_only set, the cgminer adapter stops after version, leaving every measured
  // feature unavailable.
  const auto reading = probe().read("cgminer", kCg, true);
  EXPECT_EQ(cgminer_.commands(), std::vector<std::string>{"version"});
  EXPECT_EQ(compact(reading.capabilities),
            R"({"version":"available","hashrate_hs":"unavailable","temperature_c":"unavailable",)"
            R"("accepted_shares":"unavailable","rejected_shares":"unavailable","pool_status":"unavailable",)"
            R"("reported_watts":"unavailable","LED/power control":"unavailable: read-only adapter"})");
  EXPECT_EQ(compact(reading.metrics), "{}");
  EXPECT_EQ(reading.physical_id, "") << "the MAC comes only from STATS";
  // The Nano adapter ignores identity_only: still its one read.
  EXPECT_EQ(probe().read("orbisk_nano3s", kNano, true).metrics.size(), 11u);
}

TEST_F(LocalMinerProbe, NanoModelMustBeANano3S) {
  // Going by these cases, model texts match regardless of case, spaces, dashes, dots or
  // underscores, and a trailing "(rev 2)" still passes. An empty, zero or null minerModel defers
  // to deviceModel. A readable "Nano 3", or the number 3.5, decides on its own and is refused. A
  // payload with neither field is refused.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"minerModel":"Nano 3S"})", "ok"},
      {R"({"minerModel":"orbisk NANO-3s"})", "ok"},
      {R"j({"minerModel":"N.a.n.o_3 s (rev 2)"})j", "ok"},
      {R"({"minerModel":"","deviceModel":"Nano3S"})", "ok"},
      {R"({"minerModel":0,"deviceModel":"Nano3S"})", "ok"},
      {R"({"minerModel":null,"deviceModel":"Nano3S"})", "ok"},
      {R"({"deviceModel":"Nano3S"})", "ok"},
      {R"({"minerModel":"Nano 3","deviceModel":"Nano 3S"})", "reported_model_is_not_nano3s"},
      {R"({"minerModel":"Nano 3"})", "reported_model_is_not_nano3s"},
      {R"({"minerModel":3.5,"deviceModel":"Nano 3S"})", "reported_model_is_not_nano3s"},
      {R"({"hashRate":1})", "reported_model_is_not_nano3s"},
  };
  for (const auto& [doc, expected] : cases) {
    nano_.respond(FakeNano::ok_json(doc));
    EXPECT_EQ(code_of([&] { probe().read("orbisk_nano3s", kNano); }), expected) << doc;
  }
  // A valid serial alone is enough to pair. Versions the device leaves out read "Unavailable", and
  // the Nano's algorithm is sha256 regardless.
  nano_.respond(FakeNano::ok_json(R"({"minerModel":"Nano 3S","serial":"ABCD-1234"})"));
  const auto bare = probe().read("orbisk_nano3s", kNano);
  EXPECT_EQ(bare.firmware, "Unavailable");
  EXPECT_EQ(bare.api_version, "Unavailable");
  EXPECT_EQ(bare.software_version, "Unavailable");
  EXPECT_EQ(bare.algorithm, "sha256");
  EXPECT_TRUE(bare.pairable);
}

TEST(LocalMinerMeasurements, HashRateUnitsAndWindows) {
  struct Case {
    std::string payload;
    bool nano;
    std::string expected;
  };
  // Nano payloads are read in GH/s with priority live, 1m, 10m, 1h; cgminer uses MHS 5s, GHS 5s,
  // MHS av, GHS av. Values that fail to parse, are negative or are not numbers pass to the next
  // field. Scaling keeps the input's decimal places: 1.5 GH/s gives 1500000000.0 and 0.001 gives
  // 1000000.000.
  const std::vector<Case> cases = {
      {R"({"hashRate_1m":1.5})", true,
       R"({"hashrate_hs":"1500000000.0","hashrate_window":"1m","hashrate_source":"hashRate_1m"})"},
      {R"({"hashRate":"abc","hashRate_10m":"2","hashRate_1h":3})", true,
       R"({"hashrate_hs":"2000000000","hashrate_window":"10m","hashrate_source":"hashRate_10m"})"},
      {R"({"hashRate":"6.25","hashRate_1m":1})", true,
       R"({"hashrate_hs":"6250000000.00","hashrate_window":"live","hashrate_source":"hashRate"})"},
      {R"({"hashRate_1h":0.001})", true,
       R"({"hashrate_hs":"1000000.000","hashrate_window":"1h","hashrate_source":"hashRate_1h"})"},
      {R"({"MHS 5s":100,"GHS 5s":1})", false,
       R"({"hashrate_hs":"100000000","hashrate_window":"5s","hashrate_source":"MHS 5s"})"},
      {R"({"GHS av":12.5})", false,
       R"({"hashrate_hs":"12500000000.0","hashrate_window":"average","hashrate_source":"GHS av"})"},
      {R"({"MHS 5s":-1,"MHS av":"7E+1"})", false,
       R"({"hashrate_hs":"70000000","hashrate_window":"average","hashrate_source":"MHS av"})"},
      // 28 significant digits, half-even.
      {R"({"GHS 5s":"12345678901234567890123456.785"})", false,
       R"({"hashrate_hs":"12345678901234567890123456780000000","hashrate_window":"5s","hashrate_source":"GHS 5s"})"},
      {R"({"MHS 5s":true,"GHS 5s":null,"hashRate":5})", false, "{}"},
      {R"({"MHS 5s":5})", true, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(local_miners::measurements(object_of(c.payload), c.nano)), c.expected) << c.payload;
  }
}

TEST(LocalMinerMeasurements, CountersTemperatureAndWatts) {
  EXPECT_EQ(
      compact(local_miners::measurements(
          object_of(R"({"tMax":250.1,"sharesAccepted":"1e20","sharesRejected":100000000000000000001,"power":10000})"),
          true)),
      R"({"accepted_shares":"100000000000000000000","accepted_shares_source":"sharesAccepted",)"
      R"j("reported_watts":"10000","reported_watts_source":"power (device reported; not calibrated AC watts)"})j");
  // cgminer's SUMMARY carries no temperature or power field.
  EXPECT_EQ(
      compact(local_miners::measurements(object_of(R"({"tMax":50,"power":5,"Accepted":7,"Rejected":0})"), false)),
      R"({"accepted_shares":"7","accepted_shares_source":"Accepted","rejected_shares":"0","rejected_shares_source":"Rejected"})");
}

TEST_F(LocalMinerProbe, TinyDeviceTemperatureKeepsItsDecimalForm) {
  // The hottest device wins, and its value keeps decimal exponent form rather than being printed
  // as a long fraction.
  cgminer_.on("devs", PeerReply::cgminer(
                          R"({"STATUS":[{"STATUS":"S"}],"DEVS":[{"Temperature":"0.0000001"},{"Temperature":0}]})"));
  const auto reading = probe().read("cgminer", kCg);
  EXPECT_EQ(reading.metrics.at("temperature_c").as_string(), "1E-7");
}

TEST(LocalMinerIdentity, SerialOrMacFamilies) {
  struct Case {
    std::string fields;
    std::string physical_id;
    std::string hint;
  };
  // Going by these cases, the hint is the last six characters of the trimmed value as given, and a
  // valid serial wins over a MAC. A MAC with or without separators gives the same physical_id.
  // Placeholder serials ("0", "UNKNOWN", "None", "N/A"), the value "0000" and the short "abc" are
  // refused. So are a broadcast, all-zero, five-octet or non-hex MAC. Non-integer numbers and
  // booleans are refused too, as is the unlisted key "serialnumber".
  const std::vector<Case> cases = {
      {R"({"Serial":"0"})", "", ""},
      {R"({"Serial":"0","SN":"ABCD-1234"})", "be6cd6ec5ff5ad73c80e9e600c5ef589a5762d084481ecc64e5bb36d5d45b588",
       "D-1234"},
      {R"({"Serial":"UNKNOWN","MAC":"AA:BB:CC:11:22:33"})",
       "086b02bccfb0cfb76ba43fca200bef0ce5d5648ce8812b9d35c2ee3415463d0c", ":22:33"},
      {R"({"eepromSerial":"None","serial":"N/A","MAC":"aabbcc112233"})",
       "086b02bccfb0cfb76ba43fca200bef0ce5d5648ce8812b9d35c2ee3415463d0c", "112233"},
      {R"({"MAC":"FF:FF:FF:FF:FF:FF"})", "", ""},
      {R"({"MAC":"AA:BB:CC:11:22"})", "", ""},
      {R"({"MAC":"AA:BB:CC:DD:EE:GG"})", "", ""},
      {R"({"macAddr":"00:00:00:00:00:00"})", "", ""},
      {R"({"ethMac":"aa-bb-cc-dd-ee-ff"})", "5f5b62711b5fb880486a606bb29b6279885b1bb451fec437dc2b1af84b3e1ee3",
       "-ee-ff"},
      {"{\"eepromSerial\":\"Stra\\u00dfe-0042\"}", "a86cdb2eab0111b4ecbb9b4fc7a729ba8cfa491d8bc9d7ff560b4a09a562641d",
       "e-0042"},
      {R"({"DNA":"  01AbCdEf  "})", "ed6e140cd13ae9e076fd7703a33711066c542b9d3a07da990924db97f8bf58b8", "AbCdEf"},
      {R"({"Serial Number":12345678})", "2dc9d4bd93026279aa751ff1c821af2769d30ec8c1d2bd95ff9ae80fe4c273b4", "345678"},
      {R"({"Serial":"SN 42 / rev B"})", "12a64f09cd26738d8ada3e778a18fb1fc1fd9b15a06f085f4314513f3d560464", " rev B"},
      {R"({"MAC":"AA:BB:CC:11:22:33","Serial":"XYZ-9876"})",
       "90b977affb3ab2e48e518fc7058f9e685e03fc7742cbe992b53d2c2970f8f980", "Z-9876"},
      {R"({"SN":"abc"})", "", ""},
      {R"({"SN":"0000"})", "", ""},
      {R"({"SN":true,"DNA":3.5})", "", ""},
      {R"({"serialnumber":"ABCD-1234"})", "", ""},
  };
  for (const auto& c : cases) {
    const auto id = local_miners::identity(object_of(c.fields));
    EXPECT_EQ(id.physical_id, c.physical_id) << c.fields;
    EXPECT_EQ(id.hint, c.hint) << c.fields;
  }
}

TEST_F(LocalMinerProbe, AlgorithmIsFoldedWithoutDashesAndStaysAStorableText) {
  // Each ß is two UTF-8 bytes and case-folds to "ss", so n of them fold to 2n letters.
  auto sharp_s = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xC3\x9F";
    return s;
  };
  const std::string version = miner_asset("cgminer_version.json");
  // Folding lowercases and removes dashes. "Algorithm" is used when it is non-empty, otherwise
  // "ALGORITHM". An integer becomes its decimal text. A result that is empty or longer than 160
  // letters reads "Unavailable".
  const std::pair<std::string, std::string> cases[] = {
      {R"("Algorithm":"SHA-256")", "sha256"},
      {R"("ALGORITHM":"Scrypt-N")", "scryptn"},
      {R"("Algorithm":"","ALGORITHM":"X11")", "x11"},
      {R"("Algorithm":7)", "7"},
      {R"("Algorithm":"---")", "Unavailable"},
      {R"("Algorithm":")" + std::string(80, 'A') + R"(")", std::string(80, 'a')},
      // 80 sharp s fold to 160 letters, still storable; 81 would be 162.
      {R"("Algorithm":")" + sharp_s(80) + "\"", std::string(160, 's')},
      {R"("Algorithm":")" + sharp_s(81) + "\"", "Unavailable"},
  };
  for (const auto& [member, expected] : cases) {
    cgminer_.on("version", PeerReply::cgminer(replaced_member(version, member)));
    EXPECT_EQ(probe().read("cgminer", kCg, true).algorithm, expected) << member;
  }
}

TEST_F(LocalMinerProbe, CatalogKeyNamesTheReportedVersions) {
  // The key is the same on every read of the same device.
  const auto first = probe().read("cgminer", kCg, true);
  const auto again = probe().read("cgminer", kCg, true);
  EXPECT_EQ(first.catalog_key, again.catalog_key);
  std::string version = miner_asset("cgminer_version.json");
  // Thirteen is the length of "2024-01-04-r2". Changing only the firmware text gives a different
  // key.
  version.replace(version.find("2024-01-04-r2"), 13, "2024-01-04-r3");
  cgminer_.on("version", PeerReply::cgminer(version));
  EXPECT_EQ(probe().read("cgminer", kCg, true).catalog_key,
            "5a03c22405438fcab3554ba466dd40dab0b62c14dfc69b90cd236ea5188279d5");
  // An unreported firmware is the empty text in the key, "Unavailable" in the reading.
  version.replace(version.find(R"("LVERSION":"2024-01-04-r3",)"), 27, "");
  cgminer_.on("version", PeerReply::cgminer(version));
  const auto bare = probe().read("cgminer", kCg, true);
  EXPECT_EQ(bare.firmware, "Unavailable");
  EXPECT_EQ(bare.catalog_key, "792d84a6b59d9c0fcbb94a78b226bf4dedfe8a5d625f3d748deafccd8f255751");
}

TEST(LocalMinerCatalog, AdapterCatalogTexts) {
  // Catalog entries are keyed by the adapter_version that readings report, and both adapters list
  // no write features.
  EXPECT_EQ(
      compact(local_miners::adapter_catalog().at("cgminer:v1")),
      R"({"catalog_version":"vantrel-local-readonly-v1","transport":"Private IPv4 TCP 4028; JSON read commands only",)"
      R"("model_scope":"Per-model/firmware/API capability probe required; not universal miner support",)"
      R"("field_sources":{"hashrate_hs":"SUMMARY MHS 5s/GHS 5s/MHS av/GHS av; explicit unit conversion",)"
      R"j("temperature_c":"DEVS Temperature (maximum)","accepted_shares":"SUMMARY Accepted",)j"
      R"("rejected_shares":"SUMMARY Rejected","pool_status":"POOLS Status"},)"
      R"j("read_commands":["version","summary","devs","pools","check(stats)","check(estats)",)j"
      R"("stats/estats only if Exists=Y and Access=Y"],)"
      R"("access":"CGMiner has no universal API key. Its API must already listen and permit this host; vendor auth is unsupported here.",)"
      R"("write_features":[]})");
  EXPECT_EQ(compact(local_miners::adapter_catalog().at("orbisk_nano3s:v1")),
            R"({"catalog_version":"vantrel-local-readonly-v1",)"
            R"("transport":"GET /api/system/info, private IPv4 port 80; no authentication or redirect fallback",)"
            R"("model_scope":"Reported Nano 3S model only; installed firmware/auth/power calibration unverified",)"
            R"("field_sources":{"hashrate_hs":"hashRate (live), hashRate_1m, hashRate_10m, hashRate_1h; GH/s to H/s",)"
            R"j("temperature_c":"tMax","reported_watts":"power (uncalibrated)","accepted_shares":"sharesAccepted",)j"
            R"("rejected_shares":"sharesRejected"},"read_commands":["GET /api/system/info"],"write_features":[]})");
}

}  // namespace

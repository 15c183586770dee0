/*
 * Tests the local-miner connection store and its pairing flow against fake miners. Inspecting a
 * miner yields a short-lived candidate token. Pairing that token to an owned rig id appends a row
 * to a versioned JSON file, written whole and owner-only, and unpairing rewrites that file.
 * Loading refuses any file that breaks the strict schema and leaves it untouched, and a failed
 * save rolls back memory. Inspect, discover, pair and refresh share one operation slot that unpair
 * does not take. The listing guard wraps only final steps, and discovery probes a small subnet at
 * most four hosts at a time.
 */
#include "pricewright/local_miners/connections.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <set>
#include <thread>

#include "core/crypto.hpp"
#include "fakes/fake_miners.hpp"
#include "pricewright/local_miners/test_shared.hpp"

namespace {

using namespace lab;
using core::json::Array;
using fakes::PeerReply;

// The stored identity of the second fake miner, used to unpair it and to check the device left
// after a reload.
const std::string kCg2Id = "3b3e9857dc7d18f89e2fa65dfec0557b65f271cf7545b00355c38c1775f25015";

// The exact bytes pairing writes for the first fake miner under rig 101, in this member order.
const std::string kCg1Row =
    R"({"physical_id":"d8999cdab8324f910e3f21097bf2eb5e75707ed7d9e73d5978f80f8865dc1a43","adapter":"cgminer",)"
    R"("ip":"192.168.1.5","model":"Orbisk S21 Hydro","firmware":"2024-01-04-r2","api_version":"3.7",)"
    R"("software_version":"4.11.1","adapter_version":"cgminer:v1","identity_hint":":0E:0F","algorithm":"sha256",)"
    R"("catalog_key":"a803f9c7b8020f6ccf6532f533d63adc36c2b6a8c82813515b4120a0ead414da",)"
    R"("catalog_version":"vantrel-local-readonly-v1","rig_id":"101"})";
const std::string kCg2Row =
    R"({"physical_id":"3b3e9857dc7d18f89e2fa65dfec0557b65f271cf7545b00355c38c1775f25015","adapter":"cgminer",)"
    R"("ip":"192.168.1.7","model":"Mineur S21 \u00c9dition","firmware":"2024-01-04-r2","api_version":"3.7",)"
    R"("software_version":"4.11.1","adapter_version":"cgminer:v1","identity_hint":":0E:10","algorithm":"sha256",)"
    R"("catalog_key":"49ce77bc34797ecedec7e8d622014e5f6b0fdce1be20438e28313691b02a5389",)"
    R"("catalog_version":"vantrel-local-readonly-v1","rig_id":"202"})";

// A valid stored row; i makes its identity and address unique.
Object stored_row(int i) {
  return Object{{"physical_id", core::crypto::sha256_hex("row-" + std::to_string(i))},
                {"adapter", "cgminer"},
                {"ip", "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)},
                {"model", "M"},
                {"firmware", "F"},
                {"api_version", "A"},
                {"software_version", "S"},
                {"adapter_version", "cgminer:v1"},
                {"identity_hint", "abc"},
                {"algorithm", "sha256"},
                {"catalog_key", core::crypto::sha256_hex("key")},
                {"catalog_version", "vantrel-local-readonly-v1"},
                {"rig_id", "101"}};
}

// Version is taken as a Value so that cases can store a wrong type, such as true.
std::string file_with(const Array& rows, Value version = 1) {
  return compact(Value(Object{{"version", std::move(version)}, {"pairs", rows}}));
}

// Builds a one-row file from stored_row(0) after change edits it, for cases that break a single
// rule.
std::string file_with_row(const std::function<void(Object&)>& change) {
  Object row = stored_row(0);
  change(row);
  return file_with(Array{row});
}

TEST(LocalMinerFile, InvalidFilesAreRefusedAndLeftAsTheyAre) {
  Array many;
  for (int i = 0; i < 129; ++i) many.emplace_back(stored_row(i));
  Array max_rows(many.begin(), many.begin() + 128);
  const Object first = stored_row(0);
  Object same_ip = stored_row(1);
  same_ip.set("ip", first.at("ip"));
  Object same_id = stored_row(1);
  same_id.set("physical_id", first.at("physical_id"));
  const std::string valid = file_with(Array{first});
  std::string accents;  // 159 characters of two bytes each
  for (int i = 0; i < 159; ++i) accents += "\xC3\xA9";
  // The "@" model gives a unique spot in the raw bytes that is later replaced, so the model can be
  // written as a raw lone surrogate escape.
  const std::string model_at = file_with_row([](Object& r) { r.set("model", "@"); });
  struct Case {
    const char* label;
    std::string bytes;
  };
  // Each case breaks one rule. version must be the integer 1. pairs must be an array of at most
  // 128 objects with exactly these 13 text members, each text at most 160 characters; the 161 case
  // is e, 159 é and one surrogate. ip and physical_id must be unique, with ip a private host and
  // identity 64 lowercase characters. Adapter, adapter_version and catalog version must be known.
  // The rig id must be canonical with at most 20 digits. The file must be strict UTF-8 JSON with
  // no duplicate, NaN or BOM, at most 262144 bytes.
  const std::vector<Case> cases = {
      {"version true", file_with(Array{first}, true)},
      {"version 1.0", R"({"version":1.0,"pairs":[]})"},
      {"version text", R"({"version":"1","pairs":[]})"},
      {"version 2", R"({"version":2,"pairs":[]})"},
      {"no version", R"({"pairs":[]})"},
      {"no pairs", R"({"version":1})"},
      {"pairs object", R"({"version":1,"pairs":{}})"},
      {"129 rows", file_with(many)},
      {"row not an object", R"({"version":1,"pairs":["x"]})"},
      {"fourteenth member", file_with_row([](Object& r) { r.set("note", "x"); })},
      {"missing member", file_with_row([](Object& r) { r.erase("identity_hint"); })},
      {"member not a text", file_with_row([](Object& r) { r.set("model", 5); })},
      {"161-character text", file_with_row([](Object& r) { r.set("model", std::string(161, 'm')); })},
      {"161 characters with a lone surrogate", replaced(model_at, "\"@\"", "\"e" + accents + "\\udc00\"")},
      {"two rows, one ip", file_with(Array{first, same_ip})},
      {"two rows, one identity", file_with(Array{first, same_id})},
      {"public ip", file_with_row([](Object& r) { r.set("ip", "8.8.8.8"); })},
      {"broadcast ip", file_with_row([](Object& r) { r.set("ip", "192.168.1.255"); })},
      {"ip with leading zero", file_with_row([](Object& r) { r.set("ip", "192.168.1.05"); })},
      {"upper-case identity", file_with_row([](Object& r) { r.set("physical_id", std::string(64, 'A')); })},
      {"short identity", file_with_row([](Object& r) { r.set("physical_id", std::string(63, 'a')); })},
      {"unknown adapter", file_with_row([](Object& r) {
         r.set("adapter", "antminer");
         r.set("adapter_version", "antminer:v1");
       })},
      {"adapter version", file_with_row([](Object& r) { r.set("adapter_version", "orbisk_nano3s:v1"); })},
      {"catalog version", file_with_row([](Object& r) { r.set("catalog_version", "vantrel-local-readonly-v2"); })},
      {"rig id with leading zero", file_with_row([](Object& r) { r.set("rig_id", "0101"); })},
      {"rig id of 21 digits", file_with_row([](Object& r) { r.set("rig_id", std::string(21, '9')); })},
      {"empty rig id", file_with_row([](Object& r) { r.set("rig_id", ""); })},
      {"duplicate member", R"({"version":1,"version":1,"pairs":[]})"},
      {"NaN", R"({"version":1,"pairs":[],"x":NaN})"},
      {"byte-order mark", "\xEF\xBB\xBF" + valid},
      {"invalid UTF-8", "{\"version\":1,\"pairs\":[],\"x\":\"\xFF\"}"},
      {"not JSON", "{\"version\":1,"},
      {"top-level array", "[1]"},
      {"empty file", ""},
      {"over 262144 bytes", valid + std::string(262145 - valid.size(), ' ')},
  };
  for (const auto& c : cases) {
    // A fresh Lab for each case keeps cases apart. After the refusal the file's bytes must not
    // have changed.
    Lab l;
    write_bytes(l.file(), c.bytes);
    EXPECT_EQ(code_of([&] { l.open(); }), "local_mapping_file_invalid") << c.label;
    EXPECT_EQ(read_bytes(l.file()), c.bytes) << c.label << ": file untouched";
  }
  // The rules' limits themselves are accepted, and a folder in the file's place is not a file.
  for (const auto& bytes :
       {file_with(max_rows), file_with_row([](Object& r) { r.set("model", std::string(160, 'm')); }),
        valid + std::string(262144 - valid.size(), ' '),
        // 160 characters, one of them a lone surrogate escape, the others two bytes each.
        replaced(model_at, "\"@\"", "\"" + accents + "\\udc00\"")}) {
    // These sit exactly at the limits and all load: 128 rows, a 160-character model, 262144 bytes,
    // and 160 characters counting the lone surrogate as one.
    Lab l;
    write_bytes(l.file(), bytes);
    EXPECT_EQ(code_of([&] { l.open(); }), "ok");
  }
  Lab folder;
  std::filesystem::create_directories(folder.file());
  // A directory at the file's path is refused with the same code rather than read as a missing
  // file.
  EXPECT_EQ(code_of([&] { folder.open(); }), "local_mapping_file_invalid");
}

TEST(LocalMinerFile, MissingFileMeansNoPairsAndNoFolder) {
  Lab l;
  auto& conn = l.open();
  EXPECT_FALSE(std::filesystem::exists(l.root_)) << "the folder is made only at the first save";
  // With no file, view lists no devices.
  EXPECT_EQ(conn.view({}).at("devices").as_array().size(), 0u);
}

TEST(LocalMinerPairing, PairingWritesTheFileByteForByte) {
  Lab l;
  auto& conn = l.open();
  const auto view = l.pair("cgminer", kCg1, "101");
  EXPECT_EQ(read_bytes(l.file()), R"({"version":1,"pairs":[)" + kCg1Row + "]}");
  // Masking st_mode with 0777 keeps only the permission bits, so 0600 means read and write for the
  // owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(l.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(view.at("devices").as_array().size(), 1u);
  // A second pairing appends; non-ASCII texts are escaped.
  l.pair("cgminer", kCg2, "202");
  EXPECT_EQ(read_bytes(l.file()), R"({"version":1,"pairs":[)" + kCg1Row + "," + kCg2Row + "]}");
  EXPECT_EQ(l.folder_entries(), std::vector<std::string>{"local-miners-v1.json"}) << "no temporary file left";
  // Unpairing rewrites the file whole; rows keep their order, and survive a restart.
  conn.unpair(kCg1Id, {}, true);
  EXPECT_EQ(read_bytes(l.file()), R"({"version":1,"pairs":[)" + kCg2Row + "]}");
  // Opening again reads the rewritten file. With no sample taken since, the remaining device
  // reports stale_refresh_required.
  auto& again = l.open();
  const auto devices = again.view({"202"}).at("devices").as_array();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].as_object().at("physical_id").as_string(), kCg2Id);
  EXPECT_EQ(devices[0].as_object().at("status").as_string(), "stale_refresh_required") << "no sample after a start";
}

TEST(LocalMinerPairing, StoredRowsKeepTheirOwnMemberOrder) {
  Lab l;
  Object row = stored_row(0);
  Object reordered;
  // Copies the members in reverse order, so the loaded row's member order differs from the order
  // pairing writes.
  for (auto it = row.end(); it != row.begin();) {
    --it;
    reordered.set(it->first, it->second);
  }
  const std::string original = file_with(Array{reordered});
  write_bytes(l.file(), original);
  l.open();
  l.pair("cgminer", kCg1, "101");
  // Dropping the closing "]}" and appending the new row shows the loaded row is written back in
  // its own member order, byte for byte.
  EXPECT_EQ(read_bytes(l.file()), original.substr(0, original.size() - 2) + "," + kCg1Row + "]}");
}

TEST(LocalMinerPairing, AFailedSaveKeepsTheFileAndTheMemory) {
  Lab l;
  auto& conn = l.open();
  l.pair("cgminer", kCg1, "101");
  const std::string before = read_bytes(l.file());
  // The candidate is taken before saves start failing, so only the save step fails below.
  const auto candidate = conn.inspect("cgminer", kCg2, true);
  l.fail_saves_ = true;
  // A failed pair leaves the file, the folder and the in-memory devices as they were.
  EXPECT_EQ(code_of([&] { conn.pair(l.token_of(candidate), "202", {"202"}, true); }), "local_mapping_save_failed");
  EXPECT_EQ(read_bytes(l.file()), before);
  EXPECT_EQ(l.folder_entries(), std::vector<std::string>{"local-miners-v1.json"});
  EXPECT_EQ(conn.view({}).at("devices").as_array().size(), 1u);
  // A failed unpair puts the removed row back in memory as well.
  EXPECT_EQ(code_of([&] { conn.unpair(kCg1Id, {}, true); }), "local_mapping_save_failed");
  EXPECT_EQ(read_bytes(l.file()), before);
  EXPECT_EQ(l.folder_entries(), std::vector<std::string>{"local-miners-v1.json"});
  EXPECT_EQ(conn.view({}).at("devices").as_array().size(), 1u) << "the row is back";
  // The candidate stays usable while fresh.
  l.fail_saves_ = false;
  EXPECT_EQ(conn.pair(l.token_of(candidate), "202", {"202"}, true).at("devices").as_array().size(), 2u);
}

TEST(LocalMinerPairing, CandidatesLiveSixtySecondsAndAtMostThirtyTwo) {
  Lab l;
  auto& conn = l.open();
  // The wall clock carries a fraction; observed_at below keeps only its whole seconds,
  // 1'700'000'000.
  l.clock_->set_wall(1'700'000'000.25);
  const auto candidate = conn.inspect("orbisk_nano3s", kNano, true);
  const std::string token = l.token_of(candidate);
  // 24 random bytes in strict base64url take 24 × 4 / 3 = 32 characters.
  EXPECT_TRUE(core::crypto::base64url_decode_strict(token, 24).has_value()) << token;
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(candidate.at("observed_at").as_int64(), 1'700'000'000);
  EXPECT_EQ(std::prev(candidate.end())->first, "candidate_token");
  EXPECT_EQ(std::prev(candidate.end(), 2)->first, "observed_at");
  // Offset 1 is just after the opening brace, so adapter and then ip lead the candidate, with
  // observed_at and candidate_token last.
  EXPECT_EQ(compact(Value(candidate)).find(R"("adapter":"orbisk_nano3s","ip":"192.168.1.6")"), 1u);

  // 60 s old still pairs; 61 s old is stale; a paired token is gone.
  l.clock_->set_wall(1'700'000'060.0);
  // Exactly 60 seconds after inspection the token still pairs. Pairing consumes it, so the repeat
  // is refused.
  conn.pair(token, "7", {"7"}, true);
  EXPECT_EQ(code_of([&] { conn.pair(token, "7", {"7"}, true); }), "candidate_stale_inspect_again");
  l.clock_->set_wall(1'700'000'100.0);
  // This token is inspected at ...100, so at ...161 it is 61 seconds old and refused.
  const std::string old = l.token_of(conn.inspect("cgminer", kCg2, true));
  l.clock_->set_wall(1'700'000'161.0);
  EXPECT_EQ(code_of([&] { conn.pair(old, "8", {"8"}, true); }), "candidate_stale_inspect_again");
  l.clock_->set_wall(1'700'000'099.0);  // the clock set back: a candidate from the future is no candidate
  EXPECT_EQ(code_of([&] { conn.pair(old, "8", {"8"}, true); }), "candidate_stale_inspect_again");
  // An unknown token gets the same code as a stale one.
  EXPECT_EQ(code_of([&] { conn.pair("unknown-token", "8", {"8"}, true); }), "candidate_stale_inspect_again");

  // The 33rd inspection within 60 s drops the oldest.
  l.clock_->set_wall(1'700'001'000.0);
  std::vector<std::string> tokens;
  // 33 inspections at one instant exceed the 32 candidates kept, so the first token is evicted and
  // the second still pairs.
  for (int i = 0; i < 33; ++i) tokens.push_back(l.token_of(conn.inspect("cgminer", kCg2, true)));
  EXPECT_EQ(code_of([&] { conn.pair(tokens[0], "8", {"8"}, true); }), "candidate_stale_inspect_again");
  EXPECT_EQ(code_of([&] { conn.pair(tokens[1], "8", {"8"}, true); }), "ok");
}

TEST(LocalMinerPairing, PairRefusals) {
  Lab l;
  auto& conn = l.open();
  const auto token = l.token_of(conn.inspect("cgminer", kCg1, true));
  // All four give the same code: confirmation is false, the rig id is not among the owned ids, or
  // the rig id is not canonical digits.
  EXPECT_EQ(code_of([&] { conn.pair(token, "101", {"101"}, false); }), "explicit_owned_listing_selection_required");
  EXPECT_EQ(code_of([&] { conn.pair(token, "101", {"102"}, true); }), "explicit_owned_listing_selection_required");
  EXPECT_EQ(code_of([&] { conn.pair(token, "0101", {"0101"}, true); }), "explicit_owned_listing_selection_required");
  EXPECT_EQ(code_of([&] { conn.pair(token, "rig-1", {"rig-1"}, true); }), "explicit_owned_listing_selection_required");

  // The listing guard's refusal passes through; nothing changes and the candidate stays.
  l.guard_hook_ = [](const std::string&) -> std::shared_ptr<void> {
    throw LocalMinerError("mrr_listing_refresh_required");
  };
  EXPECT_EQ(code_of([&] { conn.pair(token, "101", {"101"}, true); }), "mrr_listing_refresh_required");
  EXPECT_FALSE(std::filesystem::exists(l.file()));
  l.guard_hook_ = nullptr;

  // The miner now reports another MAC than at the inspection.
  CgminerShape moved;
  moved.mac = "AA:BB:CC:99:99:99";
  script(l.cg1_, moved);
  EXPECT_EQ(code_of([&] { conn.pair(token, "101", {"101"}, true); }), "miner_identity_changed");
  script(l.cg1_, CgminerShape{});
  // With the original shape back, the same token pairs, so the identity refusal did not consume
  // it.
  conn.pair(token, "101", {"101"}, true);

  // Once paired: the same miner again, and another miner at the same address.
  EXPECT_EQ(code_of([&] { conn.pair(l.token_of(conn.inspect("cgminer", kCg1, true)), "102", {"102"}, true); }),
            "miner_already_paired_unpair_first");
  // With the changed MAC the inspected miner is a different identity, but its address is already
  // paired, which gives the endpoint refusal instead.
  script(l.cg1_, moved);
  EXPECT_EQ(code_of([&] { conn.pair(l.token_of(conn.inspect("cgminer", kCg1, true)), "102", {"102"}, true); }),
            "endpoint_already_paired_unpair_first");

  // A miner without a stable identity is no pairing candidate.
  l.cg2_.on("check stats", PeerReply::cgminer(fakes::miner_asset("cgminer_check_denied.json")));
  const auto bare = conn.inspect("cgminer", kCg2, true);
  EXPECT_FALSE(bare.at("pairable").as_bool());
  EXPECT_EQ(code_of([&] { conn.pair(l.token_of(bare), "202", {"202"}, true); }), "stable_reported_identity_required");
  // The guard was entered only on pair attempts that reached their final step: the guard's own
  // refusal, the successful pair and the two 102 refusals. The rig-id refusals, the identity
  // change and the bare candidate never reached it.
  EXPECT_EQ(l.guard_calls_, (std::vector<std::string>{"101", "101", "102", "102"}))
      << "the guard only around final steps";
}

TEST(LocalMinerPairing, AtMost128Pairs) {
  Lab l;
  Array rows;
  for (int i = 0; i < 128; ++i) rows.emplace_back(stored_row(i));
  write_bytes(l.file(), file_with(rows));
  const std::string before = read_bytes(l.file());
  auto& conn = l.open();
  const auto token = l.token_of(conn.inspect("cgminer", kCg1, true));
  // With 128 rows already loaded, a further pair is refused and the file stays byte for byte.
  EXPECT_EQ(code_of([&] { conn.pair(token, "101", {"101"}, true); }), "local_device_limit_reached");
  EXPECT_EQ(read_bytes(l.file()), before);
}

TEST(LocalMinerPairing, TheListingGuardIsEnteredBeforeTheMinerLockAndLeftAfterIt) {
  Lab l;
  auto& conn = l.open();
  const auto token = l.token_of(conn.inspect("cgminer", kCg1, true));
  const std::size_t commands_after_inspect = l.cg1_.commands().size();
  // Whether another thread can take the miner lock right now (view takes it).
  auto miner_lock_free = [&] {
    // If view does not finish within 30 seconds, the miner lock is taken to be held.
    auto other = std::async(std::launch::async, [&] { return conn.view({}).size(); });
    return other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  };
  std::mutex service_lock;
  bool entered_free = false, left_free = false, saved_inside = false;
  std::size_t commands_at_entry = 0;
  // The hook locks service_lock on entry and returns a handle whose deleter records the state and
  // unlocks. The handle's lifetime therefore marks the span of the guard.
  l.guard_hook_ = [&](const std::string&) -> std::shared_ptr<void> {
    service_lock.lock();
    entered_free = miner_lock_free();
    commands_at_entry = l.cg1_.commands().size();
    return std::shared_ptr<void>(nullptr, [&](void*) {
      left_free = miner_lock_free();
      saved_inside = std::filesystem::exists(l.file());
      service_lock.unlock();
    });
  };
  conn.pair(token, "101", {"101"}, true);
  EXPECT_TRUE(entered_free) << "the guard is entered while the miner lock is free";
  EXPECT_TRUE(left_free) << "the guard is left after the miner lock";
  EXPECT_TRUE(saved_inside) << "the final step runs inside the guard";
  EXPECT_EQ(commands_at_entry, 2 * commands_after_inspect) << "the miner is read again before the guard";
  // The service lock is free again once pair returns.
  EXPECT_TRUE(service_lock.try_lock());
  service_lock.unlock();
}

TEST(LocalMinerPairing, OneOperationAtATime) {
  Lab l;
  auto& conn = l.open();
  l.pair("cgminer", kCg1, "101");
  const auto token = l.token_of(conn.inspect("cgminer", kCg2, true));
  // A refresh holds the operation slot while its admission check blocks.
  l.gate_.arm();
  auto refresh = std::async(std::launch::async, [&] { return conn.refresh(kCg1Id, {"101"}); });
  ASSERT_TRUE(l.gate_.wait_entered());
  EXPECT_EQ(code_of([&] { conn.inspect("cgminer", kCg2, true); }), "local_device_operation_busy");
  EXPECT_EQ(code_of([&] { conn.discover("cgminer", "192.168.1.0/28", true); }), "local_device_operation_busy");
  EXPECT_EQ(code_of([&] { conn.pair(token, "202", {"202"}, true); }), "local_device_operation_busy");
  EXPECT_EQ(code_of([&] { conn.refresh(kCg1Id, {"101"}); }), "local_device_operation_busy");
  // Unpair takes no slot: it works meanwhile, and the running refresh's sample is dropped.
  EXPECT_EQ(conn.unpair(kCg1Id, {"101"}, true).at("devices").as_array().size(), 0u);
  l.gate_.release();
  EXPECT_EQ(refresh.get().at("devices").as_array().size(), 0u);
  EXPECT_EQ(conn.view({"101"}).at("devices").as_array().size(), 0u);
  // The slot is free again.
  EXPECT_EQ(code_of([&] { conn.pair(token, "202", {"202"}, true); }), "ok");
}

TEST(LocalMinerPairing, RefreshOutcomesBecomeDeviceStatuses) {
  Lab l;
  auto& conn = l.open();
  l.pair("cgminer", kCg1, "101");
  auto status = [&](const Object& view) {
    return view.at("devices").as_array().at(0).as_object().at("status").as_string();
  };
  // An identity that is not paired is refused. A paired one returns a view whose first device
  // carries the refresh outcome as its status.
  EXPECT_EQ(code_of([&] { conn.refresh(std::string(64, 'a'), {"101"}); }), "paired_device_not_found");
  EXPECT_EQ(status(conn.refresh(kCg1Id, {"101"})), "fresh");

  // Removing the route to port 4028 makes the miner unreachable; mapping it back to the fake
  // miner's port restores it.
  l.net_.unmap(kCg1, 4028);
  EXPECT_EQ(status(conn.refresh(kCg1Id, {"101"})), "miner_unreachable_or_timeout");
  l.net_.map(kCg1, 4028, l.cg1_.port());

  CgminerShape updated;
  updated.firmware = "2024-06-01-r1";
  script(l.cg1_, updated);
  EXPECT_EQ(status(conn.refresh(kCg1Id, {"101"})), "miner_version_changed_repair_required");
  EXPECT_EQ(status(conn.refresh(kCg1Id, {"101"})), "miner_version_changed_repair_required") << "until paired again";

  CgminerShape other;
  other.mac = "AA:BB:CC:99:99:99";
  script(l.cg1_, other);
  EXPECT_EQ(status(conn.refresh(kCg1Id, {"101"})), "miner_identity_changed");

  // A non-miner refusal of the admission passes through and stores nothing.
  script(l.cg1_, CgminerShape{});
  // The admission hook throws a non-miner code. It passes through, and the device keeps its
  // previous status.
  l.gate_.refuse_with([] { throw core::CodedError("application_shutting_down"); });
  EXPECT_EQ(code_of([&] { conn.refresh(kCg1Id, {"101"}); }), "application_shutting_down");
  l.gate_.refuse_with(nullptr);
  EXPECT_EQ(status(conn.view({"101"})), "miner_identity_changed");

  // Once stopping: refresh records it as the device status, the others refuse.
  conn.begin_shutdown();
  EXPECT_EQ(status(conn.refresh(kCg1Id, {"101"})), "local_device_monitor_stopping");
  EXPECT_EQ(code_of([&] { conn.inspect("cgminer", kCg1, true); }), "local_device_monitor_stopping");
  EXPECT_EQ(code_of([&] { conn.discover("cgminer", "192.168.1.0/28", true); }), "local_device_monitor_stopping");
  EXPECT_EQ(code_of([&] { conn.unpair(kCg1Id, {}, true); }), "local_device_monitor_stopping");
}

TEST(LocalMinerPairing, UnpairRules) {
  Lab l;
  auto& conn = l.open();
  l.pair("cgminer", kCg1, "101");
  EXPECT_EQ(code_of([&] { conn.unpair(kCg1Id, {}, false); }), "explicit_unpair_confirmation_required");
  EXPECT_EQ(code_of([&] { conn.unpair(kCg2Id, {}, true); }), "paired_device_not_found");
  // Works for a listing the owner no longer has.
  EXPECT_EQ(conn.unpair(kCg1Id, {}, true).at("devices").as_array().size(), 0u);
  EXPECT_EQ(read_bytes(l.file()), R"({"version":1,"pairs":[]})");
}

TEST(LocalMinerInspect, ConsentKindAndAddress) {
  Lab l;
  auto& conn = l.open();
  EXPECT_EQ(code_of([&] { conn.inspect("cgminer", kCg1, false); }), "local_connection_consent_required");
  EXPECT_EQ(code_of([&] { conn.inspect("bfgminer", kCg1, true); }), "miner_adapter_invalid");
  EXPECT_EQ(code_of([&] { conn.inspect("cgminer", "8.8.8.8", true); }), "local_private_ipv4_required");
  EXPECT_EQ(code_of([&] { conn.inspect("cgminer", "rig 5", true); }), "local_host_invalid");
  EXPECT_EQ(code_of([&] { conn.inspect("cgminer", "rig-9.lan", true); }), "local_host_unresolved");
  // All five refusals above come before any connection attempt: consent, adapter kind, a public
  // address, an invalid host and a name that does not resolve.
  EXPECT_EQ(l.net_.attempts(), 0u);
  // A name is resolved once and the candidate carries the pinned address.
  const auto candidate = conn.inspect("cgminer", "rig-5.lan", true);
  EXPECT_EQ(candidate.at("ip").as_string(), kCg1);
  EXPECT_EQ(candidate.at("capabilities").as_object().at("summary").as_string(), "available") << "a full read";
  // The same address inspected as the other adapter kind gets no answer and is reported
  // unreachable.
  EXPECT_EQ(code_of([&] { conn.inspect("orbisk_nano3s", kCg1, true); }), "miner_unreachable_or_timeout");
}

TEST(LocalMinerDiscovery, ProbesTheSubnetsHostsFourAtATimeInAddressOrder) {
  Lab l;
  // Every host of the /28 answers slowly enough for the probes to overlap.
  fakes::FakeCgminer field;
  CgminerShape slow;
  slow.version_serial = "DISC-0001";
  slow.delay = std::chrono::milliseconds(30);
  script(field, slow);
  // Hosts .1 to .14 all route to one fake miner. .9 is left unmapped, so its probe fails and it
  // drops out of the candidates.
  for (int i = 1; i <= 14; ++i) l.net_.map("10.1.2." + std::to_string(i), 4028, field.port());
  l.net_.unmap("10.1.2.9", 4028);
  std::mutex names_mutex;
  std::set<std::string> names;
  auto& conn = l.open();
  // The admission hook records the name of each thread that passes through it.
  l.gate_.refuse_with([&] {
    std::lock_guard lock(names_mutex);
    names.insert(thread_name());
  });
  const auto result = conn.discover("cgminer", "10.1.2.0/28", true);
  // scanned counts all 14 hosts of the /28, the unreachable one included.
  EXPECT_EQ(result.at("scanned").as_int64(), 14);
  EXPECT_TRUE(result.at("read_only").as_bool());
  EXPECT_EQ(result.at("note").as_string(),
            "Identity probes only. Select a candidate to read capabilities before pairing.");
  std::vector<std::string> ips;
  for (const auto& c : result.at("candidates").as_array()) {
    ips.push_back(c.as_object().at("ip").as_string());
    // Every candidate has the same physical_id because every reachable host is the same fake
    // miner.
    EXPECT_EQ(c.as_object().at("physical_id").as_string(),
              "8657c6e3a8f66af3fb1ac58b7b049e234a3e884ba8b05b601beb9ec5a8010f87");
    EXPECT_EQ(c.as_object().at("candidate_token").as_string().size(), 32u);
  }
  std::vector<std::string> expected;
  for (int i = 1; i <= 14; ++i)
    if (i != 9) expected.push_back("10.1.2." + std::to_string(i));
  EXPECT_EQ(ips, expected) << "address order";
  const auto log = l.net_.attempt_log();
  const std::multiset<std::string> attempted(log.begin(), log.end());
  std::multiset<std::string> hosts;
  for (int i = 1; i <= 14; ++i) hosts.insert("10.1.2." + std::to_string(i) + ":4028");
  EXPECT_EQ(attempted, hosts) << "each host exactly once, identity read only";
  // At most four connections were open at once.
  EXPECT_LE(l.net_.peak(), 4u);
  // Each of the 13 reachable hosts received only the version command, never a full read.
  EXPECT_EQ(field.commands(), std::vector<std::string>(13, "version"));
  EXPECT_TRUE(names.contains("VantrelLocalDis")) << "probes run on the discovery workers";
  // A candidate pairs on its own token.
  const auto& first = result.at("candidates").as_array()[0].as_object();
  EXPECT_EQ(code_of([&] { conn.pair(first.at("candidate_token").as_string(), "5", {"5"}, true); }), "ok");
}

TEST(LocalMinerDiscovery, SubnetsOutsideTheRuleAreRefusedBeforeAnyConnection) {
  Lab l;
  auto& conn = l.open();
  for (const std::string cidr :
       {"192.168.1.0/27", "192.168.1.1/28", "8.8.8.0/28", "172.32.0.0/28", "10.0.0.0/8", "x"}) {
    // Each of these is refused before any connection: a wider prefix, set host bits, a public
    // range, a /8, or text that is no address.
    EXPECT_EQ(code_of([&] { conn.discover("cgminer", cidr, true); }),
              "discovery_requires_private_subnet_slash28_or_smaller")
        << cidr;
  }
  EXPECT_EQ(code_of([&] { conn.discover("cgminer", "192.168.1.0/28", false); }), "local_discovery_consent_required");
  EXPECT_EQ(code_of([&] { conn.discover("x", "192.168.1.0/28", true); }), "miner_adapter_invalid");
  // No connection was attempted, so the subnet rule, consent and adapter kind are all checked
  // before probing.
  EXPECT_EQ(l.net_.attempts(), 0u);
  // A single address is probed alone; an empty subnet probes nothing.
  EXPECT_EQ(conn.discover("orbisk_nano3s", kNano, true).at("candidates").as_array().size(), 1u);
  EXPECT_EQ(conn.discover("orbisk_nano3s", "192.168.1.255", true).at("scanned").as_int64(), 0);
  // Only the single nano address was ever contacted, on port 80.
  EXPECT_EQ(l.net_.attempt_log(), std::vector<std::string>{kNano + ":80"});
}

TEST(LocalMinerDiscovery, AnAdmissionRefusalEndsTheDiscovery) {
  Lab l;
  auto& conn = l.open();
  int calls = 0;
  std::mutex m;
  // The first two admissions pass and every later one throws, so the discovery ends with that
  // code.
  l.gate_.refuse_with([&] {
    std::lock_guard lock(m);
    if (++calls > 2) throw core::CodedError("application_shutting_down");
  });
  EXPECT_EQ(code_of([&] { conn.discover("cgminer", "192.168.1.0/28", true); }), "application_shutting_down");
  EXPECT_LT(l.net_.attempts(), 14u) << "probes not yet started are dropped";
  l.gate_.refuse_with(nullptr);
  EXPECT_EQ(code_of([&] { conn.inspect("cgminer", kCg1, true); }), "ok") << "the slot was given back";
}

}  // namespace

/*
 * Tests CustomerState, the SQLite-backed profile store for rig policies, price intents, an event
 * history, meta values and appearance choices. Each test builds a store in its own sandbox folder
 * and drives it through its public methods. Many tests then open a second raw connection to the
 * same file to read stored rows, schema and query plans, or to tamper with them. A ManualClock
 * fixes wall time so that timestamps and nonces can be asserted exactly. Helper processes cover a
 * write lock held elsewhere and a writer killed mid-cycle.
 */
#include "pricewright/customer_state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "platform/appdata.hpp"
#include "support/clock.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Object;
using core::json::Value;
using customer_state::CustomerState;
using customer_state::CustomerStateError;

// Each test passes its own name, so no two tests share a database file.
fs::path scratch(const std::string& name) { return support::sandbox("customer_state-" + name); }

// A field of the stored policy; a missing policy fails the test.
Value policy_field(const CustomerState& store, std::string_view rig, std::string_view currency,
                   std::string_view field) {
  // On a missing policy the EXPECT records a failure but the test goes on, and a null Value comes
  // back instead of a throw.
  const std::optional<Object> policy = store.policy(rig, currency);
  EXPECT_TRUE(policy.has_value()) << rig << " " << currency;
  return policy ? policy->at(field) : Value();
}

// A valid policy; tests override single members.
Object policy_doc(Object overrides = {}) {
  // Every numeric member is text. Power is zero, so this document needs no electricity or fixed
  // cost to pass validation.
  Object doc{{"power_watts", "0"},         {"electricity_usd_kwh", "0"}, {"fixed_cost_usd_day", "0"},
             {"minimum_net_usd_day", "0"}, {"fee_percent", "3"},         {"premium_percent", "0"},
             {"min_native_price", "0"},    {"max_native_price", "1"},    {"currency", "BTC"},
             {"auto_enabled", false}};
  // set replaces a member that exists and appends one that does not; tests needing a missing
  // member erase it themselves.
  for (auto& [k, v] : overrides) doc.set(k, v);
  return doc;
}

// Returns the refusal code carried in the error text. Errors other than CustomerStateError, such
// as SqliteError, pass through to the caller.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CustomerStateError& e) {
    return e.what();
  }
  return "<accepted>";
}

// The store's wall clock, fixed until a test moves it.
std::shared_ptr<support::ManualClock> fixed_clock() { return std::make_shared<support::ManualClock>(1700000000.0); }

// Reads the raw document column, bypassing the store's parsing, so tests can assert the exact
// serialized text of each write path.
std::string stored_document(const fs::path& db, const std::string& rig, const std::string& currency) {
  core::sqlite::Connection conn(db.string());
  core::sqlite::Statement st(conn, "SELECT document FROM rig_policies WHERE rig_id = ? AND currency = ?");
  st.bind_text(1, rig).bind_text(2, currency);
  EXPECT_TRUE(st.step());
  return st.column_text(0);
}

// A fresh profile creates every missing folder on the way and the database file. Reads answer
// empty, zero or the default appearance list/comfortable.
TEST(CustomerStateTest, NewProfileIsEmptyWithDefaults) {
  const fs::path dir = scratch("new") / "nested" / "root";
  CustomerState store(dir);
  EXPECT_TRUE(fs::exists(dir / "customer.sqlite3"));
  // The store reports its path with the root canonicalized.
  EXPECT_EQ(store.path(), fs::canonical(dir) / "customer.sqlite3");
  EXPECT_FALSE(store.policy("1", "BTC"));
  EXPECT_TRUE(store.policies().empty());
  EXPECT_TRUE(store.unresolved().empty());
  EXPECT_EQ(store.unresolved_count(), 0u);
  EXPECT_TRUE(store.history().empty());
  EXPECT_EQ(store.last_verified_at("1", "BTC"), 0);
  EXPECT_FALSE(store.get_meta("api_nonce"));
  EXPECT_EQ(store.ui_preferences(), (customer_state::UiPreferences{"list", "comfortable"}));
}

// The profile root later holds the credential and identity files: a loose
// umask must not leave it (or the folders above it that we make) open to
// other users, who could swap those files.
TEST(CustomerStateTest, NewProfileRootIsPrivateWhateverTheUmask) {
  // Only the leaf is named root; "made" is also created by the store and is checked too.
  const fs::path base = scratch("umask");
  const fs::path dir = base / "made" / "root";
  // A zero umask means any mode the store does not set explicitly would show as world-open. It is
  // restored right after construction so later tests are unaffected.
  const mode_t old_umask = ::umask(0);
  CustomerState store(dir);
  ::umask(old_umask);
  // base comes from the sandbox helper, not the store, so only the two folders the store made are
  // checked.
  for (const fs::path& folder : {dir, dir.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

// An empty override counts as unset and falls back to the per-user app data folder; a non-empty
// one is used verbatim.
TEST(CustomerStateTest, RootFromEnvironmentIgnoresEmptyValue) {
  {
    support::ScopedEnv env("ORBISK_VANTREL_CUSTOMER_ROOT", "");
    EXPECT_EQ(customer_state::resolve_customer_root(), platform::local_app_data() / "Orbisk" / "Vantrel");
  }
  support::ScopedEnv env("ORBISK_VANTREL_CUSTOMER_ROOT", "/srv/profile-a");
  EXPECT_EQ(customer_state::resolve_customer_root(), fs::path("/srv/profile-a"));
}

// Normal form is plain decimal text: trailing zeros and surrounding blanks are dropped, exponents
// are expanded, "-0" becomes "0", and JSON numbers and Decimals are accepted too. Twelve decimals
// are still allowed.
TEST(ValidateRigPolicyTest, NumericMembersReachNormalForm) {
  struct Case {
    Value in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {Value(12), "12"},
      {Value("12.000"), "12"},
      {Value("1e3"), "1000"},
      {Value("1.50"), "1.5"},
      {Value("0.000"), "0"},
      {Value("-0"), "0"},
      {Value(0.1), "0.1"},
      {Value(" 7.25 "), "7.25"},
      {Value(core::Decimal::parse("2.500")), "2.5"},
      {Value("0.000000000001"), "0.000000000001"},
      {Value("1000000"), "1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::json::write_compact(c.in));
    Object got =
        customer_state::validate_rig_policy(Value(policy_doc({{"power_watts", c.in}, {"fixed_cost_usd_day", "1"}})));
    EXPECT_EQ(got.at("power_watts").as_string(), c.out);
  }
}

TEST(ValidateRigPolicyTest, ResultHasMembersInCheckOrder) {
  // The result is rebuilt in validation order, not in the order of the input object.
  Object got = customer_state::validate_rig_policy(Value(policy_doc()));
  std::vector<std::string> names;
  for (const auto& [k, v] : got) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"power_watts", "electricity_usd_kwh", "fixed_cost_usd_day",
                                             "minimum_net_usd_day", "fee_percent", "premium_percent",
                                             "min_native_price", "max_native_price", "currency", "auto_enabled"}));
}

// The order of checks is pinned here. Membership and types come first, then each numeric member in
// turn with bounds before precision, then cross-member rules. For example, "-0.0000000000001"
// breaks both the 12-decimal limit and the lower bound but reports the bound. "50.000000000001"
// has only 12 decimals and fails as above the upper bound of 50.
TEST(ValidateRigPolicyTest, Refusals) {
  struct Case {
    const char* label;
    Value doc;
    std::string code;
  };
  // The extra and missing variants are built by hand because the overrides argument of policy_doc
  // can only set members.
  Object extra = policy_doc();
  extra.set("note", "x");
  Object missing = policy_doc();
  missing.erase("premium_percent");
  // In "first failure wins", power_watts is checked before premium_percent, so -1 is reported and
  // "x" is never reached.
  const std::vector<Case> cases = {
      {"true", Value(policy_doc({{"fee_percent", true}})), "fee_percent_invalid"},
      {"NaN text", Value(policy_doc({{"fee_percent", "NaN"}})), "fee_percent_invalid"},
      {"Infinity", Value(policy_doc({{"fee_percent", "Infinity"}})), "fee_percent_invalid"},
      {"not a number", Value(policy_doc({{"fee_percent", "3%"}})), "fee_percent_invalid"},
      {"underscore", Value(policy_doc({{"fee_percent", "1_0"}})), "fee_percent_invalid"},
      {"arabic digit", Value(policy_doc({{"fee_percent", "\xd9\xa3"}})), "fee_percent_invalid"},
      {"null", Value(policy_doc({{"fee_percent", Value()}})), "fee_percent_invalid"},
      {"above bound", Value(policy_doc({{"fee_percent", "50.000000000001"}})), "fee_percent_invalid"},
      {"13 decimals", Value(policy_doc({{"fee_percent", "0.0000000000001"}})), "fee_percent_precision_invalid"},
      {"trailing zero counts", Value(policy_doc({{"fee_percent", "0.1000000000000"}})),
       "fee_percent_precision_invalid"},
      {"bounds before precision", Value(policy_doc({{"fee_percent", "-0.0000000000001"}})), "fee_percent_invalid"},
      {"first failure wins", Value(policy_doc({{"premium_percent", "x"}, {"power_watts", "-1"}})),
       "power_watts_invalid"},
      {"huge integer", Value(policy_doc({{"min_native_price", Value::integer_text(std::string(5000, '9'))}})),
       "min_native_price_invalid"},
      {"extra member", Value(extra), "policy_fields_invalid"},
      {"missing member", Value(missing), "policy_fields_invalid"},
      {"not an object", Value(core::json::Array{}), "policy_fields_invalid"},
      {"unknown currency", Value(policy_doc({{"currency", "USD"}})), "policy_fields_invalid"},
      {"currency not text", Value(policy_doc({{"currency", 1}})), "policy_fields_invalid"},
      {"auto_enabled number", Value(policy_doc({{"auto_enabled", 1}})), "policy_fields_invalid"},
      {"fields checked before numbers", Value(policy_doc({{"fee_percent", "x"}, {"auto_enabled", "yes"}})),
       "policy_fields_invalid"},
      {"min above max", Value(policy_doc({{"min_native_price", "2"}, {"max_native_price", "1.5"}})),
       "price_range_invalid"},
      {"power without cost", Value(policy_doc({{"power_watts", "100"}})), "electricity_or_fixed_cost_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(refusal([&] { customer_state::validate_rig_policy(c.doc); }), c.code);
  }
  // Once an electricity price is set, a nonzero power (here a JSON integer) is accepted.
  EXPECT_NO_THROW(
      customer_state::validate_rig_policy(Value(policy_doc({{"power_watts", 100}, {"electricity_usd_kwh", "0.01"}}))));
}

// save_policy is optimistic: the caller passes the revision it last saw (0 for a new policy), a
// mismatch is refused, and each accepted save adds one. pause_all turns off every enabled policy
// with its own revision bump and a differently formatted document.
TEST(CustomerStateTest, PolicyRevisionsAndPauseAll) {
  const auto clock = fixed_clock();
  CustomerState store(scratch("revisions"), clock);
  // No policy exists yet, so any expected revision but 0 is refused.
  EXPECT_EQ(refusal([&] { store.save_policy("12", Value(policy_doc()), 1); }), "policy_revision_changed");
  EXPECT_EQ(store.save_policy("12", Value(policy_doc({{"auto_enabled", true}})), 0).at("revision"), Value(1));
  // The "2.50" fee is stored as normal form "2.5", as the stored document below shows.
  EXPECT_EQ(
      store.save_policy("12", Value(policy_doc({{"auto_enabled", true}, {"fee_percent", "2.50"}})), 1).at("revision"),
      Value(2));
  // The policy save's stored form: sorted, compact, numbers as texts.
  EXPECT_EQ(stored_document(store.path(), "12", "BTC"),
            R"({"auto_enabled":true,"currency":"BTC","electricity_usd_kwh":"0","fee_percent":"2.5",)"
            R"("fixed_cost_usd_day":"0","max_native_price":"1","min_native_price":"0","minimum_net_usd_day":"0",)"
            R"("power_watts":"0","premium_percent":"0"})");

  store.save_policy("13", Value(policy_doc()), 0);  // automation off: untouched by pause_all
  store.pause_all();
  // Rig 12 was at revision 2, so the pause made it 3.
  EXPECT_EQ(policy_field(store, "12", "BTC", "revision"), Value(3));
  EXPECT_EQ(policy_field(store, "12", "BTC", "auto_enabled"), Value(false));
  EXPECT_EQ(policy_field(store, "13", "BTC", "revision"), Value(1));
  // The pause rewrite's stored form: sorted with a blank after "," and ":".
  EXPECT_EQ(stored_document(store.path(), "12", "BTC"),
            R"({"auto_enabled": false, "currency": "BTC", "electricity_usd_kwh": "0", "fee_percent": "2.5", )"
            R"("fixed_cost_usd_day": "0", "max_native_price": "1", "min_native_price": "0", )"
            R"("minimum_net_usd_day": "0", "power_watts": "0", "premium_percent": "0"})");
  // Nothing is enabled any more, so a second pause rewrites nothing and the revision stays 3.
  store.pause_all();
  EXPECT_EQ(policy_field(store, "12", "BTC", "revision"), Value(3));

  // A caller still holding revision 2 from before the pause is refused.
  EXPECT_EQ(refusal([&] { store.save_policy("12", Value(policy_doc()), 2); }), "policy_revision_changed");
  EXPECT_EQ(store.save_policy("12", Value(policy_doc()), 3).at("revision"), Value(4));

  // Two currencies of one rig have their own revisions; text order lists 12 before 13.
  EXPECT_EQ(store.save_policy("12", Value(policy_doc({{"currency", "LTC"}})), 0).at("revision"), Value(1));
  std::vector<std::string> keys;
  // policies() is ordered by rig id as text, then currency.
  for (const auto& p : store.policies()) {
    keys.push_back(p.at("rig_id").as_string() + "/" + p.at("currency").as_string() + "@" +
                   p.at("revision").integer_digits());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"12/BTC@4", "12/LTC@1", "13/BTC@1"}));

  // Each save wrote one "policy" event; pause_all wrote none.
  auto h = store.history(1000);
  // Five saves: rig 12 three times, rig 13 once and rig 12 LTC once. The two pauses added nothing,
  // and history lists newest first.
  ASSERT_EQ(h.size(), 5u);
  for (const auto& e : h) {
    EXPECT_EQ(e.kind, "policy");
    EXPECT_EQ(e.detail_code, "saved_automation_paused");
    EXPECT_EQ(e.at, 1700000000);
  }
  EXPECT_EQ(h.front().currency, "LTC");
}

// Rig ids must be non-empty ASCII digit text that is not all zeros. The revision must be a JSON
// integer, not a boolean, float or text.
TEST(CustomerStateTest, PolicyIdentityChecks) {
  CustomerState store(scratch("identity"));
  const Value doc(policy_doc());
  struct Case {
    Value rig, revision;
    std::string code;
  };
  const std::vector<Case> cases = {
      {Value("0"), Value(0), "policy_identity_invalid"},
      {Value("000"), Value(0), "policy_identity_invalid"},
      {Value(""), Value(0), "policy_identity_invalid"},
      {Value("12a"), Value(0), "policy_identity_invalid"},
      {Value("\xd9\xa1\xd9\xa2"), Value(0), "policy_identity_invalid"},  // Arabic-Indic digits
      {Value(12), Value(0), "policy_identity_invalid"},
      {Value("12"), Value(false), "policy_identity_invalid"},
      {Value("12"), Value(0.0), "policy_identity_invalid"},
      {Value("12"), Value("0"), "policy_identity_invalid"},
      {Value("12"), Value::integer_text("99999999999999999999999"), "policy_revision_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::json::write_compact(c.rig) + " " + core::json::write_compact(c.revision));
    EXPECT_EQ(refusal([&] { store.save_policy(c.rig, doc, c.revision); }), c.code);
  }
  // Leading zeros are kept as passed.
  store.save_policy(Value("007"), doc, Value(0));
  EXPECT_TRUE(store.policy("007", "BTC"));
  EXPECT_FALSE(store.policy("7", "BTC"));
  // Refused saves wrote no event; only this successful one did.
  EXPECT_EQ(store.history().size(), 1u);
}

// Each rig and currency may have at most one open intent. A new reservation starts as pending with
// detail send_not_confirmed and clock times. finish_intent moves it to uncertain any number of
// times or to verified, which closes it.
TEST(CustomerStateTest, IntentLifecycle) {
  const auto clock = fixed_clock();
  CustomerState store(scratch("intents"), clock);
  auto reservation = [](std::string id, std::string rig, std::string currency) {
    // Fields in order: execution id, rig, currency, item digest, previous price, candidate price,
    // context digest and permit expiry.
    return customer_state::IntentReservation{std::move(id), std::move(rig), std::move(currency), "item", "0.1",
                                             "0.2",         "ctx",          1700000300};
  };
  store.reserve_intent(reservation("a", "5", "BTC"));
  // Later intents get created_at 1700000001, after intent a, so the order of unresolved() is
  // exact.
  clock->advance(1);
  // Rig 5 BTC still has a open, so b is refused even though its id is new.
  EXPECT_EQ(refusal([&] { store.reserve_intent(reservation("b", "5", "BTC")); }), "unresolved_price_write");
  store.reserve_intent(reservation("c", "5", "LTC"));
  store.reserve_intent(reservation("d", "6", "BTC"));

  auto ids = [](const std::vector<customer_state::PriceIntent>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.execution_id);
    return out;
  };
  const auto rig5 = store.unresolved("5");
  ASSERT_EQ(ids(rig5), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(rig5[0].status, "pending");
  EXPECT_EQ(rig5[0].detail_code, "send_not_confirmed");
  EXPECT_EQ(rig5[0].created_at, 1700000000);
  EXPECT_EQ(rig5[0].permit_expires_at, 1700000300);
  // unresolved() with no rig returns every open intent, across rigs and currencies.
  EXPECT_EQ(store.unresolved().size(), 3u);
  EXPECT_EQ(store.unresolved_count(), 3u);
  // The record form the service and the alert worker pass on: all twelve columns, in table order.
  EXPECT_EQ(core::json::write_compact(Value(rig5[0].to_json())),
            R"({"execution_id":"a","rig_id":"5","currency":"BTC","item_digest":"item","previous_price":"0.1",)"
            R"("candidate_price":"0.2","context_digest":"ctx","permit_expires_at":1700000300,"status":"pending",)"
            R"("created_at":1700000000,"updated_at":1700000000,"detail_code":"send_not_confirmed"})");

  // pending -> uncertain -> uncertain -> verified, then closed.
  struct Step {
    std::string status, detail, expect;
  };
  // Each step advances the clock 10 s from 1700000001. Only uncertain and verified are accepted,
  // with a detail of at most 80 ASCII characters. After verified at 1700000061 the intent is
  // closed and later calls see intent_missing.
  const std::vector<Step> steps = {
      {"failed", "x", "intent_result_invalid"},
      {"verified", std::string(81, 'x'), "intent_result_invalid"},
      {"verified", "caf\xc3\xa9", "intent_result_invalid"},
      {"uncertain", "send_timeout", "<accepted>"},
      {"uncertain", "still_unknown", "<accepted>"},
      {"verified", std::string(80, 'v'), "<accepted>"},
      {"verified", "again", "intent_missing"},
      {"uncertain", "", "intent_missing"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.status + " " + s.detail);
    clock->advance(10);
    EXPECT_EQ(refusal([&] { store.finish_intent("a", s.status, s.detail); }), s.expect);
  }
  EXPECT_EQ(refusal([&] { store.finish_intent("nope", "verified", ""); }), "intent_missing");
  // The verified step ran at 1700000000 + 1 + 6 × 10 = 1700000061. LTC was never verified, so it
  // reads 0.
  EXPECT_EQ(store.last_verified_at("5", "BTC"), 1700000061);
  EXPECT_EQ(store.last_verified_at("5", "LTC"), 0);
  EXPECT_EQ(ids(store.unresolved("5")), (std::vector<std::string>{"c"}));
  EXPECT_EQ(store.unresolved_count(), 2u);
  // Verifying a closed the rig 5 BTC slot, so a new reservation there is accepted.
  store.reserve_intent(reservation("e", "5", "BTC"));  // open again once verified

  const auto h = store.history();
  // Only the three accepted finishes wrote price events; reservations and refused steps wrote
  // none. Newest comes first.
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].detail_code, std::string(80, 'v'));
  EXPECT_EQ(h[1].detail_code, "still_unknown");
  EXPECT_EQ(h[2].detail_code, "send_timeout");
  EXPECT_EQ(h[0].kind, "price");
  EXPECT_EQ(h[0].rig_id, "5");
  EXPECT_EQ(h[0].currency, "BTC");
  EXPECT_EQ(core::json::write_compact(Value(h[2].to_json())),
            R"({"at":1700000041,"rig_id":"5","currency":"BTC","kind":"price","detail_code":"send_timeout"})");

  // A second intent with a used execution id is the database's own error.
  store.finish_intent("e", "verified", "ok");
  EXPECT_THROW(store.reserve_intent(reservation("a", "5", "BTC")), core::SqliteError);
}

// 205 events exist: n0 through the store and n1..n204 inserted directly. Limits below 1 become 1,
// the cap is 200 and the default is 100.
TEST(CustomerStateTest, HistoryLimitIsClamped) {
  CustomerState store(scratch("history"));
  store.reserve_intent({"first", "1", "BTC", "d", "1", "2", "c", 0});
  store.finish_intent("first", "verified", "n0");
  {
    // The rest straight into the table, in one transaction, to keep the test quick.
    core::sqlite::Connection conn(store.path().string());
    // All 204 inserts share one write transaction.
    core::sqlite::write_transaction(conn, [&] {
      for (int i = 1; i < 205; ++i) {
        core::sqlite::Statement st(conn,
                                   "INSERT INTO events (at, rig_id, currency, kind, detail_code) "
                                   "VALUES (1, '1', 'BTC', 'price', ?)");
        st.bind_text(1, "n" + std::to_string(i)).step();
      }
    });
  }
  EXPECT_EQ(store.history(0).size(), 1u);
  // n0 carries the real clock time while n204 was stored with at = 1, yet n204 comes first, so
  // order follows insertion, not the at column.
  EXPECT_EQ(store.history(0)[0].detail_code, "n204");
  EXPECT_EQ(store.history(-5).size(), 1u);
  EXPECT_EQ(store.history(1000).size(), 200u);
  // The 200 newest are n204 down to n5.
  EXPECT_EQ(store.history(1000).back().detail_code, "n5");
  EXPECT_EQ(store.history().size(), 100u);
}

// The nonce is the wall clock in units of 1e-4 s, raised to previous + 1 when it would not exceed
// the stored api_nonce. At 1700000000.123456 s that gives 17000000001234, and one second later
// 17000000011234.
TEST(CustomerStateTest, NextNonce) {
  const auto clock = fixed_clock();
  CustomerState store(scratch("nonce"), clock);
  clock->advance(0.123456);
  EXPECT_EQ(store.next_nonce(), 17000000001234);
  EXPECT_EQ(store.next_nonce(), 17000000001235);  // same tick: previous + 1
  EXPECT_EQ(store.get_meta("api_nonce"), "17000000001235");
  clock->advance(1);
  EXPECT_EQ(store.next_nonce(), 17000000011234);

  // Clock far behind the stored value: previous + 1.
  core::sqlite::Connection conn(store.path().string());
  core::sqlite::Statement st(conn, "UPDATE meta SET value = ? WHERE key = 'api_nonce'");
  // The stored value is far ahead of the clock, so the result is that value plus one.
  st.bind_text(1, "99999999999999999").step();
  EXPECT_EQ(store.next_nonce(), 100000000000000000);
  EXPECT_EQ(store.get_meta("api_nonce"), "100000000000000000");

  // Unreadable or exhausted stored values are refused and left as they were.
  for (const char* bad : {"12x", "", "9223372036854775806", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    core::sqlite::Statement up(conn, "UPDATE meta SET value = ? WHERE key = 'api_nonce'");
    up.bind_text(1, bad).step();
    EXPECT_THROW(store.next_nonce(), core::ValueError);
    EXPECT_EQ(store.get_meta("api_nonce"), bad);
  }
}

TEST(CustomerStateTest, MetaAndAppearance) {
  CustomerState store(scratch("meta"));
  // put_meta accepts only certain keys: the nonce and layout keys are reserved for their own
  // methods, and unknown or empty keys are refused.
  for (const char* key : {"api_nonce", "ui_rig_layout", "other", ""}) {
    EXPECT_EQ(refusal([&] { store.put_meta(key, "1"); }), "meta_key_invalid");
  }
  store.put_meta("telemetry_next_at", "1700000000");
  // A second put to the same key replaces the value.
  store.put_meta("telemetry_next_at", "1700000600");
  store.put_meta("last_price_change_at", "5");
  EXPECT_EQ(store.get_meta("telemetry_next_at"), "1700000600");

  // Layout must be list or cards and density comfortable or compact; each wrong value is refused
  // on its own.
  EXPECT_EQ(refusal([&] { store.save_ui_preferences("grid", "compact"); }), "appearance_invalid");
  EXPECT_EQ(refusal([&] { store.save_ui_preferences("cards", "dense"); }), "appearance_invalid");
  EXPECT_EQ(store.save_ui_preferences("cards", "compact"), (customer_state::UiPreferences{"cards", "compact"}));
  EXPECT_EQ(store.ui_preferences(), (customer_state::UiPreferences{"cards", "compact"}));
  EXPECT_EQ(core::json::write_compact(Value(store.ui_preferences().to_json())),
            R"({"rig_layout":"cards","rig_density":"compact"})");

  // Stored values outside the two choices read as the defaults.
  core::sqlite::Connection conn(store.path().string());
  // Matching is case-sensitive and each value falls back on its own: layout reads list again while
  // density stays compact.
  conn.exec("UPDATE meta SET value = 'CARDS' WHERE key = 'ui_rig_layout'");
  EXPECT_EQ(store.ui_preferences(), (customer_state::UiPreferences{"list", "compact"}));
}

TEST(CustomerStateTest, EverythingSurvivesReopen) {
  const fs::path dir = scratch("reopen");
  {
    CustomerState store(dir);
    store.save_policy("3", Value(policy_doc({{"auto_enabled", true}})), 0);
    store.reserve_intent({"x1", "3", "BTC", "d", "1", "2", "c", 9});
    store.reserve_intent({"x2", "4", "BTC", "d", "1", "2", "c", 9});
    store.finish_intent("x2", "verified", "ok");
    store.put_meta("telemetry_next_at", "42");
    store.save_ui_preferences("cards", "compact");
    store.next_nonce();
  }
  // The trailing "." and empty parts must resolve to the same profile.
  CustomerState again(dir / "." / "");
  EXPECT_EQ(policy_field(again, "3", "BTC", "auto_enabled"), Value(true));
  EXPECT_EQ(policy_field(again, "3", "BTC", "revision"), Value(1));
  ASSERT_EQ(again.unresolved().size(), 1u);
  EXPECT_EQ(again.unresolved()[0].execution_id, "x1");
  // The two events are the policy save and the verified x2.
  EXPECT_EQ(again.history().size(), 2u);
  EXPECT_GT(again.last_verified_at("4", "BTC"), 0);
  EXPECT_EQ(again.get_meta("telemetry_next_at"), "42");
  EXPECT_EQ(again.ui_preferences(), (customer_state::UiPreferences{"cards", "compact"}));
  EXPECT_TRUE(again.get_meta("api_nonce"));
}

// The file format other processes and later versions read: column names,
// types, NOT NULL, keys and order (inserts elsewhere may be positional).
TEST(CustomerStateTest, SchemaIsTheStoredFormat) {
  CustomerState store(scratch("schema"));
  core::sqlite::Connection conn(store.path().string());
  auto columns = [&](const std::string& sql) {
    std::vector<std::string> out;
    core::sqlite::Statement st(conn, sql);
    while (st.step()) {
      std::string c = st.column_text(1) + " " + st.column_text(2);
      if (st.column_int64(3)) c += " notnull";
      if (st.column_int64(5)) c += " pk" + std::to_string(st.column_int64(5));
      out.push_back(c);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // meta.key is the primary key but is not declared NOT NULL.
  EXPECT_EQ(columns("PRAGMA table_info(meta)"), (V{"key TEXT pk1", "value TEXT notnull"}));
  EXPECT_EQ(columns("PRAGMA table_info(rig_policies)"),
            (V{"rig_id TEXT notnull pk1", "currency TEXT notnull pk2", "revision INTEGER notnull",
               "document TEXT notnull", "updated_at INTEGER notnull"}));
  EXPECT_EQ(columns("PRAGMA table_info(price_intents)"),
            (V{"execution_id TEXT pk1", "rig_id TEXT notnull", "currency TEXT notnull", "item_digest TEXT notnull",
               "previous_price TEXT notnull", "candidate_price TEXT notnull", "context_digest TEXT notnull",
               "permit_expires_at INTEGER notnull", "status TEXT notnull", "created_at INTEGER notnull",
               "updated_at INTEGER notnull", "detail_code TEXT notnull"}));
  EXPECT_EQ(columns("PRAGMA table_info(events)"),
            (V{"id INTEGER pk1", "at INTEGER notnull", "rig_id TEXT", "currency TEXT", "kind TEXT notnull",
               "detail_code TEXT notnull"}));
  std::vector<std::string> indexed;
  // index_info column 2 is the indexed column name, in index order.
  core::sqlite::Statement ix(conn, "PRAGMA index_info(price_intents_rig_status)");
  while (ix.step()) indexed.push_back(ix.column_text(2));
  EXPECT_EQ(indexed, (V{"rig_id", "currency", "status", "created_at"}));
  core::sqlite::Statement open_ddl(conn, "SELECT sql FROM sqlite_master WHERE name = 'price_intents_open'");
  ASSERT_TRUE(open_ddl.step());
  // The partial index covers every column, so open-intent reads never touch the table.
  EXPECT_EQ(open_ddl.column_text(0),
            "CREATE INDEX price_intents_open ON price_intents (rig_id, created_at, execution_id, currency, "
            "item_digest, previous_price, candidate_price, context_digest, permit_expires_at, status, updated_at, "
            "detail_code) WHERE status IN ('pending', 'uncertain')");
  // AUTOINCREMENT, so event ids are never reused.
  core::sqlite::Statement ddl(conn, "SELECT sql FROM sqlite_master WHERE name = 'events'");
  ASSERT_TRUE(ddl.step());
  // Without AUTOINCREMENT, SQLite may reuse the id of a deleted top row.
  EXPECT_NE(ddl.column_text(0).find("AUTOINCREMENT"), std::string::npos);
}

// unresolved() and unresolved_count() read open intents from their own index
// alone, never by scanning every intent written (the statements are theirs,
// word for word).
TEST(CustomerStateTest, UnresolvedIsServedByTheOpenIntentIndex) {
  // These must be the store's exact statement texts, or the plan checked would not be the one the
  // store runs.
  CustomerState store(scratch("open-index"));
  core::sqlite::Connection conn(store.path().string());
  const std::string select =
      "SELECT execution_id, rig_id, currency, item_digest, previous_price, candidate_price, context_digest, "
      "permit_expires_at, status, created_at, updated_at, detail_code FROM price_intents "
      "WHERE status IN ('pending', 'uncertain')";
  for (const std::string& sql :
       {select + " ORDER BY created_at ASC", select + " AND rig_id = ? ORDER BY created_at ASC",
        std::string("SELECT COUNT(*) FROM price_intents WHERE status IN ('pending', 'uncertain')")}) {
    core::sqlite::Statement plan(conn, "EXPLAIN QUERY PLAN " + sql);
    std::string details;
    while (plan.step()) details += plan.column_text(3) + "; ";
    EXPECT_NE(details.find("USING COVERING INDEX price_intents_open"), std::string::npos) << sql << "\n" << details;
  }
}

// A profile written before the open-intent index gains it on open and keeps
// every row; what unresolved() answers does not change.
TEST(CustomerStateTest, AnOlderProfileGainsTheOpenIntentIndex) {
  const fs::path dir = scratch("older-profile");
  auto ids = [](const std::vector<customer_state::PriceIntent>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.execution_id);
    return out;
  };
  const auto clock = fixed_clock();
  std::vector<std::string> open_before;
  {
    CustomerState store(dir, clock);
    store.save_policy("3", Value(policy_doc()), 0);
    // Rigs cycle 0,1,2 and currency switches to LTC from i = 3, so all six rig/currency pairs
    // differ. Even ids are verified, leaving x1, x3 and x5 open.
    for (int i = 0; i < 6; ++i) {
      // Distinct created_at values fix the order of unresolved().
      clock->advance(1);
      const std::string id = "x" + std::to_string(i);
      store.reserve_intent({id, std::to_string(i % 3), i < 3 ? "BTC" : "LTC", "d", "1", "2", "c", 9});
      if (i % 2 == 0) store.finish_intent(id, "verified", "ok");
    }
    open_before = ids(store.unresolved());
    core::sqlite::Connection conn(store.path().string());
    // Dropping the index through a raw connection leaves a file shaped like a profile without it.
    conn.exec("DROP INDEX price_intents_open");
  }
  // Each count opens its own connection, so it reads the file as committed.
  auto count = [&](const std::string& sql) {
    core::sqlite::Connection conn((dir / "customer.sqlite3").string());
    core::sqlite::Statement st(conn, sql);
    EXPECT_TRUE(st.step());
    return st.column_int64(0);
  };
  ASSERT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'price_intents_open'"), 0);
  CustomerState again(dir, clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'price_intents_open'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM price_intents"), 6);
  // One policy save plus the verified x0, x2 and x4.
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 4);  // one policy, three prices
  EXPECT_EQ(ids(again.unresolved()), (std::vector<std::string>{"x1", "x3", "x5"}));
  EXPECT_EQ(again.unresolved_count(), 3u);
  EXPECT_EQ(ids(again.unresolved()), open_before);
  // Rig 0 had x0 (verified) and x3 (open).
  EXPECT_EQ(ids(again.unresolved("0")), (std::vector<std::string>{"x3"}));
  EXPECT_EQ(again.policy("3", "BTC")->at("revision"), Value(1));
}

// Every write is one transaction: when its last statement fails, what the
// earlier statements did is rolled back too.
TEST(CustomerStateTest, FailedWriteLeavesNothingBehind) {
  // Two triggers make the last statement of each write fail: any event insert aborts, and any
  // update of rig 2's policy aborts.
  CustomerState store(scratch("atomic"));
  store.save_policy("1", Value(policy_doc({{"auto_enabled", true}})), 0);
  store.save_policy("2", Value(policy_doc({{"auto_enabled", true}})), 0);
  store.reserve_intent({"x", "1", "BTC", "d", "1", "2", "c", 9});
  core::sqlite::Connection conn(store.path().string());
  conn.exec("CREATE TRIGGER no_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  conn.exec(
      "CREATE TRIGGER no_pause BEFORE UPDATE ON rig_policies WHEN old.rig_id = '2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  // The policy update runs and then its event insert aborts. The whole save rolls back, so rig 1
  // stays at revision 1 and enabled.
  EXPECT_THROW(store.save_policy("1", Value(policy_doc()), 1), core::SqliteError);
  // The intent's status change is undone along with the refused event, so it stays pending.
  EXPECT_THROW(store.finish_intent("x", "verified", "ok"), core::SqliteError);
  EXPECT_THROW(store.pause_all(), core::SqliteError);  // rig 1 is rewritten first, then rig 2 fails
  EXPECT_EQ(policy_field(store, "1", "BTC", "revision"), Value(1));
  EXPECT_EQ(policy_field(store, "1", "BTC", "auto_enabled"), Value(true));
  ASSERT_EQ(store.unresolved("1").size(), 1u);
  EXPECT_EQ(store.unresolved("1")[0].status, "pending");
  EXPECT_EQ(store.unresolved("1")[0].detail_code, "send_not_confirmed");
  // Only the two saves from before the triggers were recorded.
  EXPECT_EQ(store.history().size(), 2u);

  conn.exec("DROP TRIGGER no_events; DROP TRIGGER no_pause");
  store.finish_intent("x", "verified", "ok");
  store.pause_all();
  // Rig 2 was saved once and paused once, so it is at revision 2.
  EXPECT_EQ(policy_field(store, "2", "BTC", "revision"), Value(2));
}

// A write that meets another connection's write lock waits for it instead of
// failing at once.
TEST(CustomerStateTest, WriteWaitsForAnotherWriter) {
  CustomerState store(scratch("busy"));
  core::sqlite::Connection other(store.path().string());
  // BEGIN IMMEDIATE takes the write lock at once and holds it until the COMMIT 700 ms later.
  other.exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    other.exec("COMMIT");
  });
  // This passes only if the store waits at least that long for the lock.
  EXPECT_NO_THROW(store.put_meta("telemetry_next_at", "1700000300"));
  release.join();
  EXPECT_EQ(store.get_meta("telemetry_next_at"), "1700000300");
}

// Starts the writer helper with its stdout on a pipe.
support::Process start_writer(const fs::path& root) {
  // The helper loops write rounds on the root and prints a line after each.
  return support::Process::start({std::string(PW_HELPER_DIR) + "/customer_state_writer", root.string()},
                                 support::PIPE_OUT);
}

// Reads until `rounds` round lines arrived; false when the child ended first.
bool wait_rounds(support::Process& child, int rounds) {
  for (int seen = 0; seen < rounds; ++seen) {
    // An empty line means end of output, so the child stopped before printing enough rounds.
    if (child.line().empty()) return false;
  }
  return true;
}

// One folder is reused across all kill points, so each round starts from what the last killed
// writer left. Every check must hold on that accumulated state, including the save the test itself
// adds.
TEST(CustomerStateTest, KilledWriterLeavesWholeStates) {
  const fs::path dir = scratch("crash");
  // Kill points spread over the write cycle: a little after a round line.
  const int delays_us[] = {0, 100, 250, 400, 600, 900, 1200, 1600, 2100, 2700, 3400, 4200};
  for (int delay : delays_us) {
    SCOPED_TRACE(delay);
    support::Process child = start_writer(dir);
    ASSERT_TRUE(wait_rounds(child, 2));
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    child.signal(SIGKILL);
    child.wait();
    // A nonzero ended_by means a signal ended the child, not a normal exit.
    ASSERT_NE(child.ended_by(), 0) << "writer ended on its own";

    CustomerState store(dir);
    {
      core::sqlite::Connection conn(store.path().string());
      core::sqlite::Statement st(conn, "PRAGMA integrity_check");
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.column_text(0), "ok");
    }
    // A policy save is whole: its revision, its document and its event.
    const auto p = store.policy("7", "BTC");
    ASSERT_TRUE(p);
    // The helper's writes keep minimum_net_usd_day equal to the revision, so a torn save would
    // show a mismatch.
    const std::int64_t revision = *p->at("revision").as_int64();
    EXPECT_EQ(p->at("minimum_net_usd_day").as_string(), std::to_string(revision));
    std::int64_t policy_events = 0, price_events = 0;
    {
      core::sqlite::Connection conn(store.path().string());
      core::sqlite::Statement st(conn, "SELECT kind, COUNT(*) FROM events GROUP BY kind");
      while (st.step()) (st.column_text(0) == "policy" ? policy_events : price_events) = st.column_int64(1);
      core::sqlite::Statement v(conn, "SELECT COUNT(*) FROM price_intents WHERE status = 'verified'");
      ASSERT_TRUE(v.step());
      // Every finished intent wrote exactly one event in the same transaction.
      EXPECT_EQ(v.column_int64(0), price_events);
    }
    // Each save added one revision and one event in the same transaction.
    EXPECT_EQ(policy_events, revision);
    // The one-open-intent rule holds for rig 7 even after a crash.
    EXPECT_LE(store.unresolved().size(), 1u);
    // The store stays writable after the crash.
    EXPECT_EQ(
        store.save_policy("7", Value(policy_doc({{"minimum_net_usd_day", std::to_string(revision + 1)}})), revision)
            .at("revision"),
        Value(revision + 1));
  }
}

}  // namespace

// Paired-miner health incidents on a real alert store.
#include "pricewright/vantrel_notices/health.hpp"
#include "core/decimal.hpp"
#include "pricewright/vantrel_notices/test_shared.hpp"

namespace {

using namespace notices_test;
using core::Decimal;

// Defaults describe one current, fresh miner on listing "7", observed at kNoon with no metrics, so
// each test overrides only the fields its case is about. Designated initializers must follow this
// declaration order, e.g. physical_id before current before status.
struct Miner {
  std::string physical_id = "m1";
  std::string rig_id = "7";
  bool current = true;
  std::string status = "fresh";
  bool fresh = true;
  std::int64_t observed_at = kNoon;
  Object metrics{};
};

// Builds the object a health pass reads for one miner. The `current` flag goes out as
// mapped_listing_current, and observed_at is cast so the integer Value constructor is chosen.
Value row(const Miner& m) {
  return Value(Object{{"physical_id", Value(m.physical_id)},
                      {"rig_id", Value(m.rig_id)},
                      {"status", Value(m.status)},
                      {"fresh", Value(m.fresh)},
                      {"mapped_listing_current", Value(m.current)},
                      {"observed_at", Value(static_cast<long long>(m.observed_at))},
                      {"metrics", Value(m.metrics)}});
}

// Counters stay strings so cases can pass decimals a double cannot hold, such as 5000 nines or
// "1e999999999".
Object shares(const std::string& accepted, const std::string& rejected) {
  return Object{{"accepted_shares", Value(accepted)}, {"rejected_shares", Value(rejected)}};
}

// Builds the rate-check argument of a health pass: an object keyed by listing id whose
// rental_delivery_check text decides rental_hashrate_mismatch.
Object check(const std::string& rig, const std::string& text) {
  return Object{{rig, Value(Object{{"rental_delivery_check", Value(text)}})}};
}

// The stored state of one incident, "<none>" when never observed.
std::string incident(const Store& s, const std::string& rig, const std::string& code) {
  // Returns the stored state_json, "true" or "false", as text. The subject and code are spliced
  // straight into the SQL, so they must be plain test literals.
  return s.text("SELECT state_json FROM vantrel_alert_incidents WHERE subject='" + rig + "' AND code='" + code + "'");
}

// Miner b's mapping is not current, so listing 7 is skipped whole. No incident or counter row is
// written, even though a has shares and the check text says "below".
TEST(HealthObservation, AListingWithAMinerNotCurrentIsLeftAlone) {
  Store s;
  Miner a;
  Miner b{.physical_id = "m2", .current = false};
  a.metrics = shares("10", "1");
  s.observations.health(Array{row(a), row(b)}, check("7", "Reported miner rate is below advertised MRR capacity"));
  EXPECT_EQ(s.count("vantrel_alert_incidents"), 0);
  EXPECT_EQ(s.count("vantrel_alert_counters"), 0);
}

// The first fresh pass records miner_offline as "false" and stores the counters without raising
// anything. A single counter reading gives no miner_rejects state.
TEST(HealthObservation, UnavailableThenRecoveredOnceEach) {
  Store s;
  Miner m;
  m.metrics = shares("1000", "10");
  s.observations.health(Array{row(m)}, {});
  EXPECT_EQ(incident(s, "7", "miner_offline"), "false");
  EXPECT_EQ(s.text("SELECT accepted || '/' || rejected || '@' || observed_at FROM vantrel_alert_counters"),
            "1000/10@" + std::to_string(kNoon));
  EXPECT_EQ(incident(s, "7", "miner_rejects"), "<none>");
  EXPECT_TRUE(s.events().empty());

  // Two identical unreachable passes raise only one miner_offline event, because an event comes
  // only when the stored state changes.
  s.advance(60);
  Miner down = m;
  down.status = "miner_unreachable_or_timeout";
  down.fresh = false;
  s.observations.health(Array{row(down)}, {});
  s.observations.health(Array{row(down)}, {});
  EXPECT_EQ(s.events(), std::vector<std::string>{"miner_offline:7"});

  // A stale miner gives no offline observation of its own, so the stored "true" from the
  // unreachable passes stays.
  Miner stale = m;
  stale.status = "stale_refresh_required";
  stale.fresh = false;
  s.advance(60);
  s.observations.health(Array{row(stale)}, {});
  EXPECT_EQ(incident(s, "7", "miner_offline"), "true");

  // Only a fresh reading turns the state back to "false", and that raises miner_recovered.
  s.advance(60);
  s.observations.health(Array{row(m)}, {});
  EXPECT_EQ(s.events(), (std::vector<std::string>{"miner_offline:7", "miner_recovered:7"}));
}

// Miner b's unreachable status sets miner_offline to "true". The listing's other measures
// (temperature 99, 5/5 shares, the "below" check) are not looked at, so one incident and no
// counters are stored.
TEST(HealthObservation, OneUnansweredMinerDecidesTheListingAndSkipsTheRest) {
  Store s;
  Miner a;
  a.metrics = Object{{"temperature_c", Value("99")}, {"accepted_shares", Value("5")}, {"rejected_shares", Value("5")}};
  Miner b{.physical_id = "m2", .status = "miner_unreachable_or_timeout", .fresh = false};
  s.observations.health(Array{row(a), row(b)}, check("7", "Reported miner rate is below advertised MRR capacity"));
  EXPECT_EQ(incident(s, "7", "miner_offline"), "true");
  EXPECT_EQ(s.count("vantrel_alert_incidents"), 1);
  EXPECT_EQ(s.count("vantrel_alert_counters"), 0);
}

// The threshold is 85 and is inclusive: the hottest reading of 85 gives "true". Readings compare
// as decimals, so 84.999… with 26 nines stays "false" where a double would round it to 85. One
// miner with no reading leaves no state at all.
TEST(HealthObservation, TemperatureIsTheHottestReadingAgainstTheThreshold) {
  struct Case {
    const char* name;
    Value first;
    Value second;  // null: the second miner reports none
    const char* state;
  };
  const std::vector<Case> cases = {
      {"84.9 and 85", Value("84.9"), Value("85"), "true"},
      {"both below", Value("84.9"), Value("84.99"), "false"},
      {"past a double's digits", Value("84.99999999999999999999999999"), Value("1"), "false"},
      {"85 written long", Value("85.000000000000000000000000000000"), Value("1"), "true"},
      {"1e999999999", Value("1e999999999"), Value("20"), "true"},
      {"-1e999999999", Value("-1e999999999"), Value("20"), "false"},
      {"5000 digits", Value(std::string(5000, '9')), Value("20"), "true"},
      {"tiny", Value("1e-999999999"), Value("0"), "false"},
      {"one missing", Value("99"), Value(), "<none>"},
  };
  for (const Case& c : cases) {
    Store s;
    Miner a;
    Miner b{.physical_id = "m2"};
    a.metrics = Object{{"temperature_c", c.first}};
    // An untouched metrics object means miner b reports no temperature, which is the "one missing"
    // case.
    if (!c.second.is_null()) b.metrics = Object{{"temperature_c", c.second}};
    s.observations.health(Array{row(a), row(b)}, {});
    EXPECT_EQ(incident(s, "7", "miner_temperature"), c.state) << c.name;
  }
  // The sequence 80, 85, 60 gives "false" stored silently, then one event when it turns true.
  // Going back below 85 adds no event of this code.
  Store s;
  Miner m;
  m.metrics = Object{{"temperature_c", Value("80")}};
  s.observations.health(Array{row(m)}, {});
  m.metrics = Object{{"temperature_c", Value("85")}};
  s.observations.health(Array{row(m)}, {});
  m.metrics = Object{{"temperature_c", Value("60")}};
  s.observations.health(Array{row(m)}, {});
  EXPECT_EQ(s.events(), std::vector<std::string>{"miner_temperature:7"});
}

// Rejected share percentage from counter deltas: first reading at noon,
// second `elapsed` seconds later.
std::string rejects_after(const std::string& a0, const std::string& r0, const std::string& a1, const std::string& r1,
                          std::int64_t elapsed) {
  // The first pass only stores the counters. The second pass, at kNoon + elapsed, subtracts them
  // to get the deltas whose reject percentage sets the incident.
  Store s;
  Miner m;
  m.metrics = shares(a0, r0);
  s.observations.health(Array{row(m)}, {});
  m.metrics = shares(a1, r1);
  m.observed_at = kNoon + elapsed;
  s.observations.health(Array{row(m)}, {});
  return incident(s, "7", "miner_rejects");
}

// The percentage is the rejected delta over the sum of both deltas. Example: 1000/10 then 1090/20
// gives deltas 90 and 10, so 10/100 = 10 %, which counts as true. Fewer than ten shares in total,
// an elapsed time outside 5–180 s, or a counter going backwards gives no observation.
TEST(HealthObservation, RejectedSharesFromCounterDeltas) {
  struct Case {
    const char* name;
    std::string a0;
    std::string r0;
    std::string a1;
    std::string r1;
    std::int64_t elapsed;
    const char* state;
  };
  const std::vector<Case> cases = {
      {"10 %", "1000", "10", "1090", "20", 60, "true"},
      {"9 %", "1000", "10", "1091", "19", 60, "false"},
      {"just under 10 %, exact", "0", "0", "90.0000000000000000000000001", "10", 60, "false"},
      {"under 10 % only past 28 digits", "0", "0", "90.000000000000000000000000000001", "10", 60, "true"},
      {"nine shares", "1000", "10", "1008", "11", 60, "<none>"},
      {"ten shares, one rejected", "1000", "10", "1009", "11", 60, "true"},
      {"eleven shares, one rejected", "1000", "10", "1010", "11", 60, "false"},
      {"elapsed 4 s", "1000", "10", "1090", "20", 4, "<none>"},
      {"elapsed 5 s", "1000", "10", "1090", "20", 5, "true"},
      {"elapsed 180 s", "1000", "10", "1090", "20", 180, "true"},
      {"elapsed 181 s", "1000", "10", "1090", "20", 181, "<none>"},
      {"restarted miner", "1000", "10", "1090", "5", 60, "<none>"},
      {"counters of 5000 digits", "1", "1", std::string(5000, '9'), "1", 60, "false"},
      {"counter 1e999999999", "1", "1", "1", "1e999999999", 60, "true"},
      // Sums and the product are exact; only the division rounds (28 digits).
      // Rejected 10^27 of 10^28 + 1 shares: 10 - 10/(10^28 + 1), under 10.
      {"10^27 of 10^28 + 1", "0", "0", "9000000000000000000000000001", "1000000000000000000000000000", 60, "false"},
      {"same deltas from stored counters", "5", "7", "9000000000000000000000000006", "1000000000000000000000000007", 60,
       "false"},
      {"10^27 of 10^28, exactly 10 %", "0", "0", "9000000000000000000000000000", "1000000000000000000000000000", 60,
       "true"},
      {"10^27 + 1 of 10^28 + 1, just above", "0", "0", "9000000000000000000000000000", "1000000000000000000000000001",
       60, "true"},
      // Deltas of 29 digits, and under 10 % by less than the 28th digit of the quotient.
      {"10^28 of 10^29 + 1", "0", "0", "90000000000000000000000000001", "10000000000000000000000000000", 60, "true"},
      {"fractional counters, a sum of 29 digits", "0.5", "0", "90.5" + std::string(24, '0') + "1", "10", 60, "false"},
  };
  // Each case runs on a fresh store, so the first pass of every case is its own baseline.
  for (const Case& c : cases) EXPECT_EQ(rejects_after(c.a0, c.r0, c.a1, c.r1, c.elapsed), c.state) << c.name;
}

// Miner m2 has no share metrics, so only m1 gets a counter row.
TEST(HealthObservation, CountersAreStoredPerMinerAndBounded) {
  Store s;
  Miner a;
  Miner b{.physical_id = "m2"};
  a.metrics = shares("1000", "10");
  s.observations.health(Array{row(a), row(b)}, {});
  EXPECT_EQ(s.count("vantrel_alert_counters"), 1);
  a.metrics = shares("1090", "20");
  a.observed_at = kNoon + 60;
  // With m2 reporting no shares the listing gets no miner_rejects state, even though m1's deltas
  // of 90 and 10 alone would give 10 %. m1's stored counter still advances to 1090.
  s.observations.health(Array{row(a), row(b)}, {});
  EXPECT_EQ(incident(s, "7", "miner_rejects"), "<none>");
  EXPECT_EQ(s.text("SELECT accepted FROM vantrel_alert_counters WHERE device='m1'"), "1090");

  // A huge counter is kept in its saturated form, never as thousands of digits.
  a.metrics = shares(std::string(5000, '9'), "1e999999999");
  // Both a 5000-digit accepted count and a rejected count of 1e999999999 are stored as "1E+100".
  s.observations.health(Array{row(a)}, {});
  EXPECT_EQ(s.text("SELECT accepted || ' ' || rejected FROM vantrel_alert_counters WHERE device='m1'"),
            "1E+100 1E+100");
  // The listing follows the latest pairing.
  a.rig_id = "8";
  s.observations.health(Array{row(a)}, {});
  EXPECT_EQ(s.text("SELECT rig_id FROM vantrel_alert_counters WHERE device='m1'"), "8");
}

// Only the two exact texts give a state: "below" gives true, "at or above" gives false. Any other
// text, including an empty one, leaves no incident.
TEST(HealthObservation, RateCheckTextsDecideTheHashrateIncident) {
  struct Case {
    const char* text;
    const char* state;
  };
  for (const Case& c :
       {Case{"Reported miner rate is below advertised MRR capacity", "true"},
        Case{"Reported miner rate is at or above advertised MRR capacity", "false"},
        Case{"MRR listing is not reported rented; no rental delivery comparison", "<none>"}, Case{"", "<none>"}}) {
    Store s;
    s.observations.health(Array{row(Miner{})}, check("7", c.text));
    EXPECT_EQ(incident(s, "7", "rental_hashrate_mismatch"), c.state) << c.text;
  }
  Store s;
  // The "at or above" pass stores "false" silently, and the later "below" pass raises the single
  // mismatch event.
  s.observations.health(Array{row(Miner{})}, check("7", "Reported miner rate is at or above advertised MRR capacity"));
  s.observations.health(Array{row(Miner{})}, check("7", "Reported miner rate is below advertised MRR capacity"));
  EXPECT_EQ(s.events(), std::vector<std::string>{"rental_hashrate_mismatch:7"});
}

// fill_minute uses up the event intake. The second pass is then refused when listing 8's miner
// turns unreachable, and the error comes out of the call.
TEST(HealthObservation, ARefusalKeepsWhatEarlierListingsCommitted) {
  Store s;
  Miner a;
  Miner b{.physical_id = "m2", .rig_id = "8"};
  Miner c{.physical_id = "m3", .rig_id = "9"};
  a.metrics = shares("10", "1");
  s.observations.health(Array{row(a), row(b)}, {});
  s.fill_minute();
  a.observed_at = kNoon + 30;
  b.status = "miner_unreachable_or_timeout";
  b.fresh = false;
  EXPECT_EQ(outcome_of([&] { s.observations.health(Array{row(a), row(b), row(c)}, {}); }), "alert_event_rate_limited");
  // Listing 7, handled before the refusal, keeps its updated counter time. Listing 8 stays
  // "false", and listing 9 after it is never recorded.
  EXPECT_EQ(s.number("SELECT observed_at FROM vantrel_alert_counters WHERE device='m1'"), kNoon + 30);
  EXPECT_EQ(incident(s, "8", "miner_offline"), "false");
  EXPECT_EQ(incident(s, "9", "miner_offline"), "<none>");
}

TEST(HealthObservation, MeasuresThatAreNotNumbersEndThePass) {
  // A present temperature that is not a number throws DecimalError and ends the whole pass. This
  // includes an explicit null, whereas an absent key only means no reading.
  for (const Value& bad : {Value("abc"), Value(""), Value("1e"), Value("NaN"), Value(true), Value()}) {
    Store s;
    Miner m;
    m.metrics = Object{{"temperature_c", bad}};
    EXPECT_THROW(s.observations.health(Array{row(m)}, {}), core::DecimalError) << core::json::write_compact(bad);
  }
  // measure keeps "85.0" as written, trailing zero included. A 70-digit integer is kept to 60
  // significant digits with an exponent of 10.
  EXPECT_EQ(vantrel_notices::measure(Value("85.0")).to_string(), "85.0");
  EXPECT_EQ(vantrel_notices::measure(Value(std::string(70, '1'))).to_string(),
            Decimal::parse(std::string(60, '1') + "E+10").to_string());
}

// ---- the rules alone --------------------------------------------------------

Miner miner(std::string id, std::string status, bool fresh, bool current) {
  Miner m;
  m.physical_id = std::move(id);
  m.status = std::move(status);
  m.fresh = fresh;
  m.current = current;
  return m;
}

// Any miner whose mapping is not current gives no observation, even with an unreachable miner
// beside it. Otherwise any unreachable miner gives true, all fresh gives false, and a stale miner
// with no unreachable one gives none.
TEST(HealthRules, ListingStateDecidesTheOfflineObservation) {
  struct Case {
    std::vector<Miner> miners;
    std::optional<bool> offline;
  };
  const Miner fresh = miner("m1", "fresh", true, true);
  const Miner stale = miner("m2", "stale", false, true);
  const Miner unreachable = miner("m3", "miner_unreachable_or_timeout", false, true);
  const Miner moved = miner("m4", "fresh", true, false);
  const std::vector<Case> cases = {
      {{fresh}, false},
      {{fresh, stale}, std::nullopt},
      {{fresh, unreachable}, true},
      {{stale, unreachable}, true},
      {{fresh, unreachable, moved}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // All Values are built first and pointers taken afterwards, because DeviceRows holds pointers.
    // Pushing while pointing would let a vector reallocation leave them dangling.
    std::vector<Value> values;
    for (const Miner& m : cases[i].miners) values.push_back(row(m));
    vantrel_notices::DeviceRows rows;
    for (const Value& v : values) rows.push_back(&v.as_object());
    EXPECT_EQ(vantrel_notices::offline_observation(vantrel_notices::listing_health(rows)), cases[i].offline)
        << "case " << i;
  }
}

// A string reading "71.5" and an integer 80 compare as numbers, so the hottest is "80". A miner
// without a reading, or no miners at all, gives no value.
TEST(HealthRules, HottestOnlyWhenEveryMinerReportsOne) {
  Miner a = miner("m1", "fresh", true, true);
  Miner b = miner("m2", "fresh", true, true);
  a.metrics = Object{{"temperature_c", Value("71.5")}};
  b.metrics = Object{{"temperature_c", Value(static_cast<long long>(80))}};
  const Value ra = row(a), rb = row(b), rc = row(miner("m3", "fresh", true, true));
  const std::optional<Decimal> both = vantrel_notices::hottest_temperature({&ra.as_object(), &rb.as_object()});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->to_string(), "80");
  EXPECT_FALSE(vantrel_notices::hottest_temperature({&ra.as_object(), &rc.as_object()}).has_value());
  EXPECT_FALSE(vantrel_notices::hottest_temperature({}).has_value());
}

// The elapsed seconds come first, then the two deltas. The window 5–180 s is inclusive at both
// ends, zero deltas count, and a negative delta on either side does not.
TEST(HealthRules, ShareDeltasCountInsideTheWindowAndNeverBackwards) {
  const Decimal one = Decimal::from_int(1), zero, minus = Decimal::from_int(-1);
  EXPECT_TRUE(vantrel_notices::counted_share_delta(5, one, zero));
  EXPECT_TRUE(vantrel_notices::counted_share_delta(180, zero, one));
  EXPECT_FALSE(vantrel_notices::counted_share_delta(4, one, one));
  EXPECT_FALSE(vantrel_notices::counted_share_delta(181, one, one));
  EXPECT_FALSE(vantrel_notices::counted_share_delta(30, minus, one));
  EXPECT_FALSE(vantrel_notices::counted_share_delta(30, one, minus));
}

// The totals here are 9 (too few), 10 at exactly 10 % (true), 100 at 9 % (false), and 10 at 100 %
// (true).
TEST(HealthRules, RejectsNeedTenSharesThenCompareThePercent) {
  const Decimal ten = Decimal::from_int(10);
  const auto rejects = [&](int accepted, int rejected) {
    return vantrel_notices::rejects_observation(Decimal::from_int(accepted), Decimal::from_int(rejected), ten);
  };
  EXPECT_EQ(rejects(5, 4), std::nullopt);
  EXPECT_EQ(rejects(9, 1), std::optional<bool>(true));  // exactly 10 %
  EXPECT_EQ(rejects(91, 9), std::optional<bool>(false));
  EXPECT_EQ(rejects(0, 10), std::optional<bool>(true));
}

TEST(HealthRules, RateMismatchReadsOnlyTheServicesCheckText) {
  using vantrel_notices::rate_mismatch_observation;
  EXPECT_EQ(rate_mismatch_observation(check("7", "Reported miner rate is below advertised MRR capacity"), "7"),
            std::optional<bool>(true));
  EXPECT_EQ(rate_mismatch_observation(check("7", "Reported miner rate is at or above advertised MRR capacity"), "7"),
            std::optional<bool>(false));
  EXPECT_EQ(rate_mismatch_observation(check("7", "No miner reading"), "7"), std::nullopt);
  // The check is read under the listing's own key only, so an entry for listing 8 says nothing
  // about 7.
  EXPECT_EQ(rate_mismatch_observation(check("8", "Reported miner rate is below advertised"), "7"), std::nullopt);
  // A listing entry that is a string rather than an object gives no observation.
  EXPECT_EQ(rate_mismatch_observation(Object{{"7", Value("text")}}, "7"), std::nullopt);
}

}  // namespace

// Rental and unresolved-write observations on a real alert store.
#include <set>

#include "pricewright/vantrel_notices/test_shared.hpp"

namespace {

using namespace notices_test;

// Rentals on listings outside this set are neither stored nor reported.
const std::set<std::string> kKnown{"7", "8"};

// These build the payloads that rental_started and rental_ended events are expected to carry.
Value started(const std::string& id) { return Value(Array{Value("owner-rental"), Value(id)}); }
Value ended(const std::string& id) { return Value(Array{Value("completed-owner-rental"), Value(id)}); }

// The first complete pass stores every live rental as active and writes the baseline time. It
// raises nothing and returns 0, the number of events raised.
TEST(RentalObservation, FirstCompletePassIsTheSilentBaseline) {
  Store s;
  const std::vector<OwnerRental> three{live("1", "7"), live("2", "7"), live("3", "8")};
  EXPECT_EQ(s.observations.rentals(three, {}, true, kKnown), 0);
  EXPECT_EQ(s.count("vantrel_alert_rentals", "state='active'"), 3);
  EXPECT_EQ(s.number("SELECT updated_at FROM vantrel_alert_rental_baseline WHERE scope='local'"), s.now());
  EXPECT_TRUE(s.events().empty());

  s.advance(60);
  std::vector<OwnerRental> four = three;
  four.push_back(live("4", "8"));
  // Once a baseline exists, rental 4 is new and raises one rental_started for listing 8.
  EXPECT_EQ(s.observations.rentals(four, {}, true, kKnown), 1);
  EXPECT_EQ(s.events(), std::vector<std::string>{"rental_started:8"});
  EXPECT_TRUE(s.has_event("rental_started", "8", started("4")));
  // Seen again: nothing new, only the rows' time follows.
  s.advance(60);
  EXPECT_EQ(s.observations.rentals(four, {}, true, kKnown), 0);
  EXPECT_EQ(s.events().size(), 1u);
  EXPECT_EQ(s.number("SELECT updated_at FROM vantrel_alert_rentals WHERE rental_id='1'"), s.now());
}

// With the active scan marked incomplete, the pass neither stores rental 2 nor ends rental 1,
// although the history lists it.
TEST(RentalObservation, NothingHappensUnlessTheActiveScanIsComplete) {
  Store s;
  s.observations.rentals({live("1", "7")}, {}, true, kKnown);
  s.advance(60);
  EXPECT_EQ(s.observations.rentals({live("2", "7")}, {live("1", "7", Value(true))}, false, kKnown), 0);
  EXPECT_EQ(s.count("vantrel_alert_rentals"), 1);
  EXPECT_EQ(s.text("SELECT state FROM vantrel_alert_rentals WHERE rental_id='1'"), "active");
  EXPECT_TRUE(s.events().empty());
}

// Rental 1 is on unknown listing 9. In the active list, rental 2 with a true third argument is
// skipped, while false or null are counted. So only rentals 3 and 4 are reported.
TEST(RentalObservation, OnlyLiveRentalsOfKnownListingsCount) {
  Store s;
  s.observations.rentals({}, {}, true, kKnown);
  s.advance(60);
  const std::vector<OwnerRental> rows{live("1", "9"), live("2", "7", Value(true)), live("3", "7", Value(false)),
                                      live("4", "8", Value())};
  EXPECT_EQ(s.observations.rentals(rows, {}, true, kKnown), 2);
  EXPECT_EQ(s.events(), (std::vector<std::string>{"rental_started:7", "rental_started:8"}));
  EXPECT_EQ(s.count("vantrel_alert_rentals", "rental_id IN ('1','2')"), 0);
  // Listing 9 becomes known: its rental is reported now.
  s.advance(60);
  EXPECT_EQ(s.observations.rentals(rows, {}, true, {"7", "8", "9"}), 1);
  EXPECT_TRUE(s.has_event("rental_started", "9", started("1")));
}

// The baseline is written even when no listing is known. A later pass with known listings
// therefore reports rental 1 rather than treating it as a baseline.
TEST(RentalObservation, AnEmptyKnownSetStillWritesTheBaseline) {
  Store s;
  EXPECT_EQ(s.observations.rentals({live("1", "7")}, {}, true, {}), 0);
  EXPECT_EQ(s.count("vantrel_alert_rental_baseline"), 1);
  EXPECT_EQ(s.count("vantrel_alert_rentals"), 0);
  s.advance(60);
  EXPECT_EQ(s.observations.rentals({live("1", "7")}, {}, true, kKnown), 1);
}

// A history entry with a true or null third argument ends the stored active rental once. The same
// history in the next pass finds it completed and returns 0.
TEST(RentalObservation, AStoredLiveRentalEndsOnceWhenTheHistoryHoldsIt) {
  for (const Value& flag : {Value(true), Value()}) {
    Store s;
    s.observations.rentals({live("1", "7"), live("2", "8")}, {}, true, kKnown);
    s.advance(60);
    EXPECT_EQ(s.observations.rentals({live("2", "8")}, {live("1", "7", flag)}, true, kKnown), 1);
    EXPECT_EQ(s.text("SELECT state FROM vantrel_alert_rentals WHERE rental_id='1'"), "completed");
    EXPECT_TRUE(s.has_event("rental_ended", "7", ended("1")));
    s.advance(60);
    EXPECT_EQ(s.observations.rentals({live("2", "8")}, {live("1", "7", flag)}, true, kKnown), 0);
    EXPECT_EQ(s.events(), std::vector<std::string>{"rental_ended:7"});
  }
}

// Rental 2 stays active: its listing 9 is no longer known, so its history entry is ignored, as are
// those for never-stored 5 and already completed 1.
TEST(RentalObservation, HistoryRowsOfOtherRentalsAreIgnored) {
  Store s;
  s.observations.rentals({live("1", "7"), live("2", "9")}, {}, true, {"7", "9"});
  s.advance(60);
  s.observations.rentals({}, {live("1", "7", Value(true))}, true, kKnown);  // 1 completed
  s.advance(60);
  // Never stored, already completed, listing not known.
  EXPECT_EQ(
      s.observations.rentals(
          {}, {live("5", "7", Value(true)), live("1", "7", Value(true)), live("2", "9", Value(true))}, true, kKnown),
      0);
  EXPECT_EQ(s.text("SELECT state FROM vantrel_alert_rentals WHERE rental_id='2'"), "active");
  EXPECT_EQ(s.events(), std::vector<std::string>{"rental_ended:7"});
}

// Each refused case must leave no trace. Rental 3 stays unstored, the baseline time does not move,
// and the only event stays the earlier end of rental 1.
TEST(RentalObservation, RefusedPassesLeaveNoTrace) {
  Store s;
  s.observations.rentals({live("1", "7"), live("2", "7")}, {}, true, kKnown);
  s.advance(60);
  s.observations.rentals({live("2", "7")}, {live("1", "7", Value(true))}, true, kKnown);  // 1 completed
  s.advance(60);
  const std::int64_t baseline_at = s.number("SELECT updated_at FROM vantrel_alert_rental_baseline");
  struct Case {
    const char* name;
    std::vector<OwnerRental> active;
    std::vector<OwnerRental> completed;
    const char* code;
  };
  // "completed seen live" brings completed rental 1 back as active. "listing changed" moves active
  // rental 2 from listing 7 to 8. Both differ from what is stored and are refused.
  const std::vector<Case> cases = {
      {"duplicate live", {live("3", "7"), live("3", "7")}, {}, "alert_rental_pages_duplicate"},
      {"duplicate history", {}, {live("4", "7"), live("4", "7")}, "alert_rental_pages_duplicate"},
      {"live and history", {live("3", "7")}, {live("3", "7")}, "alert_rental_history_conflicts_with_live"},
      {"completed seen live", {live("3", "7"), live("1", "7")}, {}, "alert_rental_identity_changed"},
      {"listing changed", {live("3", "7"), live("2", "8")}, {}, "alert_rental_identity_changed"},
      {"history on another listing",
       {live("3", "7")},
       {live("2", "8", Value(true))},
       "alert_rental_completed_identity_invalid"},
      {"history not ended",
       {live("3", "7")},
       {live("2", "7", Value(false))},
       "alert_rental_completed_identity_invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_of([&] { s.observations.rentals(c.active, c.completed, true, {"7", "8"}); }), c.code) << c.name;
    // Rental 3 was handled before the refusal in most cases: it is not stored.
    EXPECT_EQ(s.count("vantrel_alert_rentals", "rental_id='3'"), 0) << c.name;
    EXPECT_EQ(s.number("SELECT updated_at FROM vantrel_alert_rental_baseline"), baseline_at) << c.name;
    EXPECT_EQ(s.events(), std::vector<std::string>{"rental_ended:7"}) << c.name;
  }
}

// reset_provider_baseline drops the stored rentals and the baseline. The next complete pass stores
// all three silently, so the events stay at rental 2's single start.
TEST(RentalObservation, ResetMakesTheNextCompletePassSilentAgain) {
  Store s;
  s.observations.rentals({live("1", "7")}, {}, true, kKnown);
  s.advance(60);
  s.observations.rentals({live("1", "7"), live("2", "7")}, {}, true, kKnown);
  s.observations.reset_provider_baseline();
  EXPECT_EQ(s.count("vantrel_alert_rentals"), 0);
  EXPECT_EQ(s.count("vantrel_alert_rental_baseline"), 0);
  s.advance(60);
  EXPECT_EQ(s.observations.rentals({live("1", "7"), live("2", "7"), live("3", "7")}, {}, true, kKnown), 0);
  EXPECT_EQ(s.count("vantrel_alert_rentals"), 3);
  EXPECT_EQ(s.events().size(), 1u);
}

// More new rentals in one pass than the intake admits in a minute: the
// admitted ones and the baseline are written, the held ones stay unstored and
// a later pass raises each of them once.
TEST(RentalObservation, ARateLimitedRentalIsHeldForALaterPass) {
  // The intake admits five events a minute here: of seven new rentals, five are reported and
  // stored while 6 and 7 wait.
  Store s;
  s.observations.rentals({}, {}, true, kKnown);
  s.advance(60);
  std::vector<OwnerRental> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(live(std::to_string(i), "7"));
  EXPECT_EQ(s.observations.rentals(seven, {}, true, kKnown), 5);
  EXPECT_EQ(s.count("vantrel_alert_rentals"), 5);
  EXPECT_EQ(s.count("vantrel_alert_rentals", "rental_id IN ('6','7')"), 0);
  EXPECT_EQ(s.number("SELECT updated_at FROM vantrel_alert_rental_baseline"), s.now());

  // Still within the minute: held again, nothing lost, nothing twice.
  s.advance(30);
  EXPECT_EQ(s.observations.rentals(seven, {}, true, kKnown), 0);
  s.advance(31);
  EXPECT_EQ(s.observations.rentals(seven, {}, true, kKnown), 2);
  s.advance(61);
  EXPECT_EQ(s.observations.rentals(seven, {}, true, kKnown), 0);
  EXPECT_EQ(s.count("vantrel_notices", "code='rental_started'"), 7);
  for (int i = 1; i <= 7; ++i) EXPECT_TRUE(s.has_event("rental_started", "7", started(std::to_string(i)))) << i;

  // An end held the same way stays "active" and ends in a later pass.
  s.fill_minute();
  EXPECT_EQ(s.observations.rentals({}, {live("1", "7", Value(true))}, true, kKnown), 0);
  EXPECT_EQ(s.text("SELECT state FROM vantrel_alert_rentals WHERE rental_id='1'"), "active");
  s.advance(61);
  EXPECT_EQ(s.observations.rentals({}, {live("1", "7", Value(true))}, true, kKnown), 1);
  EXPECT_EQ(s.text("SELECT state FROM vantrel_alert_rentals WHERE rental_id='1'"), "completed");
}

TEST(RentalObservation, AClockSetBackRefusesThePass) {
  Store s;
  s.observations.rentals({}, {}, true, kKnown);
  s.advance(60);
  s.observations.rentals({}, {}, true, kKnown);
  // The wall clock goes back to kNoon after passes at later times, so the next pass is refused
  // with alert_clock_rollback and stores nothing.
  s.clock->set_wall(static_cast<double>(kNoon));  // a step back
  EXPECT_EQ(outcome_of([&] { s.observations.rentals({live("1", "7")}, {}, true, kKnown); }), "alert_clock_rollback");
  EXPECT_EQ(s.count("vantrel_alert_rentals"), 0);
}

// ---- unresolved writes ---------------------------------------------------------

Value write(Value execution_id, Value rig_id) {
  // Takes any Value for both fields so tests can pass missing, empty, non-string or malformed ids
  // and listings.
  return Value(Object{{"execution_id", std::move(execution_id)}, {"rig_id", std::move(rig_id)}});
}

// The first pass writes an uncertain-initialized marker plus one silent incident per write. Each
// incident has subject "intent-" and the digest of the id, state true and sequence 0, so two
// writes give three rows.
TEST(UncertainObservation, FirstPassRecordsSilentlyThenEachWriteOnce) {
  Store s;
  s.observations.uncertain(Array{write("a", "7"), write("b", "8")});
  EXPECT_EQ(s.count("vantrel_alert_incidents", "code='uncertain_price_write'"), 3);
  EXPECT_EQ(s.count("vantrel_alert_incidents", "subject='uncertain-initialized'"), 1);
  EXPECT_EQ(s.count("vantrel_alert_incidents",
                    "subject='intent-" + notice_terms::digest(Value("a")) + "' AND state_json='true' AND sequence=0"),
            1);
  EXPECT_TRUE(s.events().empty());
  s.advance(60);
  s.observations.uncertain(Array{write("a", "7"), write("b", "8")});
  EXPECT_TRUE(s.events().empty());
  s.advance(60);
  // Only the new write c raises an event, with payload ["intent", id]. Writes a and b seen again
  // stay silent.
  s.observations.uncertain(Array{write("a", "7"), write("b", "8"), write("c", "8")});
  EXPECT_EQ(s.events(), std::vector<std::string>{"uncertain_price_write:8"});
  EXPECT_TRUE(s.has_event("uncertain_price_write", "8", Value(Array{Value("intent"), Value("c")})));
  s.advance(60);
  // Writes a and b dropping out of the list raise nothing.
  s.observations.uncertain(Array{write("c", "8")});
  EXPECT_EQ(s.events().size(), 1u);
}

// More new unresolved writes in one pass than the intake admits in a minute:
// the admitted ones are reported and remembered, the held ones stay
// unremembered and a later pass reports each of them once; the pass itself
// is not refused, so the collection after it still runs.
TEST(UncertainObservation, ARateLimitedWriteIsHeldForALaterPass) {
  Store s;
  s.observations.uncertain(Array{});
  s.advance(60);
  Array seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(write("x" + std::to_string(i), "7"));
  // "<accepted>" means the pass was not refused: five of the seven writes are reported and
  // remembered, and x6 and x7 are held.
  EXPECT_EQ(outcome_of([&] { s.observations.uncertain(seven); }), "<accepted>");
  EXPECT_EQ(s.events().size(), 5u);
  EXPECT_EQ(s.count("vantrel_alert_incidents", "subject LIKE 'intent-%'"), 5);
  s.advance(30);
  EXPECT_EQ(outcome_of([&] { s.observations.uncertain(seven); }), "<accepted>");
  EXPECT_EQ(s.events().size(), 5u);
  s.advance(31);
  s.observations.uncertain(seven);
  s.advance(61);
  s.observations.uncertain(seven);
  EXPECT_EQ(s.events().size(), 7u);
  EXPECT_EQ(s.count("vantrel_alert_incidents", "subject LIKE 'intent-%'"), 7);
  for (int i = 1; i <= 7; ++i)
    EXPECT_TRUE(
        s.has_event("uncertain_price_write", "7", Value(Array{Value("intent"), Value("x" + std::to_string(i))})))
        << i;
}

// An empty first pass stores only the marker. Write a in the next pass is therefore reported, not
// absorbed as a baseline.
TEST(UncertainObservation, AnEmptyFirstPassOnlyWritesTheMarker) {
  Store s;
  s.observations.uncertain(Array{});
  EXPECT_EQ(s.count("vantrel_alert_incidents"), 1);
  s.advance(60);
  s.observations.uncertain(Array{write("a", "7")});
  EXPECT_EQ(s.events(), std::vector<std::string>{"uncertain_price_write:7"});
}

TEST(UncertainObservation, SkipsRecordsWithoutAnIdOrListing) {
  Store s;
  s.observations.uncertain(Array{});
  s.advance(60);
  // Each record here is skipped: no id, an empty id, id false, listing 0, "07" or a 400-digit
  // integer, and a non-object. Only the marker remains.
  s.observations.uncertain(Array{Value(Object{{"rig_id", Value("7")}}), write("", "7"), write("a", 0), write("b", "07"),
                                 write("c", Value::integer_text(std::string(400, '9'))), Value("not a record"),
                                 write(Value(false), "7")});
  EXPECT_EQ(s.count("vantrel_alert_incidents"), 1);
  EXPECT_TRUE(s.events().empty());
  // A later record of the same write gives its listing, in the first place.
  s.observations.uncertain(Array{write("d", "x"), write("e", "8"), write("d", 7)});
  EXPECT_EQ(s.events(), (std::vector<std::string>{"uncertain_price_write:7", "uncertain_price_write:8"}));
}

}  // namespace

// Owner rental paging against an in-process read client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "fakes/fake_rental_client.hpp"
#include "pricewright/api.hpp"
#include "pricewright/vantrel_notices.hpp"
#include "support/refusal.hpp"

namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;
using fakes::FakeRentalClient;
using vantrel_notices::AlertError;
using vantrel_notices::fetch_owner_rentals;
using vantrel_notices::rental_page;

// Builds `count` fake rentals with consecutive decimal ids starting at `first_id`, all on rig "7".
// For example, rentals(3) gives ids 1000, 1001 and 1002, and the first/last id checks below rely
// on this numbering.
std::vector<Value> rentals(int count, int first_id = 1000) {
  std::vector<Value> out;
  for (int i = 0; i < count; ++i) out.push_back(fakes::rental(std::to_string(first_id + i), "7"));
  return out;
}

// Lists the "start" of every request the fake recorded, in the order they were sent, so a test can
// see which pages the scan asked for. Each recorded body is taken to hold an integer "start".
std::vector<long long> offsets(const FakeRentalClient& client) {
  std::vector<long long> out;
  for (const auto& r : client.requests()) out.push_back(*r.body.at("start").as_int64());
  return out;
}

// Runs one scan and gives back the code of the AlertError it raises. Only the bare code is
// compared, so messages and extra detail on the error don't affect these tests.
std::string scan_code(FakeRentalClient& client, bool history) {
  return support::bare_refusal_code<AlertError>([&] { fetch_owner_rentals(client, history); });
}

// Pages hold 100 rows. The scan stops once the rows it has read reach the reported total, not when
// a page comes back short. An empty listing still costs one request at offset 0.
TEST(RentalScan, ReadsTheWholeActiveListingPageByPage) {
  struct Case {
    int size;
    std::vector<long long> offsets;
  };
  // Trace for 400 rentals: full pages come back at 0, 100, 200 and 300, giving 400 rows, which
  // equals the total of 400, so no request at 400 follows. For 250 rentals, the page at 200
  // returns 50 and brings the rows to 250, which ends the scan.
  for (const Case& c : {Case{0, {0}}, Case{3, {0}}, Case{250, {0, 100, 200}}, Case{400, {0, 100, 200, 300}}}) {
    auto client = FakeRentalClient::make({rentals(c.size), {}});
    const auto scan = fetch_owner_rentals(*client, false);
    EXPECT_TRUE(scan.complete) << c.size;
    ASSERT_EQ(scan.rows.size(), static_cast<std::size_t>(c.size));
    if (c.size > 0) {
      EXPECT_EQ(scan.rows.front().id, "1000");
      EXPECT_EQ(scan.rows.back().id, std::to_string(1000 + c.size - 1));
      EXPECT_EQ(scan.rows.back().rig_id, "7");
    }
    EXPECT_EQ(offsets(*client), c.offsets) << c.size;
  }
}

// One client serves both scans, so requests accumulate. The 150 active rentals take requests at 0
// and 100, and the history scan adds one at 0, making three. The compact bodies fix the member
// order and show that type, history, start and limit are the only members sent.
TEST(RentalScan, SendsTheOwnerRentalsRequestWithoutAListingFilter) {
  auto client = FakeRentalClient::make({rentals(150), rentals(2, 5000)});
  fetch_owner_rentals(*client, false);
  fetch_owner_rentals(*client, true);
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].endpoint, "/rental");
  EXPECT_EQ(core::json::write_compact(Value(requests[1].body)),
            R"({"type":"owner","history":false,"start":100,"limit":100})");
  EXPECT_EQ(core::json::write_compact(Value(requests[2].body)),
            R"({"type":"owner","history":true,"start":0,"limit":100})");
}

// A history scan reads one page only. With 150 rows it keeps 100 and reports complete = false.
// With exactly 100 it reports complete, so completeness compares rows against the total, not
// against page fullness.
TEST(RentalScan, ReadsTheHistoryOnePageDeep) {
  auto client = FakeRentalClient::make({{}, rentals(150)});
  const auto scan = fetch_owner_rentals(*client, true);
  EXPECT_FALSE(scan.complete);
  EXPECT_EQ(scan.rows.size(), 100u);
  EXPECT_EQ(offsets(*client), std::vector<long long>{0});

  auto whole = FakeRentalClient::make({{}, rentals(100)});
  EXPECT_TRUE(fetch_owner_rentals(*whole, true).complete);
  auto empty = FakeRentalClient::make({{}, {}});
  const auto none = fetch_owner_rentals(*empty, true);
  EXPECT_TRUE(none.complete);
  EXPECT_TRUE(none.rows.empty());
}

TEST(RentalScan, RefusesListingsThatDoNotAddUp) {
  // 401 rows need five pages, but the active scan stops after offsets 0 to 300 (400 rows) and
  // refuses instead of asking for a fifth page.
  auto big = FakeRentalClient::make({rentals(401), {}});
  EXPECT_EQ(scan_code(*big, false), "alert_rental_scan_bounded_incomplete");
  EXPECT_EQ(offsets(*big), (std::vector<long long>{0, 100, 200, 300}));

  for (bool history : {false, true}) {
    // Every page claims a total of 3 yet returns 0 rows, so the scan could never make progress.
    // Both the active and the history scan refuse this as an incomplete page.
    auto empty_page = FakeRentalClient::make({});
    empty_page->set_override([](const Object&) -> std::optional<Value> {
      return Value(Object{{"total", 3}, {"returned", 0}, {"start", 0}, {"limit", 100}, {"rentals", Array{}}});
    });
    EXPECT_EQ(scan_code(*empty_page, history), "alert_rental_page_incomplete") << history;
  }

  // Only the second page is replaced: it is built from a 151-rental listing, so its total
  // disagrees with the first page's 150 and the scan reports that the listing changed between
  // pages.
  auto changed = FakeRentalClient::make({rentals(150), {}});
  changed->set_override([](const Object& body) -> std::optional<Value> {
    if (*body.at("start").as_int64() != 100) return std::nullopt;
    Object page = fakes::rental_page_payload(rentals(151), 100, 100);
    return Value(std::move(page));
  });
  EXPECT_EQ(scan_code(*changed, false), "alert_rental_pages_changed");

  auto repeated = FakeRentalClient::make({rentals(150), {}});
  repeated->set_override([](const Object& body) -> std::optional<Value> {
    if (*body.at("start").as_int64() != 100) return std::nullopt;
    std::vector<Value> again = rentals(150);
    again[120] = fakes::rental("1000", "7");  // the first page's first rental again
    return Value(fakes::rental_page_payload(again, 100, 100));
  });
  EXPECT_EQ(scan_code(*repeated, false), "alert_rental_pages_duplicate");
}

// The third argument is a hook run before each read. Errors thrown by the hook, and errors from
// the client, reach the caller unchanged rather than being turned into alert codes.
TEST(RentalScan, BeforeReadAndClientErrorsPassUnchanged) {
  auto client = FakeRentalClient::make({rentals(250), {}});
  const auto refuse = [] { throw AlertError("alert_service_stopping"); };
  EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { fetch_owner_rentals(*client, false, refuse); }),
            "alert_service_stopping");
  EXPECT_TRUE(client->requests().empty());

  // The hook passes on its first call and throws on its second, so exactly one request is made
  // before the scan stops.
  int reads = 0;
  const auto stop_after_one = [&] {
    if (++reads > 1) throw AlertError("alert_service_stopping");
  };
  EXPECT_EQ(support::bare_refusal_code<AlertError>([&] { fetch_owner_rentals(*client, false, stop_after_one); }),
            "alert_service_stopping");
  EXPECT_EQ(client->requests().size(), 1u);

  auto failing = FakeRentalClient::make({});
  failing->set_override(
      [](const Object&) -> std::optional<Value> { throw api::ApiError("budget_exhausted", "budget", std::nullopt); });
  // Client errors are api::ApiError rather than AlertError, so they are read with
  // support::refusal_code, and their code comes through untouched.
  EXPECT_EQ(support::refusal_code<api::ApiError>([&] { fetch_owner_rentals(*failing, false); }), "budget_exhausted");
}

// ---- one page ------------------------------------------------------------------

Object page(Value total, Value returned, Value start, Value limit, Array entries) {
  // Takes every member as a Value so the cases below can put any JSON type into the numeric
  // members.
  return Object{{"total", std::move(total)},
                {"returned", std::move(returned)},
                {"start", std::move(start)},
                {"limit", std::move(limit)},
                {"rentals", Value(std::move(entries))}};
}

Array entries(int count) {
  Array out;
  for (int i = 0; i < count; ++i) out.push_back(fakes::rental(std::to_string(1 + i), "7"));
  return out;
}

// Defaults to what a first request asks (start 0, limit 100). A page echoing a different start or
// limit is refused, and an accepted page yields the empty code, as the cases expect.
std::string page_code(const Value& payload, long long start = 0, long long limit = 100) {
  return support::bare_refusal_code<AlertError>([&] { rental_page(payload, start, limit); });
}

// The numeric members accept integers, digit text with spaces and a sign, fractions cut toward
// zero, and booleans. For example, 2.9, 2.2, 0.5 and 100.0 read as 2, 2, 0 and 100, which match
// the request. Out-of-range magnitudes are "incomplete", while text that is not a plain integer,
// null, arrays and infinity are "invalid". The total must be at least start + returned: start 100
// with 2 returned needs a total of 102 or more, so 101 is refused.
TEST(RentalPage, ChecksItsBoundsAndNumbers) {
  // These values lie far outside any 64-bit range and are given as a decimal with an exponent or
  // as 5000-digit integer text. The tiny one still cuts toward zero to a valid start of 0.
  const Value huge_decimal(core::Decimal::from_parts(false, "1", 999999999));
  const Value tiny_decimal(core::Decimal::from_parts(false, "5", -999999999));
  const Value long_integer = Value::integer_text(std::string(5000, '9'));
  const Value long_negative = Value::integer_text("-" + std::string(5000, '9'));
  struct Case {
    const char* name;
    Value payload;
    long long start;
    const char* code;  // "" accepted
  };
  const std::vector<Case> cases = {
      {"plain", Value(page(2, 2, 0, 100, entries(2))), 0, ""},
      {"total as digit text", Value(page(" +2 ", "2", "0", "100", entries(2))), 0, ""},
      {"fraction cut toward zero", Value(page(2.9, 2.2, 0.5, 100.0, entries(2))), 0, ""},
      {"booleans count", Value(page(true, true, false, 100, entries(1))), 0, ""},
      {"ten million", Value(page(10000000, 2, 0, 100, entries(2))), 0, ""},
      {"tiny decimal start", Value(page(2, 2, tiny_decimal, 100, entries(2))), 0, ""},
      {"over ten million", Value(page(10000001, 2, 0, 100, entries(2))), 0, "alert_rental_page_incomplete"},
      {"returned above entries", Value(page(100, 100, 0, 100, entries(99))), 0, "alert_rental_page_incomplete"},
      {"other start", Value(page(200, 2, 0, 100, entries(2))), 100, "alert_rental_page_incomplete"},
      {"other limit", Value(page(2, 2, 0, 50, entries(2))), 0, "alert_rental_page_incomplete"},
      {"total below start + returned", Value(page(101, 2, 100, 100, entries(2))), 100, "alert_rental_page_incomplete"},
      {"returned negative", Value(page(2, -1, 0, 100, Array{})), 0, "alert_rental_page_incomplete"},
      {"total of 5000 digits", Value(page(long_integer, 2, 0, 100, entries(2))), 0, "alert_rental_page_incomplete"},
      {"total 1e999999999", Value(page(huge_decimal, 2, 0, 100, entries(2))), 0, "alert_rental_page_incomplete"},
      {"start of -5000 digits", Value(page(2, 2, long_negative, 100, entries(2))), 0, "alert_rental_page_incomplete"},
      {"total 1e999999999 as text", Value(page("1e999999999", 2, 0, 100, entries(2))), 0, "alert_rental_page_invalid"},
      {"total letters", Value(page("ten", 2, 0, 100, entries(2))), 0, "alert_rental_page_invalid"},
      {"total null", Value(page(Value(), 2, 0, 100, entries(2))), 0, "alert_rental_page_invalid"},
      {"total array", Value(page(Value(Array{}), 2, 0, 100, entries(2))), 0, "alert_rental_page_invalid"},
      {"total infinite", Value(page(1e308 * 10, 2, 0, 100, entries(2))), 0, "alert_rental_page_invalid"},
      {"rentals not a list",
       Value(Object{{"total", 0}, {"returned", 0}, {"start", 0}, {"limit", 100}, {"rentals", Value(Object{})}}), 0,
       "alert_rental_page_invalid"},
      {"limit missing", Value(Object{{"total", 0}, {"returned", 0}, {"start", 0}, {"rentals", Value(Array{})}}), 0,
       "alert_rental_page_invalid"},
      {"not an object", Value(Array{}), 0, "alert_rental_page_invalid"},
  };
  // An empty expected code means the page must be accepted.
  for (const Case& c : cases) EXPECT_EQ(page_code(c.payload, c.start), c.code) << c.name;
  // Ten million is the largest total accepted, and it is returned as that number.
  EXPECT_EQ(rental_page(Value(page(10000000, 2, 0, 100, entries(2))), 0, 100).total, 10000000);
}

// An id is accepted as a number or as digit text, and is stored as text. Twenty nines is beyond
// 64-bit range but is kept exactly as text; the rig's id follows the same rule.
TEST(RentalPage, ReadsIdsByTheIdTextRule) {
  const auto with_entry = [](Value entry) { return Value(page(1, 1, 0, 100, Array{std::move(entry)})); };
  const auto entry = [](Value id, Value rig) {
    return Value(Object{{"id", std::move(id)}, {"rig", Value(Object{{"id", std::move(rig)}})}});
  };
  const auto rows = rental_page(with_entry(entry(Value(42), Value(7))), 0, 100).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "42");
  EXPECT_EQ(rows[0].rig_id, "7");
  EXPECT_EQ(rental_page(with_entry(entry(Value(std::string(20, '9')), Value("7"))), 0, 100).rows[0].id,
            std::string(20, '9'));

  // All of these, including structural faults such as a missing rig or an entry that is not an
  // object, are refused with the same identity code.
  const std::vector<std::pair<const char*, Value>> refused = {
      {"zero", entry(Value(0), Value("7"))},
      {"leading zero", entry(Value("012"), Value("7"))},
      {"empty", entry(Value(""), Value("7"))},
      {"21 digits", entry(Value(std::string(21, '1')), Value("7"))},
      {"5000 digits", entry(Value::integer_text(std::string(5000, '1')), Value("7"))},
      {"negative", entry(Value(-5), Value("7"))},
      {"true", entry(Value(true), Value("7"))},
      {"fraction", entry(Value(5.5), Value("7"))},
      {"rig id zero", entry(Value("5"), Value(0))},
      {"rig missing", Value(Object{{"id", Value("5")}})},
      {"rig without id", Value(Object{{"id", Value("5")}, {"rig", Value(Object{})}})},
      {"rig not an object", Value(Object{{"id", Value("5")}, {"rig", Value("7")}})},
      {"entry not an object", Value("5")},
  };
  for (const auto& [name, e] : refused) EXPECT_EQ(page_code(with_entry(e)), "alert_rental_identity_invalid") << name;

  // Id "5" and id 5 count as the same identity, so the page is refused even though the two entries
  // sit on different rigs.
  Array twice{entry(Value("5"), Value("7")), entry(Value(5), Value("8"))};
  EXPECT_EQ(page_code(Value(page(2, 2, 0, 100, twice))), "alert_rental_identity_invalid");
}

// "ended" is copied as sent without coercion: true, false, null, a string, and null when the
// member is absent.
TEST(RentalPage, CarriesEndedAsSent) {
  Array list{fakes::rental("1", "7", Value(true)), fakes::rental("2", "7", Value(false)),
             fakes::rental("3", "7", Value()), fakes::rental("4", "7"), fakes::rental("5", "7", Value("yes"))};
  const auto rows = rental_page(Value(page(5, 5, 0, 100, list)), 0, 100).rows;
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].ended, Value(true));
  EXPECT_EQ(rows[1].ended, Value(false));
  EXPECT_TRUE(rows[2].ended.is_null());
  EXPECT_TRUE(rows[3].ended.is_null());
  EXPECT_EQ(rows[4].ended, Value("yes"));
}

}  // namespace

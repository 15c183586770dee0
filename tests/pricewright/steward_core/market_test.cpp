// Market, rentals and history: read-only views against scripted pages.
#include "pricewright/steward_core/test_shared.hpp"

namespace service_test {
namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// Each test starts with credentials saved and a refresh that listed rig 12 as sha256 and rig 13
// with an algorithm the service does not know.
class MarketTest : public ServiceTest {
 protected:
  void SetUp() override {
    make();
    service->save_credentials(kKey, kSecret);
    std::string held = listing("13");
    // Six characters is the length of "sha256", so only the type text is swapped and rig 13 stays
    // listed but held.
    held.replace(held.find("sha256"), 6, "unknownalgo");
    refresh_with("[" + listing("12") + "," + held + "]");
    // Clearing the log lets each test's call_list show only its own requests.
    script->calls.clear();
  }
  // Scripts the next GET /rig answer and returns the market answer for rig 12 as compact JSON.
  std::string market_of(const std::string& page, const std::string& currency = "BTC") {
    script->set("GET /rig", page);
    return core::json::write_compact(Value(service->market("12", currency)));
  }
};

TEST_F(MarketTest, ARigTheRefreshDidNotListOrPriceIsRefusedBeforeAnyRequest) {
  struct Case {
    std::string rig, currency;
  };
  // 13 is held (its algorithm is unknown); btc is not BTC; 99 was never listed.
  for (const Case& c : std::vector<Case>{{"13", "BTC"}, {"12", "btc"}, {"12", "ETH"}, {"99", "BTC"}}) {
    // Every case is refused with the same code, whatever the reason.
    EXPECT_EQ(code_of([&] { service->market(c.rig, c.currency); }), "rig_market_unavailable") << c.rig << c.currency;
  }
  // An empty log proves the refusals came before any request was sent.
  EXPECT_TRUE(script->call_list().empty());
  service->save_credentials(kKey, kSecret);  // empties the rig list
  EXPECT_EQ(code_of([&] { service->market("12", "BTC"); }), "rig_market_unavailable");
}

// Trace: row 5 keeps its fields, its 200-character name is cut to 128, its id becomes text,
// rental_id 123 means rented, and 0.00000012 is written 1.2E-7. Row 6 is dropped because " sha256"
// with a leading space does not match. Rows 7 and 8 stay with an empty price, one having only LTC
// and the other a bare string where the BTC object should be.
TEST_F(MarketTest, TheAnswerKeepsMatchingRowsInOrderWithTheirFields) {
  const std::string long_name(200, 'n');
  const std::string page = R"({"records":[)"
                           R"({"id":5,"name":")" +
                           long_name +
                           R"(","region":"eu","type":"SHA256","rental_id":123,)"
                           R"("price":{"BTC":{"price":0.00000012}}},)"
                           R"({"id":"6","type":" sha256","price":{"BTC":{"price":"1"}}},)"
                           R"({"id":"7","type":"sha256","rental_id":0,"price":{"LTC":{"price":"1"}}},)"
                           R"({"id":"8","type":"sha256","price":{"BTC":"0.1"}}],"total":4})";
  EXPECT_EQ(market_of(page), R"({"rig_id":"12","algorithm":"sha256","currency":"BTC","listings":[)"
                             R"({"id":"5","name":")" +
                                 std::string(128, 'n') +
                                 R"(","region":"eu","rented":true,"price":"1.2E-7"},)"
                                 R"({"id":"7","name":"","region":"","rented":false,"price":""},)"
                                 R"({"id":"8","name":"","region":"","rented":false,"price":""}]})");
  // One page of 100 is asked, cheapest first, with offline and rented rigs included.
  EXPECT_EQ(
      script->call_list().back(),
      R"(GET /rig {"type":"sha256","currency":"BTC","count":100,"offset":0,"offline":true,"rented":true,"orderby":"price","orderdir":"asc"})");
}

TEST_F(MarketTest, OnlyTheFirstHundredRowsCountAndAWrongTotalIsRefused) {
  // Builds count comma-separated rows with ids 0 to count-1, all of the given type.
  auto rows = [](int count, const std::string& type) {
    std::string out;
    for (int i = 0; i < count; ++i)
      out += std::string(out.empty() ? "" : ",") + R"({"id":)" + std::to_string(i) + R"(,"type":")" + type + R"("})";
    return out;
  };
  // A bare array carries no total, so 150 rows are not refused; only the first 100 are read.
  const Value many = market_json(market_of("[" + rows(150, "sha256") + "]"));
  EXPECT_EQ(many["listings"].as_array().size(), 100u);
  // The five sha256 rows sit past the first hundred, so none of them count.
  const Value none = market_json(market_of("[" + rows(100, "scrypt") + "," + rows(5, "sha256") + "]"));
  EXPECT_TRUE(none["listings"].as_array().empty());
  // The strict total check: one page of 100 asked, a total over it refused.
  EXPECT_EQ(code_of([&] { market_of(R"({"records":[)" + rows(100, "sha256") + R"(],"total":250})"); }),
            "provider_list_incomplete");
}

// Trace: the rig id comes from rig.id or from rigid, the start from start or started, and the
// 100-character status is cut to 80. Row 3 keeps rig id "0", rows 4 and 5 get empty texts, and
// every id is written as text.
TEST_F(MarketTest, RentalsAreSummarisedRowByRow) {
  script->set("GET /rental", R"({"rentals":[)"
                             R"({"id":1,"rig":{"id":42},"status":"active","start":"2026-01-01 00:00:00"},)"
                             R"({"id":2,"rigid":7,"started":"2026-01-02"},)"
                             R"({"id":3,"rig":{"id":0},"status":")" +
                                 std::string(100, 's') +
                                 R"("},)"
                                 R"({"id":4,"rig":{}},)"
                                 R"({"id":5}],"total":5})");
  EXPECT_EQ(core::json::write_compact(Value(service->rentals(true))),
            R"([{"id":"1","rig_id":"42","status":"active","start":"2026-01-01 00:00:00"},)"
            R"({"id":"2","rig_id":"7","status":"","start":"2026-01-02"},)"
            R"({"id":"3","rig_id":"0","status":")" +
                std::string(80, 's') +
                R"(","start":""},)"
                R"({"id":"4","rig_id":"","status":"","start":""},)"
                R"({"id":"5","rig_id":"","status":"","start":""}])");
  // rentals(true) asks for the owner's rentals with history set to true, in one page of 100.
  EXPECT_EQ(script->call_list().back(), R"(GET /rental {"type":"owner","history":true,"start":0,"limit":100})");
  // A total of 3 against one returned row is refused as incomplete.
  script->set("GET /rental", R"({"rentals":[{"id":1}],"total":3})");
  EXPECT_EQ(code_of([&] { service->rentals(false); }), "provider_list_incomplete");
}

TEST_F(MarketTest, HistoryIsTheNewestHundredWithoutCredentialsOrLock) {
  // The credential save and refresh in SetUp leave no history events.
  EXPECT_TRUE(service->history().empty());
  for (int i = 0; i < 150; ++i) {
    // Each reservation has its own execution id, so all 150 are separate intents.
    customer_state::IntentReservation r{"e" + std::to_string(i), "12", "BTC", "d", "1", "1", "c", 1};
    service->state().reserve_intent(r);
    service->state().finish_intent(r.execution_id, "verified", "step_" + std::to_string(i));
  }
  const core::json::Array events = service->history();
  ASSERT_EQ(events.size(), 100u);
  // Newest first: the front is the last intent finished and the back the 50th, so the oldest 50
  // are left out.
  EXPECT_EQ(events.front()["detail_code"], Value("step_149"));
  EXPECT_EQ(events.back()["detail_code"], Value("step_50"));
}

}  // namespace
}  // namespace service_test

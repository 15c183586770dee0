/*
 * Sets up the pricing tests: the real service, through its real gateway, talks HTTPS to a fake
 * marketplace whose handlers build replies from fixture fields (price, name, rentals,
 * readback_reply). Advice comes from an in-process fake advisor and the quote is a fixed
 * two-source value. The handlers and set() read and write those fields under `mutex`. build()
 * creates a service on a fresh profile, saves credentials, refreshes and saves the BTC policy,
 * then clears the call log and the signal log. A write to /rig/batch marks the fixture as written,
 * records the intents open at that moment and, unless disabled, moves the listed price to the
 * written value.
 */
#pragma once
// Shared by the pricing tests: the real service through the real gateway
// against the fake marketplace over HTTPS, the fake advisor (in process) and
// an injected two-source quote. One listing, rig 12, priced at 0.0001 BTC per
// TH per day; the write moves its listed price to what was written.
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_advisor.hpp"
#include "fakes/fake_marketplace.hpp"
#include "pricewright/steward_core/service_fixture.hpp"

namespace service_test {

inline const char* const kPricingCatalog =
    R"([{"name":"SHA256","display":"SHA-256","suggested_price":{"unit":"BTC/TH/day"}}])";

// The owner's example: 3250 W at 0.08 USD/kWh, 1 USD fixed and 2 USD net a day.
inline Object btc_setting(bool automatic = false) {
  // min_native_price 0.00005 is what a preview shows as protected_floor, and premium_percent 10 is
  // echoed in its answer.
  return Object{{"power_watts", "3250"},
                {"electricity_usd_kwh", "0.08"},
                {"fixed_cost_usd_day", "1"},
                {"minimum_net_usd_day", "2"},
                {"fee_percent", "3"},
                {"premium_percent", "10"},
                {"min_native_price", "0.00005"},
                {"max_native_price", "0.001"},
                {"currency", "BTC"},
                {"auto_enabled", automatic}};
}

class PricingTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The nonce ledger keeps the last clock reading per key; each test's
    // manual clock starts over, so each test gets its own ledger.
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
    market.add_account(kKey, kSecret);
    market.set_handler("GET", "/info/algos",
                       [](const fakes::MarketCall&) { return fakes::FakeMarketplace::envelope_text(kPricingCatalog); });
    market.set_handler("GET", "/rig/mine", [this](const fakes::MarketCall&) {
      return fakes::FakeMarketplace::envelope_text("[" + listing_text() + "]");
    });
    // Serves single-listing reads. Once a write has happened and readback_reply is set, that reply
    // replaces the listing, so a test can make the read-back disagree with the write.
    market.set_handler("GET", "/rig/*", [this](const fakes::MarketCall&) {
      std::lock_guard<std::mutex> g(mutex);
      return written && readback_reply ? *readback_reply
                                       : fakes::FakeMarketplace::envelope_text("[" + listing_text_locked() + "]");
    });
    market.set_handler("GET", "/pricing", [](const fakes::MarketCall&) {
      return fakes::FakeMarketplace::envelope_text(R"({"conversion_rates":{"LTC":"0.002","BTC":"1"}})");
    });
    market.set_handler("GET", "/rental", [this](const fakes::MarketCall&) {
      std::lock_guard<std::mutex> g(mutex);
      return fakes::FakeMarketplace::envelope_text(rentals);
    });
    market.set_handler("POST", "/rig/batch", [this](const fakes::MarketCall& call) {
      std::lock_guard<std::mutex> g(mutex);
      const Value body = market_json(call.request.body);
      // Only the first rig's BTC entry in the batch body is looked at.
      const Value& btc = body["rigs"].as_array().at(0)["price"]["BTC"];
      written = true;
      // Captured while the write request is being handled, so a test can see which intents were
      // open when the marketplace received it.
      pending_during_write = intents_of(service);
      // text_form keeps the written number's text, so writing 0.000102 makes the next listing read
      // show "0.000102".
      if (move_price_on_write) price = core::json::text_form(btc["price"]);
      return fakes::FakeMarketplace::envelope_text(R"([{"id":12,"success":true}])");
    });
    // The default quote is 50000 from two sources with no error. Preview tests override it per
    // case.
    quote_answer = quotes::ConsolidatedQuote{50000.0, "two-source", {}, std::nullopt};
    advisor.set_answer(fakes::FakeAdvisor::Answer{"price", Value("0.000102"), "cohort_median", "0.75"});
    build();
  }

  // The service on a fresh profile folder.
  void build() {
    // Dropping the old service first lets the new one start on a new folder. The counter gives
    // profile-1, profile-2 and so on for repeated builds.
    service.reset();
    root = dir / ("profile-" + std::to_string(++builds));
    steward_core::ServiceOptions o = options();
    // These four options send marketplace calls through the real gateway to the fake's HTTPS
    // origin, trusting its CA file, and send advisor traffic in process.
    o.client_factory = nullptr;
    o.gateway_origin = market.base_url();
    o.gateway_ca_file = market.ca_file();
    o.advisor_sender = advisor.direct_sender();
    o.keyring = advisor.keyring();
    make(std::move(o));
    service->save_credentials(kKey, kSecret);
    service->refresh();
    service->save_policy("12", Value(btc_setting()), 0);
    // Clearing here means routes() and log->lines() start empty in every test body.
    market.clear_calls();
    log->clear();
  }

  std::string listing_text() {
    std::lock_guard<std::mutex> g(mutex);
    return listing_text_locked();
  }
  std::string listing_text_locked() const {
    return R"({"id":"12","name":")" + name +
           R"(","type":"sha256",)"
           R"("price":{"type":"th","BTC":{"enabled":true,"price":")" +
           price +
           R"("},"LTC":{"enabled":true,"price":"0.05"}},)"
           R"("hashrate":{"advertised":{"hash":100,"type":"th"}},"status":{"online":true,"rented":false},)"
           R"("online":true,"region":"EU-West","minhours":3})";
  }
  // Changes any field the handlers read under the lock, for example set(rentals, ...) to add a
  // booking.
  void set(std::string& field, std::string value) {
    std::lock_guard<std::mutex> g(mutex);
    field = std::move(value);
  }

  // "METHOD endpoint" of every marketplace call, in order.
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& call : market.calls()) out.push_back(call.request.method + " " + call.endpoint);
    return out;
  }
  // Returns the bodies of the calls whose "METHOD endpoint" matches exactly, in call order.
  std::vector<std::string> bodies(const std::string& method_endpoint) const {
    std::vector<std::string> out;
    for (const auto& call : market.calls()) {
      if (call.request.method + " " + call.endpoint == method_endpoint) out.push_back(call.request.body);
    }
    return out;
  }
  // Each entry is "status currency", for example "uncertain LTC".
  static std::vector<std::string> intents_of(const std::shared_ptr<CustomerOptimizerService>& of) {
    std::vector<std::string> out;
    for (const auto& intent : of->state().unresolved()) out.push_back(intent.status + " " + intent.currency);
    return out;
  }
  std::vector<std::string> intents() const { return intents_of(service); }

  fakes::FakeMarketplace market;
  // The advisor reads the fixture's manual clock, so its expiries move when a test advances that
  // clock.
  fakes::FakeAdvisor advisor{[c = clock] { return c->wall(); }};
  std::mutex mutex;
  std::string price = "0.0001";
  std::string name = "Rig A";
  std::string rentals = R"({"rentals":[],"total":0})";
  std::optional<fakes::Reply> readback_reply;
  // Set false to model a write the marketplace accepts without changing the listed price.
  bool move_price_on_write = true;
  bool written = false;
  int builds = 0;
  std::vector<std::string> pending_during_write;
};

// The five marketplace reads of a complete preview, in order.
inline const std::vector<std::string> kPreviewRoutes = {"GET /rig/mine", "GET /rig/12", "GET /info/algos",
                                                        "GET /pricing", "GET /rental"};

}  // namespace service_test

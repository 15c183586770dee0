/*
 * Test support for the service. ServiceEnvironment points app data and the dispatch barrier at a
 * per-process sandbox. ServiceTest::options() plugs a scripted or fake collaborator into each
 * service hook and keeps the created fakes in shared fixture fields, and make() builds the real
 * service from those options. The fakes record what they are asked in a shared CallLog or in their
 * own vectors, each under a mutex, so tests can read them while service threads run. PricingTest
 * instead drives the service through the real gateway against the HTTPS fake marketplace, whose
 * write handler moves the listed price under the fixture mutex.
 */
#pragma once
// Shared by the service's tests: a private environment (app data folder,
// dispatch barrier folder), a scripted marketplace client, fake local miners,
// alert hub and uplink that log what the service asks of them, and a
// fixture that builds the real service on a fresh profile folder; for the
// pricing tests, the real service through the real gateway against the fake
// marketplace over HTTPS, the fake advisor (in process) and an injected
// two-source quote. One listing, rig 12, priced at 0.0001 BTC per TH per day;
// the write moves its listed price to what was written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/threads.hpp"
#include "fakes/fake_advisor.hpp"
#include "fakes/fake_marketplace.hpp"
#include "fakes/https_server.hpp"
#include "platform/data_protection.hpp"
#include "pricewright/api.hpp"
#include "pricewright/api/testing.hpp"
#include "pricewright/customer_state.hpp"
#include "pricewright/steward_core.hpp"
#include "support/assets.hpp"
#include "support/clock.hpp"
#include "support/sandbox.hpp"

namespace service_test {

namespace fs = std::filesystem;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using steward_core::CustomerOptimizerService;
using steward_core::StewardCoreError;

// The pair the fakes accept; PricingTest registers it as an account on the fake marketplace, and
// the tests save it as the service's credentials.
inline const std::string kKey = "KEY0123456789abcdef";
inline const std::string kSecret = "SECRET0123456789abcdef";

// Decoded the way the gateway decodes marketplace answers.
inline Value market_json(const std::string& text) {
  core::json::ReadOptions options;
  // Numbers with fractions are read in decimal form, as the gateway reads them, so scripted
  // payloads reach the service in the same shape as real answers.
  options.fractions = core::json::FractionMode::as_decimal;
  return core::json::parse(text, options);
}

// Per test process: app data (nonce ledger, data protection keys) and the
// dispatch barrier's named mutexes live in a private temp folder.
class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A fresh sandbox folder for the whole process; the overwrite flag 1 replaces any LOCALAPPDATA
    // already set.
    const fs::path dir = support::sandbox("service-env");
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
    api::testing::set_dispatch_barrier(dir / "barrier");
  }
};

// A thread-safe log of what fakes were asked, in order.
class CallLog {
 public:
  // Every method takes the mutex, and lines() returns a copy, so a test can read the log while
  // service threads keep adding to it.
  void add(std::string line) {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What a scripted marketplace answers, by "METHOD endpoint".
struct MarketScript {
  std::mutex mutex;
  std::map<std::string, std::function<Value()>> routes;
  // Each request appends its route plus its compact params, or "{}" when there are none, before
  // any answer is looked up, so unscripted calls are recorded too.
  std::vector<std::string> calls;  // "METHOD endpoint body"
  // client_factory pushes the writes flag here each time the service builds a client.
  std::vector<bool> writes;        // the flag of every client built
  // While set, a request to `hold_route` waits until `release` is set.
  std::string hold_route;
  // A held request sets `holding` on arrival and then waits on `release` for up to 60 s; after
  // that it goes on anyway.
  core::threads::Event holding, release;

  // The payload is parsed once, and the route returns that same value on every call; a second set
  // on the same route replaces the first.
  void set(const std::string& route, const std::string& payload) {
    std::lock_guard<std::mutex> g(mutex);
    const Value value = market_json(payload);
    routes[route] = [value] { return value; };
  }
  // The route then throws ApiError with this code on every call until it is set again.
  void fail(const std::string& route, const std::string& code) {
    std::lock_guard<std::mutex> g(mutex);
    routes[route] = [code]() -> Value { throw api::ApiError(code, "refused"); };
  }
  std::vector<std::string> call_list() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }
};

class ScriptedClient : public api::MrrApiClient {
 public:
  ScriptedClient(const secrets::Credentials& credentials, api::NonceSource nonce, std::shared_ptr<MarketScript> script)
      : api::MrrApiClient(credentials, std::move(nonce)), script_(std::move(script)) {}

  // Records the call, finds the answer and reads the hold flag in one locked block. The answer is
  // copied out so that it runs without the lock. A found route always gives status 200 with its
  // payload.
  api::ApiResponse request(const std::string& method, const std::string& endpoint,
                           const std::optional<Object>& params) override {
    const std::string route = method + " " + endpoint;
    std::function<Value()> answer;
    bool hold = false;
    {
      std::lock_guard<std::mutex> g(script_->mutex);
      script_->calls.push_back(route + " " + (params ? core::json::write_compact(Value(*params)) : "{}"));
      const auto found = script_->routes.find(route);
      if (found != script_->routes.end()) answer = found->second;
      hold = script_->hold_route == route;
    }
    // The wait runs outside the lock. If it held the mutex, a test calling set or call_list before
    // setting `release` would block until the 60 s timeout.
    if (hold) {
      script_->holding.set();
      script_->release.wait(std::chrono::seconds(60));
    }
    // A route with no script answers as an unavailable provider, after the call has already been
    // logged.
    if (!answer) throw api::ApiError("provider_unavailable", "no scripted answer for " + route);
    api::ApiResponse response;
    response.endpoint = endpoint;
    response.method = method;
    response.status = 200;
    response.payload = answer();
    return response;
  }

 private:
  std::shared_ptr<MarketScript> script_;
};

// The local-miner component's own error kind, as the fakes throw it.
class FakeMinerError : public core::ValueError {
 public:
  // Derives from core::ValueError, so the is_local_miner_error hook can tell it apart from other
  // errors only by its dynamic type.
  explicit FakeMinerError(const std::string& code) : core::ValueError(code) {}
};

class FakeMiners : public steward_core::LocalMinerPort {
 public:
  FakeMiners(steward_core::LocalMinerHooks hooks, std::shared_ptr<CallLog> log)
      : hooks(std::move(hooks)), log(std::move(log)) {}

  // The provider is stored before the possible throw, so even a failing enable leaves ids_provider
  // set for the test to call.
  void enable_monitor(std::function<steward_core::ListingIds()> provider) override {
    log->add("miners.enable_monitor");
    ids_provider = std::move(provider);
    if (fail_enable) throw FakeMinerError("local_mapping_file_invalid");
  }
  // last_known is written without the mutex, and view_answer is copied out under it.
  Object view(const steward_core::ListingIds& known) override {
    last_known = known;
    std::lock_guard<std::mutex> g(mutex);
    return view_answer;
  }
  Value inspect(const Value& kind, const Value& address, bool consent) override {
    log->add("miners.inspect " + core::json::write_compact(kind) + " " + core::json::write_compact(address) + " " +
             (consent ? "consent" : "no-consent"));
    return Object{{"candidate_token", "tok"}};
  }
  Value discover(const Value& kind, const Value& cidr, bool consent) override {
    log->add("miners.discover " + core::json::write_compact(kind) + " " + core::json::write_compact(cidr) + " " +
             (consent ? "consent" : "no-consent"));
    return Object{{"scanned", 16}};
  }
  Value pair(const Value& token, const Value& rig_id, const steward_core::ListingIds& known, bool confirm) override {
    log->add("miners.pair " + core::json::write_compact(token) + " " + core::json::write_compact(rig_id) + " " +
             ids_text(known) + " " + (confirm ? "confirm" : "no-confirm"));
    // pair_step runs before the mutex is taken, so a step may itself change view_answer, or block
    // to hold a pairing in flight.
    if (pair_step) pair_step();
    std::lock_guard<std::mutex> g(mutex);
    return view_answer;
  }
  Value refresh(const Value& identity, const steward_core::ListingIds& known) override {
    log->add("miners.refresh " + core::json::write_compact(identity) + " " + ids_text(known));
    std::lock_guard<std::mutex> g(mutex);
    return view_answer;
  }
  Value unpair(const Value& identity, const steward_core::ListingIds& known, bool confirm) override {
    log->add("miners.unpair " + core::json::write_compact(identity) + " " + ids_text(known) + " " +
             (confirm ? "confirm" : "no-confirm"));
    std::lock_guard<std::mutex> g(mutex);
    return view_answer;
  }
  void begin_shutdown() override { log->add("miners.begin_shutdown"); }
  // Records the timeout, may block on block_shutdown for up to 60 s, then runs on_shutdown and
  // returns shutdown_answer, which defaults to true.
  bool shutdown(double timeout) override {
    log->add("miners.shutdown");
    {
      std::lock_guard<std::mutex> g(mutex);
      shutdown_timeouts.push_back(timeout);
    }
    if (block_shutdown) block_shutdown->wait(std::chrono::seconds(60));
    if (on_shutdown) on_shutdown();
    return shutdown_answer;
  }

  std::vector<double> timeouts() {
    std::lock_guard<std::mutex> g(mutex);
    return shutdown_timeouts;
  }
  // Joins ids in iteration order, e.g. "7" then "12" gives "[7,12]", and an empty set gives "[]".
  // The comma is added once out holds more than the opening bracket.
  static std::string ids_text(const steward_core::ListingIds& ids) {
    std::string out = "[";
    for (const auto& id : ids) out += (out.size() > 1 ? "," : "") + id;
    return out + "]";
  }

  steward_core::LocalMinerHooks hooks;
  std::shared_ptr<CallLog> log;
  std::function<steward_core::ListingIds()> ids_provider;
  std::mutex mutex;
  // The default answer: no devices, empty aggregates and a read-only view.
  Object view_answer{{"devices", Array{}}, {"aggregates", Object{}}, {"read_only", true}};
  steward_core::ListingIds last_known;
  bool fail_enable = false;
  bool shutdown_answer = true;
  std::shared_ptr<core::threads::Event> block_shutdown;
  std::vector<double> shutdown_timeouts;
  std::function<void()> pair_step;
  std::function<void()> on_shutdown;
};

class FakeHub : public steward_core::AlertHubPort {
 public:
  FakeHub(steward_core::AlertHubHooks hooks, std::shared_ptr<CallLog> log)
      : hooks(std::move(hooks)), log(std::move(log)) {}
  void signal_floor(const std::string& rig_id, const std::string& reason) override {
    // on_signal runs first, and the log line is written before the `fail` throw, so a failed
    // signal still appears in the log.
    if (on_signal) on_signal();
    log->add("hub.signal_floor " + rig_id + " " + reason);
    if (fail) throw std::runtime_error("hub down");
  }
  Value view() override {
    if (fail) throw std::runtime_error("hub down");
    return Object{{"events", Array{}}, {"ready", true}};
  }
  Value action(const std::string& action, const Object& data) override {
    log->add("hub.action " + action + " " + core::json::write_compact(Value(data)));
    return Object{{"acted", action}};
  }
  void begin_shutdown() override { log->add("hub.begin_shutdown"); }
  // Always reports a clean shutdown; the timeouts are kept without a lock.
  bool shutdown(double timeout) override {
    log->add("hub.shutdown");
    shutdown_timeouts.push_back(timeout);
    return true;
  }
  steward_core::AlertHubHooks hooks;
  std::shared_ptr<CallLog> log;
  bool fail = false;
  std::vector<double> shutdown_timeouts;
  std::function<void()> on_signal;
};

class FakeUplink : public steward_core::TelemetryUplinkPort {
 public:
  explicit FakeUplink(steward_core::UplinkHooks hooks) : hooks(std::move(hooks)) {}
  // Stores the sample, then sets `sent`, then reports `accept`. With the default false, every
  // upload reaches the fake but counts as not accepted.
  bool send_telemetry(const Object& sample) override {
    {
      std::lock_guard<std::mutex> g(mutex);
      samples.push_back(sample);
    }
    sent.set();
    return accept;
  }
  std::vector<Object> taken() {
    std::lock_guard<std::mutex> g(mutex);
    return samples;
  }
  steward_core::UplinkHooks hooks;
  std::mutex mutex;
  std::vector<Object> samples;
  core::threads::Event sent;
  // Atomic because tests flip it while the telemetry thread may be sending.
  std::atomic<bool> accept{false};
};

class ServiceTest : public ::testing::Test {
 protected:
  // Options on fresh folders: a scripted marketplace, a manual clock, a
  // private data protection key, fake collaborators.
  steward_core::ServiceOptions options() {
    // Each call builds fresh options. The lambdas that capture `this` read fixture fields at call
    // time, so a test can change quote_answer, miners_fail_enable or hub_fails before make().
    steward_core::ServiceOptions o;
    auto script_ptr = script;
    // The shared script is captured rather than `this`. Every client built later shares one
    // MarketScript and sees routes set after it was built.
    o.client_factory = [script_ptr](const secrets::Credentials& c, api::NonceSource nonce, bool writes) {
      {
        std::lock_guard<std::mutex> g(script_ptr->mutex);
        script_ptr->writes.push_back(writes);
      }
      return std::make_unique<ScriptedClient>(c, std::move(nonce), script_ptr);
    };
    o.btc_quote = [this] { return quote_answer; };
    o.clock = clock;
    o.data_protection = protection;
    o.profile_lock.folder = dir / "locks";
    // Logs the path and always throws server_unavailable, so the advisor cannot be reached unless
    // a fixture replaces this sender.
    o.advisor_sender = [this](std::string_view path, const Object&) -> Object {
      log->add("advisor " + std::string(path));
      throw trust_link::TrustLinkError("server_unavailable");
    };
    auto log_ptr = log;
    // Logs creation and runs miners_create_error, which may throw before any fake exists. It then
    // stores the new fake in `miners` with miners_fail_enable applied.
    o.collaborators.local_miners = [this, log_ptr](const steward_core::LocalMinerHooks& hooks) {
      log_ptr->add("miners.create");
      if (miners_create_error) miners_create_error();
      miners = std::make_shared<FakeMiners>(hooks, log_ptr);
      miners->fail_enable = miners_fail_enable;
      return miners;
    };
    o.collaborators.is_local_miner_error = [](const std::exception& e) {
      return dynamic_cast<const FakeMinerError*>(&e) != nullptr;
    };
    o.collaborators.raise_local_miner_error = [](const std::string& code) { throw FakeMinerError(code); };
    // With hub_fails set, creation throws after hub.create is logged, and `hub` stays as it was.
    o.collaborators.alert_hub = [this, log_ptr](const steward_core::AlertHubHooks& hooks) {
      log_ptr->add("hub.create");
      if (hub_fails) throw std::runtime_error("alerts.sqlite3 is damaged");
      hub = std::make_shared<FakeHub>(hooks, log_ptr);
      return hub;
    };
    o.collaborators.uplink = [this, log_ptr](const steward_core::UplinkHooks& hooks) {
      // Logs whether the identity file already exists in the profile root when the uplink is
      // created.
      log_ptr->add(std::string("uplink.create identity_file=") +
                   (fs::exists(hooks.state->root() / "vantrel-identity.dpapi") ? "yes" : "no"));
      uplink = std::make_shared<FakeUplink>(hooks);
      return uplink;
    };
    return o;
  }

  std::shared_ptr<CustomerOptimizerService> make(std::optional<steward_core::ServiceOptions> o = std::nullopt) {
    // Uses the given options or fresh ones, and keeps the result in `service` for the fixture
    // helpers.
    service = CustomerOptimizerService::create(root, o ? std::move(*o) : options());
    return service;
  }

  // Saves credentials and refreshes with the scripted catalogue and listings.
  void refresh_with(const std::string& listings) {
    // Replaces the listings route for every later request, then runs one refresh; the info/algos
    // route stays as scripted.
    script->set("GET /rig/mine", listings);
    service->refresh();
  }

  static std::string listing(const std::string& id, const std::string& extra = "") {
    // A listing with BTC 0.0001 and LTC 0.05 per TH. `extra` is pasted before the closing brace,
    // so it must start with a comma, e.g. R"(,"minhours":3)".
    return R"({"id":")" + id + R"(","name":"Rig )" + id +
           R"(","type":"sha256","price":{"type":"th","BTC":{"enabled":true,"price":"0.0001"},"LTC":{"enabled":true,"price":"0.05"}},)"
           R"("hashrate":{"advertised":{"hash":100,"type":"th"}},"status":{"online":true,"rented":false},"online":true,"region":"eu")" +
           extra + "}";
  }

  // The code of a refusal; the profile store's own errors are refusals too.
  static std::string code_of(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const core::Refusal& e) {
      return e.code();
    } catch (const std::runtime_error& e) {
      return std::string("runtime: ") + e.what();
    }
    return "<none>";
  }

  // Each fixture instance gets its own sandbox, so every test starts on a fresh profile, lock
  // folder and protection key.
  fs::path dir = support::sandbox("service");
  fs::path root = dir / "profile";
  // A manual clock; it only moves when a test calls advance().
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>(1'700'000'000.0);
  std::shared_ptr<const platform::DataProtection> protection =
      std::make_shared<platform::UserDataProtection>(dir / "protect");
  std::shared_ptr<MarketScript> script = [] {
    // The default script: info/algos from an asset file and an empty listings array.
    auto s = std::make_shared<MarketScript>();
    s->set("GET /info/algos", support::asset_data("marketplace/info_algos_two.json"));
    s->set("GET /rig/mine", "[]");
    return s;
  }();
  // The quote btc_quote returns until a test replaces it; PricingTest sets 50000.0.
  quotes::ConsolidatedQuote quote_answer{100.5, "two-source", {}, std::nullopt};
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeMiners> miners;
  std::shared_ptr<FakeHub> hub;
  std::shared_ptr<FakeUplink> uplink;
  std::function<void()> miners_create_error;
  bool miners_fail_enable = false;
  bool hub_fails = false;
  std::shared_ptr<CustomerOptimizerService> service;
};

// Runs fn on its own thread; joined (and rethrown into a text) by result().
class Background {
 public:
  // The thread starts in the constructor and writes outcome_ from inside the lambda. result()
  // joins first, so reading outcome_ after it sees the thread's write.
  explicit Background(std::function<void()> fn)
      : thread_([this, fn = std::move(fn)] {
          try {
            fn();
            outcome_ = "<none>";
          } catch (const core::Refusal& e) {  // the profile store's errors too
            outcome_ = e.code();
          } catch (const std::exception& e) {
            outcome_ = std::string("other: ") + e.what();
          }
        }) {}
  // Joins here if result() was never called, so the thread never outlives the object.
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  std::string result() {
    thread_.join();
    return outcome_;
  }

 private:
  // Declared before thread_ so the string is constructed before the thread can assign it.
  std::string outcome_;
  std::thread thread_;
};

// The owner's example: 3250 W at 0.08 USD/kWh, 1 USD fixed and 2 USD net a day.
inline Object btc_setting(bool automatic = false) {
  // Every figure is a decimal string; only auto_enabled is a boolean.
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
    market.set_body("GET", "/info/algos", support::asset("marketplace/info_algos.json"));
    // Serves the current listing text on each call, so later price or name changes show up in the
    // next refresh.
    market.set_handler("GET", "/rig/mine", [this](const fakes::MarketCall&) {
      return fakes::FakeMarketplace::envelope_text("[" + listing_text() + "]");
    });
    // After a write, readback_reply, if set, replaces the read-back. The handler already holds the
    // mutex, so it calls the _locked variant.
    market.set_handler("GET", "/rig/*", [this](const fakes::MarketCall&) {
      std::lock_guard<std::mutex> g(mutex);
      return written && readback_reply ? *readback_reply
                                       : fakes::FakeMarketplace::envelope_text("[" + listing_text_locked() + "]");
    });
    market.set_body("GET", "/pricing", support::asset("marketplace/pricing.json"));
    market.set_handler("GET", "/rental", [this](const fakes::MarketCall&) {
      std::lock_guard<std::mutex> g(mutex);
      return fakes::FakeMarketplace::envelope_text(rentals);
    });
    // Reads the BTC price of the first rig in the request body and marks the write as done. It
    // snapshots the service's unresolved intents while the write is in flight. It moves the listed
    // price to the written one unless move_price_on_write is off, then reports success for rig 12.
    market.set_handler("POST", "/rig/batch", [this](const fakes::MarketCall& call) {
      std::lock_guard<std::mutex> g(mutex);
      const Value body = market_json(call.request.body);
      const Value& btc = body["rigs"].as_array().at(0)["price"]["BTC"];
      written = true;
      pending_during_write = intents_of(service);
      if (move_price_on_write) price = core::json::text_form(btc["price"]);
      return fakes::FakeMarketplace::envelope_text(R"([{"id":12,"success":true}])");
    });
    quote_answer = quotes::ConsolidatedQuote{50000.0, "two-source", {}, std::nullopt};
    // The advisor answers with a fixed price suggestion for every request.
    advisor.set_answer(fakes::FakeAdvisor::Answer{"price", Value("0.000102"), "cohort_median", "0.75"});
    build();
  }

  // The service on a fresh profile folder.
  void build() {
    // The previous service is released before the next one is made, and each build uses a new
    // folder named profile-N.
    service.reset();
    root = dir / ("profile-" + std::to_string(++builds));
    steward_core::ServiceOptions o = options();
    // With no client factory, the service uses its real gateway against the fake marketplace's
    // origin and CA file.
    o.client_factory = nullptr;
    o.gateway_origin = market.base_url();
    o.gateway_ca_file = market.ca_file();
    o.advisor_sender = advisor.direct_sender();
    o.keyring = advisor.keyring();
    make(std::move(o));
    // Credentials, one refresh and a BTC policy for rig 12 are in place before each test. The
    // marketplace calls and the log are cleared, so a test sees only its own activity.
    service->save_credentials(kKey, kSecret);
    service->refresh();
    service->save_policy("12", Value(btc_setting()), 0);
    market.clear_calls();
    log->clear();
  }

  std::string listing_text() {
    std::lock_guard<std::mutex> g(mutex);
    return listing_text_locked();
  }
  // The caller must hold `mutex`.
  std::string listing_text_locked() const {
    return R"({"id":"12","name":")" + name +
           R"(","type":"sha256",)"
           R"("price":{"type":"th","BTC":{"enabled":true,"price":")" +
           price +
           R"("},"LTC":{"enabled":true,"price":"0.05"}},)"
           R"("hashrate":{"advertised":{"hash":100,"type":"th"}},"status":{"online":true,"rented":false},)"
           R"("online":true,"region":"EU-West","minhours":3})";
  }
  // Assigns under the mutex, so handlers on server threads never read a half-written field.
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
  std::vector<std::string> bodies(const std::string& method_endpoint) const {
    std::vector<std::string> out;
    for (const auto& call : market.calls()) {
      if (call.request.method + " " + call.endpoint == method_endpoint) out.push_back(call.request.body);
    }
    return out;
  }
  static std::vector<std::string> intents_of(const std::shared_ptr<CustomerOptimizerService>& of) {
    std::vector<std::string> out;
    // One "status currency" entry per unresolved intent, e.g. "uncertain BTC" if that were the
    // stored status.
    for (const auto& intent : of->state().unresolved()) out.push_back(intent.status + " " + intent.currency);
    return out;
  }
  std::vector<std::string> intents() const { return intents_of(service); }

  fakes::FakeMarketplace market;
  // The fake advisor reads the fixture's manual clock, so advancing it moves both sides together.
  fakes::FakeAdvisor advisor{[c = clock] { return c->wall(); }};
  std::mutex mutex;
  std::string price = "0.0001";
  std::string name = "Rig A";
  std::string rentals = R"({"rentals":[],"total":0})";
  std::optional<fakes::Reply> readback_reply;
  bool move_price_on_write = true;
  bool written = false;
  int builds = 0;
  std::vector<std::string> pending_during_write;
};

// An ordered route list in the same "METHOD endpoint" form that routes() returns.
inline const std::vector<std::string> kPreviewRoutes = {"GET /rig/mine", "GET /rig/12", "GET /info/algos",
                                                        "GET /pricing", "GET /rental"};

}  // namespace service_test

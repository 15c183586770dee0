// The browser tests' host: the real dashboard server and the real customer
// optimizer service on 127.0.0.1, with every peer of the service played by a
// loopback fake through the seams the service already takes: the marketplace
// over HTTPS, the advisor over HTTPS, the two price tickers, the telemetry
// edge, and a cgminer on a private address reached through the local-miner
// connector. The maker's managed-alerts service never answers: an opt-in is
// saved but its enrolment is not taken.
//
//   dashboard_host <static folder> <work folder>
//
// Prints the dashboard's URL on one line once it serves, then serves until
// stdin reaches its end or SIGTERM/SIGINT arrives, stops the server and the
// service in order and exits 0.
//
// The marketplace holds one listing, rig 12, priced 0.0001 BTC per TH a day;
// a write moves its listed price to what was written, so the read-back
// verifies. Its market page and the owner's rentals (current and past) are
// answers stored under tests/assets/marketplace/. The listing's name and the
// miner's model carry HTML markup: the page must show them as text.
//
// Lines on stdin steer the fakes while the tests run; each is answered
// "done: <line>" on stdout once it holds:
//   advisor <price>     the advisor proposes <price> from now on
//   rental starts       the listing's rental is current (no price change
//   rental ends         while it runs) or over
//   writes unconfirmed  a write no longer moves the listed price, so its
//                       read-back cannot confirm it
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/threads.hpp"
#include "fakes/fake_advisor.hpp"
#include "fakes/fake_edge.hpp"
#include "fakes/fake_marketplace.hpp"
#include "fakes/fake_miners.hpp"
#include "fakes/price_tickers.hpp"
#include "platform/data_protection.hpp"
#include "pricewright/api/testing.hpp"
#include "pricewright/customer_web/entry.hpp"
#include "pricewright/customer_web/steward_service.hpp"
#include "pricewright/local_miners.hpp"
#include "pricewright/notice_hub.hpp"
#include "pricewright/notice_relay.hpp"
#include "pricewright/steward_core.hpp"
#include "pricewright/uplink_beacon.hpp"
#include "support/assets.hpp"

namespace {

namespace fs = std::filesystem;

// What the browser tests type into the credentials form.
const std::string kKey = "KEY0123456789abcdef";
const std::string kSecret = "SECRET0123456789abcdef";
const std::string kListingName = R"(Rig <b>Alpha</b><img src="/x-name" onerror="window.pwned='name'">)";
const std::string kMinerModel = R"(S21 <img src="/x-model" onerror="window.pwned='model'">)";
const std::string kMinerAddress = "192.168.1.5";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture text not found: " + from);
  return text.replace(at, from.size(), to);
}

// The marketplace's one listing, its price moved by writes.
class Market {
 public:
  Market() {
    market.add_account(kKey, kSecret);
    market.set_body("GET", "/info/algos", support::asset("marketplace/info_algos.json"));
    market.set_handler("GET", "/rig/mine",
                       [this](const fakes::MarketCall&) { return fakes::FakeMarketplace::envelope_text(listings()); });
    market.set_handler("GET", "/rig/*",
                       [this](const fakes::MarketCall&) { return fakes::FakeMarketplace::envelope_text(listings()); });
    market.set_body("GET", "/pricing", support::asset("marketplace/pricing.json"));
    market.set_body("GET", "/rig", support::asset("marketplace/rig_market.json"));
    // The owner's current rentals are none until a test starts one: a rented
    // rig gets no price change.
    const std::string current = support::asset("marketplace/rental_owner_current.json");
    const std::string none = support::asset("marketplace/rental_owner_none.json");
    const std::string past = support::asset("marketplace/rental_owner_history.json");
    market.set_handler("GET", "/rental", [this, current, none, past](const fakes::MarketCall& call) {
      const bool history = call.request.query.find("history=true") != std::string::npos ||
                           call.request.body.find("\"history\":true") != std::string::npos;
      std::lock_guard<std::mutex> g(mutex_);
      return fakes::FakeMarketplace::raw(200, history ? past : rented_ ? current : none);
    });
    market.set_handler("POST", "/rig/batch", [this](const fakes::MarketCall& call) {
      core::json::ReadOptions options;
      options.fractions = core::json::FractionMode::as_decimal;
      const core::json::Value body = core::json::parse(call.request.body, options);
      const core::json::Value& btc = body["rigs"].as_array().at(0)["price"]["BTC"];
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (writes_confirmed_) price_ = core::json::text_form(btc["price"]);
      }
      return fakes::FakeMarketplace::envelope_text(R"([{"id":12,"success":true}])");
    });
  }

  // The one listing as the listings array.
  std::string listings() { return std::string("[").append(listing()).append("]"); }
  std::string listing() {
    std::lock_guard<std::mutex> g(mutex_);
    return R"({"id":"12","name":)" + core::json::quote(kListingName) +
           R"(,"type":"sha256",)"
           R"("price":{"type":"th","BTC":{"enabled":true,"price":")" +
           price_ +
           R"("},"LTC":{"enabled":true,"price":"0.05"}},)"
           R"("hashrate":{"advertised":{"hash":100,"type":"th"}},"status":{"online":true,"rented":false},)"
           R"("online":true,"region":"EU-West","minhours":3})";
  }

  // Whether the listing's rental (rental_owner_current.json) is running.
  void set_rented(bool rented) {
    std::lock_guard<std::mutex> g(mutex_);
    rented_ = rented;
  }

  // From now on a write is answered as taken but leaves the listed price.
  void lose_writes() {
    std::lock_guard<std::mutex> g(mutex_);
    writes_confirmed_ = false;
  }

  fakes::FakeMarketplace market;

 private:
  std::mutex mutex_;
  std::string price_ = "0.0001";
  bool writes_confirmed_ = true;
  bool rented_ = false;
};

// The stdin commands, run while main's fakes live: close() waits for a
// command in progress and turns later ones into no-ops.
class Controls {
 public:
  explicit Controls(std::function<void(const std::string&)> run) : run_(std::move(run)) {}
  // Answers "done: <line>" on stdout once the command has taken effect.
  void command(const std::string& line) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!run_) return;
    run_(line);
    std::cout << "done: " << line << std::endl;
  }
  void close() {
    std::lock_guard<std::mutex> g(mutex_);
    run_ = nullptr;
  }

 private:
  std::mutex mutex_;
  std::function<void(const std::string&)> run_;
};

// A cgminer on a private address whose model carries markup.
class Miners {
 public:
  Miners() {
    using fakes::miner_asset;
    using fakes::PeerReply;
    const std::string version = replaced(miner_asset("cgminer_version.json"), R"("Model":"Orbisk S21 Hydro")",
                                         "\"Model\":" + core::json::quote(kMinerModel));
    miner.on("version", PeerReply::cgminer(version));
    miner.on("summary", PeerReply::cgminer(miner_asset("cgminer_summary.json")));
    miner.on("devs", PeerReply::cgminer(miner_asset("cgminer_devs.json")));
    miner.on("pools", PeerReply::cgminer(miner_asset("cgminer_pools.json")));
    miner.on("check stats", PeerReply::cgminer(miner_asset("cgminer_check_allowed.json")));
    miner.on("stats", PeerReply::cgminer(miner_asset("cgminer_stats.json")));
    network.map(kMinerAddress, 4028, miner.port());
  }

  fakes::FakeCgminer miner;
  fakes::MinerNetwork network;
};

// The profile's local-miner component with the fake network as its connector.
class MinersPort final : public steward_core::LocalMinerPort {
 public:
  MinersPort(const steward_core::LocalMinerHooks& hooks, const local_miners::Connector& connector)
      : connections_(hooks.root, options_of(hooks, connector)) {}

  void enable_monitor(std::function<steward_core::ListingIds()> provider) override {
    connections_.enable_monitor(std::move(provider));
  }
  core::json::Object view(const steward_core::ListingIds& known) override { return connections_.view(known); }
  core::json::Value inspect(const core::json::Value& kind, const core::json::Value& address, bool consent) override {
    return connections_.inspect(text(kind), text(address), consent);
  }
  core::json::Value discover(const core::json::Value& kind, const core::json::Value& cidr, bool consent) override {
    return connections_.discover(text(kind), text(cidr), consent);
  }
  core::json::Value pair(const core::json::Value& token, const core::json::Value& rig_id,
                         const steward_core::ListingIds& known, bool confirm) override {
    return connections_.pair(text(token), text(rig_id), known, confirm);
  }
  core::json::Value refresh(const core::json::Value& identity, const steward_core::ListingIds& known) override {
    return connections_.refresh(text(identity), known);
  }
  core::json::Value unpair(const core::json::Value& identity, const steward_core::ListingIds& known,
                           bool confirm) override {
    return connections_.unpair(text(identity), known, confirm);
  }
  void begin_shutdown() override { connections_.begin_shutdown(); }
  bool shutdown(double timeout) override { return connections_.shutdown(timeout); }

 private:
  static std::string text(const core::json::Value& value) { return value.is_string() ? value.as_string() : ""; }
  static local_miners::LocalMinerOptions options_of(const steward_core::LocalMinerHooks& hooks,
                                                    const local_miners::Connector& connector) {
    local_miners::LocalMinerOptions options;
    // Generous per-read time-out: the machine running the tests may be loaded.
    options.probe = std::make_shared<local_miners::MinerProbe>(
        std::make_shared<local_miners::ReadOnlyMinerTransport>(5.0, connector));
    options.clock = hooks.clock;
    options.admission = hooks.admission;
    const auto guard = hooks.listing_guard;
    options.listing_guard = [guard](const std::string& rig_id) -> std::shared_ptr<void> {
      return std::shared_ptr<steward_core::ScopeGuard>(guard(rig_id));
    };
    return options;
  }

  local_miners::LocalMinerConnections connections_;
};

// The telemetry uplink aimed at a fake edge that knows the installation's key.
class EdgeUplink final : public steward_core::TelemetryUplinkPort {
 public:
  explicit EdgeUplink(const steward_core::UplinkHooks& hooks)
      : edge_(hooks.identity->raw_public()),
        beacon_(hooks.identity, *hooks.state, uplink_beacon::BeaconOptions{hooks.clock, edge_.sender()}) {}
  bool send_telemetry(const core::json::Object& sample) override { return beacon_.send_telemetry(sample); }

 private:
  fakes::FakeEdge edge_;
  uplink_beacon::UplinkBeacon beacon_;
};

// The profile's alert hub with a managed-alerts client whose every request
// fails as an unreachable service would, without leaving the machine.
class OfflineManagedHub final : public steward_core::AlertHubPort {
 public:
  explicit OfflineManagedHub(const steward_core::AlertHubHooks& hooks)
      : hub_(notice_hub::NoticeHub::create(hooks.root, hooks.identity, options_of(hooks))) {}

  void signal_floor(const std::string& rig_id, const std::string& reason) override {
    hub_->signal_floor(rig_id, reason);
  }
  core::json::Value view() override { return hub_->view(); }
  core::json::Value action(const std::string& action, const core::json::Object& data) override {
    return hub_->action(action, data);
  }
  void begin_shutdown() override { hub_->begin_shutdown(); }
  bool shutdown(double timeout) override { return hub_->shutdown(timeout); }

 private:
  static notice_hub::HubOptions options_of(const steward_core::AlertHubHooks& hooks) {
    notice_hub::HubOptions options;
    options.snapshot = hooks.snapshot;
    options.client_factory = hooks.client_factory;
    options.clock = hooks.clock;
    const notice_relay::ManagedAlerts::Transport unreachable = [](std::string_view,
                                                                  const core::json::Object&) -> core::json::Object {
      throw notice_hub::AlertError("alert_managed_unavailable");
    };
    options.managed = std::make_shared<notice_relay::ManagedAlerts>(
        hooks.identity, notice_relay::ManagedAlerts::Options{unreachable, hooks.clock});
    return options;
  }

  std::shared_ptr<notice_hub::NoticeHub> hub_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: dashboard_host <static folder> <work folder>\n";
    return 64;
  }
  const fs::path static_dir = argv[1];
  const fs::path work = argv[2];
  fs::create_directories(work);

  // Before any thread: the stop signals are taken by sigwait only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The nonce ledger, the data protection keys and the dispatch barrier stay
  // in the work folder.
  ::setenv("LOCALAPPDATA", (work / "appdata").c_str(), 1);
  api::testing::set_dispatch_barrier(work / "barrier");

  const auto clock = core::clock::system_clock();
  Market market;
  fakes::FakeAdvisor advisor([clock] { return clock->wall(); });
  advisor.set_answer(fakes::FakeAdvisor::Answer{"price", core::json::Value("0.000102"), "cohort_median", "0.75"});
  fakes::PriceTickers tickers;
  tickers.set_coinbase_price("\"50000.00\"");
  tickers.set_kraken_price("\"50010.0\"");
  Miners miners;

  steward_core::ServiceOptions options;
  options.gateway_origin = market.market.base_url();
  options.gateway_ca_file = market.market.ca_file();
  options.advisor_sender = advisor.sender();
  options.keyring = advisor.keyring();
  const quotes::QuoteEndpoints endpoints = tickers.endpoints();
  options.btc_quote = [endpoints] { return quotes::fetch_btc_usd_from(endpoints, 10.0); };
  options.clock = clock;
  options.data_protection = std::make_shared<platform::UserDataProtection>(work / "keys");
  options.profile_lock.folder = work / "objects";
  const local_miners::Connector connector = miners.network.connector();
  options.collaborators.local_miners =
      [connector](const steward_core::LocalMinerHooks& hooks) -> std::shared_ptr<steward_core::LocalMinerPort> {
    return std::make_shared<MinersPort>(hooks, connector);
  };
  options.collaborators.alert_hub =
      [](const steward_core::AlertHubHooks& hooks) -> std::shared_ptr<steward_core::AlertHubPort> {
    return std::make_shared<OfflineManagedHub>(hooks);
  };
  options.collaborators.uplink =
      [](const steward_core::UplinkHooks& hooks) -> std::shared_ptr<steward_core::TelemetryUplinkPort> {
    return std::make_shared<EdgeUplink>(hooks);
  };

  auto service = customer_web::steward_service(
      steward_core::CustomerOptimizerService::create(work / "profile", std::move(options)));

  // Stop on stdin's end or a stop signal; both end in the same event.
  auto stop = std::make_shared<core::threads::Event>();
  std::thread([stop, stop_signals] {
    int number = 0;
    sigwait(&stop_signals, &number);
    stop->set();
  }).detach();
  auto controls = std::make_shared<Controls>([&market, &advisor](const std::string& line) {
    if (line.rfind("advisor ", 0) == 0) {
      advisor.set_answer(
          fakes::FakeAdvisor::Answer{"price", core::json::Value(line.substr(8)), "cohort_median", "0.75"});
    } else if (line == "rental starts" || line == "rental ends") {
      market.set_rented(line == "rental starts");
    } else if (line == "writes unconfirmed") {
      market.lose_writes();
    } else if (!line.empty()) {
      std::cerr << "dashboard_host: unknown command: " << line << std::endl;
    }
  });
  std::thread([stop, controls] {
    char buffer[256];
    std::string pending;
    ssize_t got = 0;
    while ((got = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        controls->command(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    stop->set();
  }).detach();

  customer_web::DevelopmentOptions development;
  development.static_dir = static_dir;
  development.interrupted = [stop](double seconds) {
    return stop->wait(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
  };
  development.open_url = [](const std::string&) {};
  development.on_bound = [](const std::shared_ptr<customer_web::CustomerHTTPServer>& server) {
    std::cout << "http://127.0.0.1:" << server->port() << "/" << std::endl;
  };
  const int status = customer_web::serve_until_interrupted(service, development);
  controls->close();
  std::cout.flush();
  // The service's threads are stopped; the fakes' servers join theirs as
  // they go out of scope.
  return status;
}

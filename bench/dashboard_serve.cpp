// A dashboard server on loopback for load measurements with wrk (see
// bench/dashboard_wrk.sh): the real server and handler around a service
// that answers a fixed view of three rigs, so the figures measure the
// server, its checks and the JSON writer, not the marketplace.
//   dashboard_serve <static folder>   prints the port, serves until killed
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/json.hpp"
#include "pricewright/customer_web/server.hpp"

namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

class FixedService : public customer_web::DashboardService {
 public:
  FixedService() {
    Array rigs;
    for (int i = 0; i < 3; ++i) {
      rigs.push_back(Object{{"rig_id", std::to_string(100000 + i)},
                            {"name", "Rig caf\xc3\xa9 " + std::to_string(i)},
                            {"algorithm", "sha256"},
                            {"price_unit", "TH"},
                            {"capacity", "110"},
                            {"online", true},
                            {"rented", i == 1},
                            {"currencies", Array{"BTC", "LTC"}},
                            {"listed_prices", Object{{"BTC", "0.00000123"}, {"LTC", "0.0001"}}}});
    }
    view_ = Object{{"product", "Orbisk Vantrel"},
                   {"version", "0.1.0"},
                   {"credential_configured", true},
                   {"rigs", rigs},
                   {"policies", Array{}},
                   {"unresolved_writes", Array{}},
                   {"automatic_pricing_running", false}};
  }
  void ensure_running() override {}
  void begin_shutdown() override {}
  customer_web::ShutdownResult shutdown(double) override { return {true, true}; }
  Object view() override { return view_; }
  void save_credentials(const std::string&, const std::string&) override {}
  Value refresh() override { return view_; }
  Value save_ui_preferences(const std::string&, const std::string&) override { return view_; }
  Value save_policy(const std::string&, const Value&, std::int64_t, bool) override { return Object{}; }
  Value preview(const std::string&, const std::string&) override { return Object{}; }
  Value apply(const std::string&, bool) override { return Object{}; }
  Value market(const std::string&, const std::string&) override { return Object{}; }
  Value rentals(bool) override { return Array{}; }
  Value history() override { return Array{}; }
  Value start_automation() override { return Object{{"running", true}}; }
  Value stop() override { return Object{{"stopped", true}}; }
  Value local_device_action(const std::string&, const Object&) override { return Object{}; }
  Value alert_action(const std::string&, const Object&) override { return Object{}; }

 private:
  Object view_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  ::signal(SIGPIPE, SIG_IGN);  // the script ends it with SIGTERM
  customer_web::ServeOptions options;
  options.open_browser = false;
  options.static_dir = argv[1];
  auto server = customer_web::serve(std::make_shared<FixedService>(), options);
  std::printf("%u\n", static_cast<unsigned>(server->port()));
  std::fflush(stdout);
  server->serve_forever(0.5);
  ::_exit(0);
}

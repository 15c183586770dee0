#pragma once
// The program's entry and the development loop.
//
// main: the program itself, the Windows road with the Linux stand-ins: the
// single-instance guard, the tray and the runtime (customer_tray's
// run_customer) on `root`. Call it on the main thread after
// platform::block_quit_signals(); returns the exit status.
//
// serve_until_interrupted: the plain dashboard server without a tray, for
// development: serves on the calling thread until interrupted, then stops
// the service and the server in order; 0 after an interrupt, 1 when the
// accept loop failed.
// Threads: the calling thread runs the accept loop; a watcher thread waits
// for the interrupt. Throws: what serve throws (nothing is running then).
#include <filesystem>
#include <functional>
#include <memory>

#include "pricewright/customer_web/dashboard_service.hpp"
#include "pricewright/customer_web/server.hpp"

namespace customer_web {

struct MainOptions {
  std::filesystem::path root;      // empty: the profile root of this process (CUSTOMER_ROOT)
  ServiceFactory service_factory;  // empty: the customer optimizer service
};

int main(const MainOptions& options);

struct DevelopmentOptions {
  // Empty: the static folder beside the program.
  std::filesystem::path static_dir;
  // Waits up to `seconds` for the interrupt; true once it came. Empty:
  // SIGINT (blocked in the calling thread here; block it in every thread
  // started earlier).
  std::function<bool(double seconds)> interrupted;
  // Opens the URL; empty: the desktop's generic opener.
  std::function<void(const std::string& url)> open_url;
  // Told the bound server once it exists (tests reach its port).
  std::function<void(const std::shared_ptr<CustomerHTTPServer>&)> on_bound;
};

int serve_until_interrupted(const std::shared_ptr<DashboardService>& service, DevelopmentOptions options = {});

}  // namespace customer_web

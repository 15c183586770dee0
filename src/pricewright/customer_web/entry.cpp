/*
 * Starts the program or a bare development server. main settles the profile root and hands it,
 * with the service factory, to the tray's run_customer. serve_until_interrupted runs the
 * dashboard's accept loop on the calling thread while a watcher thread waits for an interrupt and
 * shuts the server down, then stops the service and the server in a fixed order whatever ended the
 * loop.
 */
#include "pricewright/customer_web/entry.hpp"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/threads.hpp"
#include "pricewright/customer_state.hpp"
#include "pricewright/customer_tray/constants.hpp"
#include "pricewright/customer_tray/instance.hpp"

namespace customer_web {

int main(const MainOptions& options) {
  std::filesystem::path root = options.root;
  if (root.empty()) {
    try {
      // When the profile root cannot be found, the user sees the start error and the status is 1;
      // nothing has been started yet.
      root = customer_state::CUSTOMER_ROOT();
    } catch (...) {
      customer_tray::show_error(customer_tray::COULD_NOT_START);
      return 1;
    }
  }
  customer_tray::RunOptions run;
  run.service_factory = options.service_factory;
  return customer_tray::run_customer(root, std::move(run));
}

int serve_until_interrupted(const std::shared_ptr<DashboardService>& service, DevelopmentOptions options) {
  // With no callback given, SIGINT is blocked here so that sigtimedwait can take it as a plain
  // value instead of a handler running; the watcher thread started below inherits this mask.
  if (!options.interrupted) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    options.interrupted = [set](double seconds) {
      // Splits the wait into whole seconds and nanoseconds: 0.25 becomes 0 s and 250000000 ns.
      timespec ts{static_cast<time_t>(seconds), static_cast<long>(std::fmod(seconds, 1.0) * 1e9)};
      return ::sigtimedwait(&set, nullptr, &ts) == SIGINT;
    };
  }
  const char* no_browser = std::getenv(customer_tray::NO_BROWSER_ENV);
  ServeOptions serve_options;
  // The browser opens unless the variable is exactly "1"; any other value, or none, opens it.
  serve_options.open_browser = !(no_browser && std::string(no_browser) == "1");
  serve_options.static_dir = options.static_dir;
  serve_options.open_url = options.open_url;
  std::shared_ptr<CustomerHTTPServer> server = serve(service, serve_options);
  if (options.on_bound) options.on_bound(server);

  auto done = std::make_shared<std::atomic<bool>>(false);
  // Checks for the interrupt in 0.25 s waits; on one it calls shutdown, which ends serve_forever
  // on this thread.
  core::threads::NamedThread watcher("VantrelInterrupt", [server, done, interrupted = options.interrupted] {
    while (!done->load()) {
      if (interrupted(0.25)) {
        server->shutdown();
        return;
      }
    }
  });
  bool failed = false;
  try {
    server->serve_forever(0.5);
  } catch (...) {
    failed = true;
  }
  // Set before join so the watcher leaves within one 0.25 s wait when the accept loop ended for
  // another reason.
  done->store(true);
  watcher.join();
  // Order: the service refuses new work, the server stops taking requests and closes its socket,
  // the service drains within its budget (a failure is ignored so the server is still drained),
  // and running requests get up to 5 s.
  service->begin_shutdown();
  server->begin_shutdown();
  server->server_close();
  try {
    service->shutdown(SERVICE_SHUTDOWN_TIMEOUT);
  } catch (...) {
  }
  server->drain_requests(5.0);
  return failed ? 1 : 0;
}

}  // namespace customer_web

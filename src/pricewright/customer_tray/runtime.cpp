/*
 * Runs one profile's dashboard. start builds the service, then the loopback server, then its URL
 * and accept thread, all under the resource lock, and then marks the runtime ready. open records a
 * pending launch, which open_if_ready turns into a single browser start once the runtime is ready.
 * request_quit marks quitting once and starts two threads: drain stops the server and the service
 * within the timeout and writes receipts, while watch_timeout forces the exit if closed is not set
 * by the deadline.
 */
#include "pricewright/customer_tray/runtime.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "pricewright/customer_tray/browser.hpp"
#include "pricewright/customer_tray/constants.hpp"
#include "pricewright/customer_web/steward_service.hpp"

namespace customer_tray {

namespace {

using Clock = std::chrono::steady_clock;

// Only file, filesystem and stream failures count as I/O; drain rethrows anything else and
// watch_timeout ignores it.
bool is_io_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const core::FileError&) {
    return true;
  } catch (const std::filesystem::filesystem_error&) {
    return true;
  } catch (const std::ios_base::failure&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Negative seconds are clamped to zero, so a negative shutdown_timeout gives an immediate
// deadline.
Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(s, 0.0)));
}

}  // namespace

TrayRuntime::~TrayRuntime() = default;

CustomerRuntime::CustomerRuntime(std::filesystem::path root, RuntimeOptions options)
    : root_(std::move(root)), options_(std::move(options)) {
  on_closed_ = options_.on_closed;
}

CustomerRuntime::~CustomerRuntime() = default;

std::string CustomerRuntime::url() const {
  core::MutexLock lock(members_mutex_);
  return url_;
}

std::shared_ptr<customer_web::DashboardService> CustomerRuntime::service() const {
  core::MutexLock lock(members_mutex_);
  return service_;
}

std::shared_ptr<customer_web::CustomerHTTPServer> CustomerRuntime::server() const {
  core::MutexLock lock(members_mutex_);
  return server_;
}

std::string CustomerRuntime::receipt_id() const {
  core::MutexLock lock(members_mutex_);
  return receipt_id_;
}

void CustomerRuntime::set_on_closed(std::function<void()> on_closed) {
  core::MutexLock lock(members_mutex_);
  on_closed_ = std::move(on_closed);
}

void CustomerRuntime::start() {
  const auto shutting_down = [] { return TrayError("Vantrel is shutting down."); };
  if (quitting_.is_set()) throw shutting_down();
  try {
    ServerFactory server_factory = options_.server_factory;
    if (!server_factory) {
      server_factory = [](std::shared_ptr<customer_web::DashboardService> service, bool open_browser) {
        customer_web::ServeOptions serve_options;
        serve_options.open_browser = open_browser;
        return customer_web::serve(std::move(service), serve_options);
      };
    }
    customer_web::ServiceFactory service_factory = options_.service_factory;
    if (!service_factory) service_factory = customer_web::steward_service_factory();
    {
      std::lock_guard<std::recursive_timed_mutex> resources(resource_lock_);
      // This is checked again under the lock, since a quit may have arrived while the factories
      // were being chosen.
      if (quitting_.is_set()) throw shutting_down();
      std::shared_ptr<customer_web::DashboardService> service = service_factory(root_);
      if (!service) throw std::logic_error("the service factory built nothing");
      {
        core::MutexLock lock(members_mutex_);
        service_ = service;
      }
      // The service is stored before this check. A request_quit that ran earlier saw no service
      // and could not begin its shutdown, so the shutdown is begun here instead.
      if (quitting_.is_set()) {
        service->begin_shutdown();
        throw shutting_down();
      }
      // false means the server never opens a browser itself; launches go through open_if_ready.
      std::shared_ptr<customer_web::CustomerHTTPServer> server = server_factory(service, false);
      {
        core::MutexLock lock(members_mutex_);
        server_ = server;
      }
      if (quitting_.is_set()) throw shutting_down();
      const std::string url = validate_dashboard_url("http://127.0.0.1:" + std::to_string(server->port()) + "/");
      {
        core::MutexLock lock(members_mutex_);
        url_ = url;
      }
      http_thread_.start("VantrelCustomerHTTP", [server] { server->serve_forever(0.1); });
      ready_.set();
    }
    // Runs after the lock is released and picks up any open requested before ready_ was set.
    open_if_ready();
  } catch (...) {
    // Any failure quits and waits up to the timeout plus 0.5 s for the drain before the caller
    // sees the exception.
    request_quit();
    closed_.wait(seconds(options_.shutdown_timeout + 0.5));
    throw;
  }
}

void CustomerRuntime::open() {
  if (quitting_.is_set()) return;
  // Before the runtime is ready, the pending flag waits for start's open_if_ready. Several opens
  // before then leave one flag and so cause one launch.
  pending_open_.set();
  open_if_ready();
}

void CustomerRuntime::open_if_ready() {
  if (!ready_.is_set() || quitting_.is_set()) return;
  {
    // The test and the clear happen under open_lock_, so of two concurrent callers only one
    // launches.
    core::MutexLock lock(open_lock_);
    if (!pending_open_.is_set()) return;
    pending_open_.clear();
  }
  // The launch runs on a named thread that holds a shared pointer to the runtime. TrayError text
  // reaches on_error as is; any other failure reaches it as one general sentence.
  core::threads::NamedThread launch("VantrelOpenDashboard", [self = shared_from_this()] {
    if (self->quitting_.is_set()) return;
    try {
      const std::string url = self->url();
      if (self->options_.browser) {
        self->options_.browser(url);
      } else {
        open_dashboard(url);
      }
    } catch (const TrayError& e) {
      if (self->options_.on_error) self->options_.on_error(e.what());
    } catch (...) {
      if (self->options_.on_error) self->options_.on_error("The dashboard browser could not be opened.");
    }
  });
}

void CustomerRuntime::request_quit() {
  // Every call, even a repeated one, asks the service to begin shutting down; only the first call
  // gets past the exchange.
  if (auto service = this->service()) service->begin_shutdown();
  if (quit_taken_.exchange(true)) return;
  quitting_.set();
  ready_.clear();
  pending_open_.clear();
  {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    core::MutexLock lock(members_mutex_);
    // e.g. "123456789-4242". It is fixed once per quit, so all receipts of one quit share this
    // prefix.
    receipt_id_ = std::to_string(ns) + "-" + std::to_string(::getpid());
  }
  auto self = shared_from_this();
  // The watchdog and the drain run side by side; the outcome is either closed_ set in time or the
  // forced exit.
  core::threads::NamedThread watchdog("VantrelShutdownDeadline", [self] { self->watch_timeout(); });
  core::threads::NamedThread drain("VantrelCustomerShutdown", [self] { self->drain(); });
}

void CustomerRuntime::report_error(const std::string& message) {
  core::threads::NamedThread report("VantrelShutdownError", [self = shared_from_this(), message] {
    if (self->options_.on_error) self->options_.on_error(message);
  });
}

void CustomerRuntime::receipt(const std::string& phase, ReceiptFlags flags) {
  const std::filesystem::path folder = root_ / RECEIPTS_FOLDER;
  core::files::create_directories(folder);
  core::json::Object body;
  body.set("at", static_cast<long long>(std::time(nullptr)));
  body.set("drained", flags.drained);
  body.set("paused", flags.paused);
  body.set("phase", phase);
  body.set("provider_retry", false);
  body.set("schema_version", 1);
  // The file name is "<receipt_id>-<phase>.json", e.g. "123456789-4242-begin.json"; the keys are
  // written sorted and the text ends with a newline.
  core::files::create_exclusive(folder / (receipt_id() + "-" + phase + ".json"),
                                core::json::write_sorted(core::json::Value(std::move(body))) + "\n");
}

void CustomerRuntime::watch_timeout() {
  // Returns only if the drain set closed_ within shutdown_timeout. Otherwise it attempts a forced
  // receipt, reports an I/O failure, ignores any other failure and ends the process with status 1.
  if (closed_.wait(seconds(options_.shutdown_timeout))) return;
  try {
    receipt("forced-incomplete", {false, false});
  } catch (...) {
    if (is_io_error(std::current_exception())) {
      report_error("Quit could not save its final receipt. Vantrel is exiting; existing pending intents are retained.");
    }
  }
  if (options_.force_exit) {
    options_.force_exit(1);
  } else {
    ::_exit(1);
  }
}

void CustomerRuntime::drain() {
  // One deadline covers all steps, so each wait gets only what the earlier steps left, never below
  // zero.
  const auto deadline = Clock::now() + seconds(options_.shutdown_timeout);
  const auto left = [&] {
    const auto d = deadline - Clock::now();
    return d > Clock::duration::zero() ? d : Clock::duration::zero();
  };
  const auto left_seconds = [&] { return std::chrono::duration<double>(left()).count(); };
  bool locked = false;
  try {
    try {
      receipt("begin", {false, false});
    } catch (...) {
      // A missing begin receipt is reported but does not stop the quit; other errors go to the
      // outer catch.
      if (!is_io_error(std::current_exception())) throw;
      report_error("Quit could not save its initial receipt. Pricing is blocked while services stop.");
    }
    // If start still holds the lock past the deadline, the drain gives up without setting closed_,
    // and the watchdog ends the process.
    locked = resource_lock_.try_lock_for(left());
    if (!locked) return;
    const std::shared_ptr<customer_web::CustomerHTTPServer> server = this->server();
    const std::shared_ptr<customer_web::DashboardService> service = this->service();
    if (server) {
      server->begin_shutdown();
      if (http_thread_.is_alive()) server->shutdown();
      server->server_close();
    }
    bool paused = true;
    bool service_drained = true;
    // A start that failed before building a service leaves both flags true.
    if (service) {
      const customer_web::ShutdownResult r = service->shutdown(left_seconds());
      paused = r.paused;
      service_drained = r.drained;
    }
    if (http_thread_.started()) http_thread_.join(left());
    const bool requests_drained = server ? server->drain_requests(left_seconds()) : true;
    // Drained requires the service, the in-flight requests and the accept thread all to be
    // finished; a thread still alive after the join makes this false.
    const bool drained = service_drained && requests_drained && !http_thread_.is_alive();
    if (!(paused && drained)) {
      // An incomplete quit never sets closed_, so the watchdog later writes forced-incomplete and
      // ends the process.
      receipt("incomplete", {paused, false});
      resource_lock_.unlock();
      return;
    }
    try {
      receipt("complete", {true, true});
    } catch (...) {
      if (!is_io_error(std::current_exception())) throw;
      report_error("Vantrel stopped its services but could not save the final shutdown receipt.");
    }
    std::function<void()> on_closed;
    {
      core::MutexLock lock(members_mutex_);
      on_closed = on_closed_;
    }
    // on_closed first: whoever waits for closed may then tear down what
    // on_closed uses (the tray, the caller's objects).
    try {
      if (on_closed) on_closed();
    } catch (...) {
      closed_.set();  // the drain itself is complete
      throw;
    }
    closed_.set();
  } catch (...) {
    // Any failure in the drain, including one thrown by on_closed, reaches the owner through
    // report_error.
    report_error(
        "Vantrel is blocked from new pricing changes while Quit completes. Check the profile shutdown receipts.");
  }
  if (locked) resource_lock_.unlock();
}

}  // namespace customer_tray

#pragma once
// CustomerRuntime: the running program for one profile root: the service,
// the loopback dashboard server, the thread of its accept loop and the
// dashboard URL. start() makes them in that order; open() launches the
// browser once the server is ready (several opens before that launch once);
// request_quit() stops everything once, within shutdown_timeout, and leaves
// shutdown receipts in "<root>/shutdown-receipts" ("begin", then "complete"
// or "incomplete", and "forced-incomplete" when the deadline passes, after
// which force_exit ends the process with 1).
//
// Threads: start, open and request_quit may run on any threads at once.
// The resource lock (re-entrant, timed) is held while start makes the
// resources and while the drain stops them; the open lock makes the
// test-and-clear of a pending open one step; quitting happens once.
// on_error and on_closed run on the runtime's own threads ("VantrelOpenDashboard",
// "VantrelShutdownError", "VantrelCustomerShutdown"), never the caller's.
// Lifetimes: always owned by a std::shared_ptr (make_shared): its threads
// share it, so it outlives them.
// Throws: start throws TrayError "Vantrel is shutting down." or what the
// factories throw (after quitting and waiting for the drain).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/mutex.hpp"
#include "core/threads.hpp"
#include "pricewright/customer_web/dashboard_service.hpp"
#include "pricewright/customer_web/server.hpp"

namespace customer_tray {

// What the tray drives.
class TrayRuntime {
 public:
  virtual ~TrayRuntime();
  virtual void open() = 0;
  virtual void request_quit() = 0;
  // Shows a message to the owner (never blocks the caller).
  virtual void report_error(const std::string& message) = 0;
};

using ServerFactory = std::function<std::shared_ptr<customer_web::CustomerHTTPServer>(
    std::shared_ptr<customer_web::DashboardService> service, bool open_browser)>;

struct RuntimeOptions {
  // Builds the service; empty: the customer optimizer service (steward_core).
  customer_web::ServiceFactory service_factory;
  // Empty: customer_web::serve with the static folder beside the program.
  ServerFactory server_factory;
  // Opens the dashboard URL; empty: open_dashboard.
  std::function<void(const std::string& url)> browser;
  std::function<void(const std::string& message)> on_error;  // empty: dropped
  std::function<void()> on_closed;                           // before closed is set; empty: nothing
  double shutdown_timeout = 30.0;
  // Ends the process at once; empty: _exit.
  std::function<void(int status)> force_exit;
};

struct ReceiptFlags {
  bool paused = false;
  bool drained = false;
};

class CustomerRuntime : public TrayRuntime, public std::enable_shared_from_this<CustomerRuntime> {
 public:
  CustomerRuntime(std::filesystem::path root, RuntimeOptions options);
  ~CustomerRuntime() override;

  void start() EXCLUDES(members_mutex_);
  void open() override;
  void request_quit() override EXCLUDES(members_mutex_);
  void report_error(const std::string& message) override;
  void set_on_closed(std::function<void()> on_closed) EXCLUDES(members_mutex_);

  const std::filesystem::path& root() const noexcept { return root_; }
  double shutdown_timeout() const noexcept { return options_.shutdown_timeout; }
  // Set once the drain completed fully and on_closed has returned, so a
  // waiter may tear down what on_closed uses.
  const core::threads::Event& closed() const noexcept { return closed_; }
  bool ready() const { return ready_.is_set(); }
  bool quitting() const { return quitting_.is_set(); }
  std::string url() const EXCLUDES(members_mutex_);
  std::shared_ptr<customer_web::DashboardService> service() const EXCLUDES(members_mutex_);
  std::shared_ptr<customer_web::CustomerHTTPServer> server() const EXCLUDES(members_mutex_);
  // "<nanoseconds>-<pid>", empty until quitting.
  std::string receipt_id() const EXCLUDES(members_mutex_);

  // Writes one receipt of this quit; file-system failures reach the caller.
  void receipt(const std::string& phase, ReceiptFlags flags);

 private:
  void open_if_ready();
  void drain();
  void watch_timeout();

  std::filesystem::path root_;
  RuntimeOptions options_;

  mutable core::Mutex members_mutex_;
  std::shared_ptr<customer_web::DashboardService> service_ GUARDED_BY(members_mutex_);
  std::shared_ptr<customer_web::CustomerHTTPServer> server_ GUARDED_BY(members_mutex_);
  std::string url_ GUARDED_BY(members_mutex_);
  std::string receipt_id_ GUARDED_BY(members_mutex_);
  std::function<void()> on_closed_ GUARDED_BY(members_mutex_);

  std::recursive_timed_mutex resource_lock_;
  core::threads::NamedThread http_thread_;  // written under resource_lock_
  core::threads::Event ready_;
  core::threads::Event pending_open_;
  core::Mutex open_lock_;
  std::atomic<bool> quit_taken_{false};
  core::threads::Event quitting_;
  core::threads::Event closed_;
};

}  // namespace customer_tray

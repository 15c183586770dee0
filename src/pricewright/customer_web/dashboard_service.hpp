#pragma once
// The service as the dashboard sees it: the operations of the customer
// optimizer service that the server, the routes and the runtime call, with
// the service's own names and arguments. The real service is adapted to it
// where the program is wired; tests give a fake.
//
// Threads: every operation may be called from many dashboard threads and the
// runtime's threads at once; the implementation does its own locking.
// Lifetimes: shared by the server, the runtime and their threads.
// Throws: whatever the service refuses with; an operation the service does
// not offer, core::ValueError "route_not_found". A core::Refusal reaches the
// owner as its code (400); every other failure is answered as
// "service_unavailable" (500).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace customer_web {

// The service's own time budget for shutdown, in seconds.
inline constexpr double SERVICE_SHUTDOWN_TIMEOUT = 25.0;

struct ShutdownResult {
  bool paused = false;
  bool drained = false;
};

class DashboardService {
 public:
  virtual ~DashboardService();

  // Refuses ("application_shutting_down") once begin_shutdown was called.
  virtual void ensure_running() = 0;
  // Idempotent, any thread.
  virtual void begin_shutdown() = 0;
  virtual ShutdownResult shutdown(double timeout) = 0;

  virtual core::json::Object view() = 0;

  // The operations the dashboard's POST routes call. One that a service does
  // not offer refuses as a route that does not exist would, so a stand-in
  // gives only those it is asked for.
  virtual void save_credentials(const std::string& /*api_key*/, const std::string& /*api_secret*/) { unsupported(); }
  virtual core::json::Value refresh() { unsupported(); }
  virtual core::json::Value save_ui_preferences(const std::string& /*layout*/, const std::string& /*density*/) {
    unsupported();
  }
  virtual core::json::Value save_policy(const std::string& /*rig_id*/, const core::json::Value& /*policy*/,
                                        std::int64_t /*expected_revision*/, bool /*confirm_automation*/) {
    unsupported();
  }
  virtual core::json::Value preview(const std::string& /*rig_id*/, const std::string& /*currency*/) { unsupported(); }
  virtual core::json::Value apply(const std::string& /*preview_token*/, bool /*explicit_confirmation*/) {
    unsupported();
  }
  virtual core::json::Value market(const std::string& /*rig_id*/, const std::string& /*currency*/) { unsupported(); }
  virtual core::json::Value rentals(bool /*history*/) { unsupported(); }
  virtual core::json::Value history() { unsupported(); }
  virtual core::json::Value start_automation() { unsupported(); }
  virtual core::json::Value stop() { unsupported(); }
  virtual core::json::Value local_device_action(const std::string& /*action*/, const core::json::Object& /*payload*/) {
    unsupported();
  }
  virtual core::json::Value alert_action(const std::string& /*action*/, const core::json::Object& /*data*/) {
    unsupported();
  }

 protected:
  // What an operation the service does not offer answers.
  [[noreturn]] static void unsupported() { throw core::ValueError("route_not_found"); }
};

// Builds the service for one profile root.
using ServiceFactory = std::function<std::shared_ptr<DashboardService>(const std::filesystem::path& root)>;

}  // namespace customer_web

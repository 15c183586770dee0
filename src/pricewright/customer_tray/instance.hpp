#pragma once
// One process per profile root. ProfileInstance holds the profile's named
// object ("Local\" + the tray class name "OrbiskVantrel-" + the profile
// identity, through the platform's named-mutex layer); a second start finds
// it taken and posts WM_OPEN to the running tray's window instead.
// run_customer ties the guard, the runtime and the tray together and turns
// every start failure into a sentence for the owner and exit status 1. Once
// the dashboard listens it says where, whether or not a browser opens: one
// line "Orbisk Vantrel: dashboard at <url> (Ctrl+C quits)" on standard
// error, its only output while it runs apart from the owner's messages.
//
// Threads: run_customer runs on the main thread, which also runs the tray's
// loop. ProfileInstance has no shared mutable state.
// Throws: ProfileInstance throws TrayError "The customer profile instance
// could not be opened."; run_customer throws nothing (it returns 0 or 1).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/named_mutex.hpp"
#include "pricewright/customer_tray/constants.hpp"
#include "pricewright/customer_tray/runtime.hpp"
#include "pricewright/customer_tray/tray.hpp"

namespace customer_tray {

inline constexpr const char* CLASS_PREFIX = "OrbiskVantrel-";
inline constexpr const char* ALREADY_OPEN =
    "This profile is already open, but its tray is not responding. No second app was started.";
inline constexpr const char* COULD_NOT_START =
    "Vantrel could not start. Your profile and pending price intents are retained.";

// Lower-case SHA-256 hex of the resolved, case-folded root path.
std::string profile_identity(const std::filesystem::path& root);

class ProfileInstance {
 public:
  explicit ProfileInstance(const std::filesystem::path& root, platform::NamedMutexSettings settings = {});
  virtual ~ProfileInstance();

  const std::string& class_name() const noexcept { return class_name_; }
  bool already_running() const noexcept { return already_running_; }
  // Posts WM_OPEN to the running tray, retrying every 0.1 s until `timeout`
  // seconds passed; true at the first delivery.
  virtual bool signal_open(double timeout = 5.0);
  void close();

 private:
  std::string class_name_;
  platform::NamedMutexSettings settings_;
  platform::NamedMutexLock handle_;
  bool already_running_ = false;
};

// The message box: one line "Orbisk Vantrel: <message>" on standard error.
void show_error(const std::string& message);

struct RunOptions {
  std::function<std::unique_ptr<ProfileInstance>(const std::filesystem::path& root)> instance_factory;
  std::function<std::shared_ptr<WindowsTray>(const std::string& class_name, std::shared_ptr<CustomerRuntime> runtime)>
      tray_factory;
  // Receives the runtime options with on_error already set.
  std::function<std::shared_ptr<CustomerRuntime>(const std::filesystem::path& root, RuntimeOptions options)>
      runtime_factory;
  // Used by the default runtime factory.
  customer_web::ServiceFactory service_factory;
  std::function<void(const std::string& message)> show_error;  // empty: show_error above
};

int run_customer(const std::filesystem::path& root, RunOptions options = {});

}  // namespace customer_tray

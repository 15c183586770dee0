/*
 * Keeps one process per profile root and runs the desktop app for it. A second start finds the
 * named lock taken, asks the running tray to open the dashboard and exits. The first start builds
 * the runtime and the tray, starts the server, may open the browser and runs the tray loop on this
 * thread. Once runtime and tray exist, both a failure and a normal end lead to quitting the
 * runtime, waiting for its drain and releasing tray and lock.
 */
#include "pricewright/customer_tray/instance.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/message_box.hpp"
#include "platform/profile_identity.hpp"
#include "platform/single_instance.hpp"
#include "pricewright/customer_tray/constants.hpp"

namespace customer_tray {

std::string profile_identity(const std::filesystem::path& root) { return platform::profile_digest(root); }

ProfileInstance::ProfileInstance(const std::filesystem::path& root, platform::NamedMutexSettings settings)
    : settings_(std::move(settings)) {
  // Any failure while hashing the root or taking the lock becomes one owner-facing sentence.
  try {
    class_name_ = CLASS_PREFIX + profile_identity(root);
    handle_ = platform::try_lock_named_mutex("Local\\" + class_name_, settings_);
  } catch (...) {
    throw TrayError("The customer profile instance could not be opened.");
  }
  // Not owning the lock means another process holds this profile.
  already_running_ = !handle_.owns();
}

ProfileInstance::~ProfileInstance() = default;

bool ProfileInstance::signal_open(double timeout) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Each attempt gets the time left, but at least 1 ms: with 0.4 ms left, the millisecond cast
    // gives 0, which is raised to 1. A timeout of zero or less skips the loop and returns false.
    if (platform::post_to_window(class_name_, WM_OPEN, settings_, std::max(left, std::chrono::milliseconds(1)))) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void ProfileInstance::close() { handle_.release(); }

void show_error(const std::string& message) { platform::show_message_box(TITLE, message); }

int run_customer(const std::filesystem::path& root, RunOptions options) {
  const auto show = options.show_error ? options.show_error : std::function<void(const std::string&)>(show_error);
  if (!options.instance_factory) {
    options.instance_factory = [](const std::filesystem::path& r) { return std::make_unique<ProfileInstance>(r); };
  }
  if (!options.runtime_factory) {
    options.runtime_factory = [](const std::filesystem::path& r, RuntimeOptions o) {
      return std::make_shared<CustomerRuntime>(r, std::move(o));
    };
  }
  if (!options.tray_factory) {
    options.tray_factory = [](const std::string& class_name, std::shared_ptr<CustomerRuntime> runtime) {
      TrayOptions tray_options;
      tray_options.quit_signals = {SIGINT, SIGTERM, SIGHUP};
      return std::make_shared<WindowsTray>(class_name, std::move(runtime), std::move(tray_options));
    };
  }
  int status = 1;
  std::unique_ptr<ProfileInstance> instance;
  std::shared_ptr<CustomerRuntime> runtime;
  std::shared_ptr<WindowsTray> tray;
  try {
    instance = options.instance_factory(root);
    if (instance->already_running()) {
      // If the running instance cannot be reached within 5 s, that is reported and no second app
      // starts; if it is reached, this process ends with status 0.
      if (!instance->signal_open(5.0)) throw TrayError(ALREADY_OPEN);
      status = 0;
    } else {
      RuntimeOptions runtime_options;
      runtime_options.service_factory = options.service_factory;
      runtime_options.on_error = show;
      runtime = options.runtime_factory(root, std::move(runtime_options));
      tray = options.tray_factory(instance->class_name(), runtime);
      // This takes a weak pointer because the tray already holds the runtime. Once the drain
      // finishes, close_async posts WM_DRAINED so the tray closes on its own loop.
      runtime->set_on_closed([weak = std::weak_ptr<WindowsTray>(tray)] {
        if (auto t = weak.lock()) t->close_async();
      });
      tray->create();
      runtime->start();
      // Before the browser opens, so a browser that cannot be found is
      // reported after the address it would have shown.
      platform::show_message_box(TITLE, "dashboard at " + runtime->url() + " (Ctrl+C quits)");
      const char* no_browser = std::getenv(NO_BROWSER_ENV);
      // Only the exact value "1" suppresses the browser; "true" or "0" still opens it.
      if (!(no_browser && std::string(no_browser) == "1")) runtime->open();
      tray->run();
      status = 0;
    }
  } catch (const TrayError& e) {
    show(e.what());
    status = 1;
  } catch (...) {
    show(COULD_NOT_START);
    status = 1;
  }
  // This is reached after a failure as well as after the loop ends. A quit already under way is
  // not started again. The wait is the shutdown timeout plus 0.5 s, e.g. 30.5 s for the default
  // 30.
  if (runtime) {
    runtime->request_quit();
    runtime->closed().wait(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::max(runtime->shutdown_timeout(), 0.0) + 0.5)));
  }
  if (tray) tray->close();
  if (instance) instance->close();
  return status;
}

}  // namespace customer_tray

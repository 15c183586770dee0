// The desktop program in small, for the shell's process tests: the real
// guard, tray, runtime, message loop and signal handling around a fake
// service, with the static folder and the named objects' folder given.
//   shell_probe run <root> <static folder> <objects folder>
//     prints "service" once the service is built, "open <url>" for each
//     browser launch; owner messages go to standard error; ends with the
//     program's exit status.
//   shell_probe hold <root> <objects folder>
//     takes the profile's instance lock, prints "held", keeps it until its
//     standard input closes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fakes/fake_service.hpp"
#include "platform/named_mutex.hpp"
#include "platform/process.hpp"
#include "pricewright/customer_tray.hpp"
#include "pricewright/customer_web/server.hpp"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) {
    // The test reads every line; a closed pipe only means it stopped caring.
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::block_quit_signals();
  if (argc == 4 && std::strcmp(argv[1], "hold") == 0) {
    platform::NamedMutexSettings objects;
    objects.folder = argv[3];
    auto lock = platform::try_lock_named_mutex(
        "Local\\" + std::string(customer_tray::CLASS_PREFIX) + customer_tray::profile_identity(argv[2]), objects);
    if (!lock.owns()) return 2;
    say("held");
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
  }
  if (argc != 5 || std::strcmp(argv[1], "run") != 0) return 2;
  const std::filesystem::path root = argv[2];
  const std::filesystem::path static_dir = argv[3];
  platform::NamedMutexSettings objects;
  objects.folder = argv[4];

  customer_tray::RunOptions options;
  options.service_factory = [](const std::filesystem::path&) {
    say("service");
    return std::make_shared<fakes::FakeService>();
  };
  options.instance_factory = [objects](const std::filesystem::path& r) {
    return std::make_unique<customer_tray::ProfileInstance>(r, objects);
  };
  options.runtime_factory = [static_dir](const std::filesystem::path& r, customer_tray::RuntimeOptions o) {
    o.server_factory = [static_dir](std::shared_ptr<customer_web::DashboardService> s, bool open_browser) {
      customer_web::ServeOptions so;
      so.open_browser = open_browser;
      so.static_dir = static_dir;
      return customer_web::serve(std::move(s), so);
    };
    o.browser = [](const std::string& url) { say("open " + url); };
    return std::make_shared<customer_tray::CustomerRuntime>(r, std::move(o));
  };
  options.tray_factory = [static_dir, objects](const std::string& class_name,
                                               std::shared_ptr<customer_tray::CustomerRuntime> runtime) {
    customer_tray::TrayOptions t;
    t.icon = static_dir / customer_tray::ICON_FILE;
    t.named_objects = objects;
    t.quit_signals = {SIGINT, SIGTERM, SIGHUP};
    return std::make_shared<customer_tray::WindowsTray>(class_name, std::move(runtime), t);
  };
  const int status = customer_tray::run_customer(root, std::move(options));
  ::_exit(status);
}

// The desktop program as desk_launcher runs it, around a fake service: its
// entry with the profile root from ORBISK_VANTREL_CUSTOMER_ROOT, the static
// folder beside this program, the named objects in the (played) per-user
// folder and the desktop's default browser from the XDG folders of the
// environment.
//   desk_program
//     prints "service <root>" once the service is built; everything the
//     program says goes to standard error; ends with its exit status.
#include <unistd.h>

#include <memory>
#include <string>

#include "fakes/fake_service.hpp"
#include "platform/process.hpp"
#include "pricewright/customer_web/entry.hpp"

int main() {
  platform::block_quit_signals();
  customer_web::MainOptions options;
  options.service_factory = [](const std::filesystem::path& root) {
    const std::string line = "service " + root.string() + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) {
      // The test reads this line; a closed pipe only means it stopped caring.
    }
    return std::make_shared<fakes::FakeService>();
  };
  ::_exit(customer_web::main(options));
}

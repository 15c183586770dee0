// The desktop program. Quit signals are blocked before any thread exists
// (the tray's message loop takes them from its signalfd); the process ends
// with _exit once the shell has drained, so no static destructor races a
// thread that is still running.
#include <unistd.h>

#include "platform/message_box.hpp"
#include "platform/process.hpp"
#include "pricewright/customer_tray/constants.hpp"

int main() {
  platform::block_quit_signals();
  // The customer optimizer service is not part of this build yet: the shell
  // (customer_web::main with the guard, tray and runtime) is ready for it and
  // is wired here once the service library is.
  platform::show_message_box(customer_tray::TITLE, "The customer optimizer service is not part of this build yet.");
  ::_exit(1);
}

// The desktop program. Quit signals are blocked before any thread exists
// (the tray's message loop takes them from its signalfd); the process ends
// with _exit once the shell has drained, so no static destructor races a
// thread that is still running.
#include <unistd.h>

#include "platform/process.hpp"
#include "pricewright/customer_web/entry.hpp"

int main() {
  platform::block_quit_signals();
  const int status = customer_web::main(customer_web::MainOptions{});
  ::_exit(status);
}

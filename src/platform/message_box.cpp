/*
 * Writes "<title>: <sentence>" as one line to standard error, retrying EINTR and partial writes
 * and giving up silently on other errors. The catch keeps noexcept even when building the string
 * fails.
 */
#include "platform/message_box.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

void show_message_box(std::string_view title, std::string_view sentence) noexcept {
  try {
    std::string line(title);
    line += ": ";
    line += sentence;
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  } catch (...) {
  }
}

}  // namespace platform

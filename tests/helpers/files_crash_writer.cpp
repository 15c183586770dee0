// Child process for the files tests: starts an atomic replace of argv[1] with
// argv[2] bytes of 'N' and stops for good after the first chunk is written,
// telling the parent "mid" on stdout, so the parent can SIGKILL it mid-write.
// argv[3] == "named" forces the named-temporary-file road.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/files.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  core::files::AtomicWriteOptions options;
  options.temp_prefix = ".crash-";
  options.use_unnamed_temp = !(argc > 3 && std::string(argv[3]) == "named");
  options.on_progress = [](std::size_t) {
    static const char kMid[] = "mid\n";
    (void)!::write(1, kMid, sizeof kMid - 1);
    for (;;) ::pause();
  };
  core::files::atomic_replace(argv[1], std::string(std::strtoul(argv[2], nullptr, 10), 'N'), options);
  return 0;
}

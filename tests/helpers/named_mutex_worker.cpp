// Child process for the named mutex tests.
//   named_mutex_worker loop <folder> <name> <log> <rounds>
//     each round: lock (10 s wait), append "B <pid>", hold briefly, append
//     "E <pid>", unlock. Starts once <log>.go exists. Exit 0, or 2 when a
//     wait timed out.
//   named_mutex_worker hold <folder> <name> <marker>
//     lock, create <marker>, then sleep until killed.
//   named_mutex_worker retake <folder> <name> <marker>
//     lock (10 s wait), hold 20 ms, release and at once lock again, until
//     killed (or after 120 s); appends "held" to <marker> after the first lock. Exit
//     2 when a wait timed out.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/named_mutex.hpp"

namespace {

void append_line(const char* path, const std::string& line) {
  // O_APPEND: each line lands whole at the end, whoever writes.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) std::exit(3);
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(3);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 64;
  const std::string mode = argv[1];
  platform::NamedMutexSettings settings;
  settings.folder = argv[2];
  settings.poll_interval = std::chrono::milliseconds(1);
  const std::string name = argv[3];
  try {
    if (mode == "loop" && argc == 6) {
      const int rounds = std::atoi(argv[5]);
      const std::string pid = std::to_string(getpid());
      // Start together with the other workers: wait for <log>.go.
      const std::string go = std::string(argv[4]) + ".go";
      for (int i = 0; i < 10000 && access(go.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (int i = 0; i < rounds; ++i) {
        auto lock = platform::lock_named_mutex(name, std::chrono::seconds(10), settings);
        if (!lock) return 2;
        append_line(argv[4], "B " + pid + "\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        append_line(argv[4], "E " + pid + "\n");
        lock.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return 0;
    }
    if (mode == "retake") {
      settings.poll_interval = std::chrono::milliseconds(10);
      bool first = true;
      // Ends by itself should the test that started it not kill it.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (std::chrono::steady_clock::now() < end) {
        auto lock = platform::lock_named_mutex(name, std::chrono::seconds(10), settings);
        if (!lock) return 2;
        if (first) append_line(argv[4], "held\n");
        first = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return 0;
    }
    if (mode == "hold") {
      auto lock = platform::lock_named_mutex(name, std::chrono::seconds(10), settings);
      if (!lock) return 2;
      append_line(argv[4], "held\n");
      while (true) pause();
    }
  } catch (const std::exception&) {
    return 4;
  }
  return 64;
}

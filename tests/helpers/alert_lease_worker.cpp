// Child process for the alert queue's cross-process test: once <go> exists,
// leases deliveries from the alert store <db> with a clock fixed at <at>
// until none is left, finishing each as accepted. Prints "leased <id>" per
// lease; a busy store is simply tried again. Exit 0, or 1 on another error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/errors.hpp"
#include "pricewright/notice_backlog.hpp"
#include "support/clock.hpp"

namespace {

template <class F>
auto retry_busy(F&& fn) {
  for (;;) {
    try {
      return fn();
    } catch (const core::SqliteError& e) {
      if (!e.busy()) throw;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: alert_lease_worker <db> <at> <go>\n");
    return 64;
  }
  try {
    const auto clock = std::make_shared<support::ManualClock>(std::strtod(argv[2], nullptr));
    const notice_backlog::AlertQueue queue(notice_backlog::connector(argv[1]), clock);
    while (!std::filesystem::exists(argv[3])) std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (;;) {
      const auto job = retry_busy([&] { return queue.lease(); });
      if (!job) break;
      std::printf("leased %s\n", job->at("id").as_string().c_str());
      std::fflush(stdout);
      retry_busy([&] { return queue.finish(*job, "accepted"); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "worker failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

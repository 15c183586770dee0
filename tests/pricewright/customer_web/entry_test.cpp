/*
 * Runs customer_web::serve_until_interrupted on a thread with a fake service and hooks that
 * capture what it does. on_bound hands over the server so the test can fetch the bootstrap page
 * from its port, and open_url records each address meant for a browser. interrupted waits on an
 * event that the test sets once that page has answered. The tests then check the exit status, the
 * address opened (or that none was opened when ORBISK_VANTREL_NO_BROWSER is set) and the order of
 * the service calls.
 */
#include "pricewright/customer_web/entry.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/threads.hpp"
#include "fakes/fake_service.hpp"
#include "pricewright/customer_web/test_shared.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_env.hpp"

namespace {

using std::chrono::seconds;

struct DevRun {
  std::shared_ptr<fakes::FakeService> service = std::make_shared<fakes::FakeService>();
  core::threads::Event bound;
  core::threads::Event interrupt;
  core::threads::Event opened;
  std::mutex mutex;
  std::vector<std::string> urls;
  std::shared_ptr<customer_web::CustomerHTTPServer> server;
  int status = -1;

  void go() {
    customer_web::DevelopmentOptions o;
    o.static_dir = support::sandbox("dev-static");
    // The hook receives seconds as a double and converts them to a steady_clock duration; it
    // returns whether interrupt was set within that time.
    o.interrupted = [this](double s) {
      return interrupt.wait(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)));
    };
    o.open_url = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(mutex);
      urls.push_back(url);
      opened.set();
    };
    o.on_bound = [this](const std::shared_ptr<customer_web::CustomerHTTPServer>& s) {
      server = s;
      bound.set();
    };
    core::threads::NamedThread loop("dev-loop",
                                    [this, o] { status = customer_web::serve_until_interrupted(service, o); });
    EXPECT_TRUE(bound.wait(seconds(60)));
    EXPECT_EQ(customer_web_test::bootstrap_status(server->port()), "HTTP/1.0 200 OK");
    interrupt.set();
    EXPECT_TRUE(loop.join(seconds(120)));
  }
};

TEST(DevelopmentLoop, ServesUntilInterruptedThenStopsInOrder) {
  support::ScopedEnv env("ORBISK_VANTREL_NO_BROWSER", nullptr);
  DevRun run;
  run.go();
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(run.opened.wait(seconds(60)));
  EXPECT_EQ(run.urls, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(run.server->port()) + "/"});
  std::vector<std::string> ops;
  for (const auto& c : run.service->operations()) ops.push_back(c.operation);
  EXPECT_EQ(ops, (std::vector<std::string>{"view", "begin_shutdown", "shutdown"}));
  // The final shutdown call is given a 25-second timeout.
  EXPECT_EQ(run.service->operations().back().arguments.at("timeout").as_double(), 25.0);
  EXPECT_TRUE(run.server->stopping());
}

TEST(DevelopmentLoop, NoBrowserWhenTheEnvironmentSaysSo) {
  support::ScopedEnv env("ORBISK_VANTREL_NO_BROWSER", "1");
  DevRun run;
  run.go();
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(run.opened.is_set());
}

}  // namespace

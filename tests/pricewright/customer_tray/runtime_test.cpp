/*
 * Drives CustomerRuntime in-process with a FakeService, and once a real steward service, behind a
 * real dashboard server. The browser, error display, close notification and forced exit are
 * replaced by callbacks that record into the fixture and set Events. A test calls start, maybe
 * open, then request_quit, and waits on closed_event or exited before reading the receipts from
 * the profile's shutdown-receipts folder. Receipts record the quit phases (begin, then complete or
 * incomplete, and forced-incomplete when the process is forced out) and are compared after their
 * time is masked.
 */
#include "pricewright/customer_tray/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "fakes/fake_service.hpp"
#include "platform/data_protection.hpp"
#include "pricewright/customer_tray/constants.hpp"
#include "pricewright/customer_web/server.hpp"
#include "pricewright/customer_web/steward_service.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using customer_tray::CustomerRuntime;
using customer_tray::RuntimeOptions;
using std::chrono::seconds;

// One receipt file split into its id (the file name up to the second dash), its phase and its
// contents.
struct Receipt {
  std::string id;
  std::string phase;
  std::string text;
};

// The receipts of a profile, in phase order of their writing.
std::vector<Receipt> receipts(const fs::path& root) {
  std::vector<Receipt> out;
  if (!fs::exists(root / "shutdown-receipts")) return out;
  for (const auto& e : fs::directory_iterator(root / "shutdown-receipts")) {
    const std::string name = e.path().filename().string();
    // The id holds one dash and ends with the pid, so the phase starts after the second dash even
    // when it has its own dash: "x-42-forced-incomplete" plus a five-character suffix gives id
    // "x-42" and phase "forced-incomplete".
    const std::size_t second_dash = name.find('-', name.find('-') + 1);
    out.push_back({name.substr(0, second_dash), name.substr(second_dash + 1, name.size() - second_dash - 6),
                   core::files::read_file(e.path(), 4096)});
  }
  // begin ranks first, forced-incomplete last, and any other phase (complete, incomplete) between
  // them.
  const auto rank = [](const std::string& p) { return p == "begin" ? 0 : p == "forced-incomplete" ? 2 : 1; };
  std::sort(out.begin(), out.end(), [&](const Receipt& a, const Receipt& b) { return rank(a.phase) < rank(b.phase); });
  return out;
}

// The receipt text with its time replaced by "T" once checked against the window.
std::string shape(const Receipt& r, std::time_t from, std::time_t to) {
  // 7 is the length of the {"at": prefix, so start points at the first digit and the number runs
  // to the next comma.
  const std::size_t start = r.text.find("{\"at\": ") + 7;
  const std::size_t end = r.text.find(',', start);
  // The timestamp must fall between the times the test read before start and after the quit.
  const long long at = std::stoll(r.text.substr(start, end - start));
  EXPECT_GE(at, from);
  EXPECT_LE(at, to);
  return r.text.substr(0, start) + "T" + r.text.substr(end);
}

// The exact receipt layout: keys in alphabetical order, provider_retry false and schema_version 1
// in each case, with a trailing newline.
std::string expected(const std::string& phase, bool paused, bool drained) {
  return std::string("{\"at\": T, \"drained\": ") + (drained ? "true" : "false") +
         ", \"paused\": " + (paused ? "true" : "false") + ", \"phase\": \"" + phase +
         "\", \"provider_retry\": false, \"schema_version\": 1}\n";
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeOptions options() {
    RuntimeOptions o;
    // A start must ask for the fixture's profile root; it gets the shared service, which the test
    // then inspects.
    o.service_factory = [this](const fs::path& r) {
      EXPECT_EQ(r, root);
      return service;
    };
    // A real server is built, but the runtime must not ask it to open a browser; launches go
    // through o.browser instead.
    o.server_factory = [this](std::shared_ptr<customer_web::DashboardService> s, bool open_browser) {
      EXPECT_FALSE(open_browser);
      customer_web::ServeOptions so;
      so.open_browser = open_browser;
      so.static_dir = static_dir;
      return customer_web::serve(std::move(s), so);
    };
    o.browser = [this](const std::string& url) {
      // The mutex guards opened and errors because the test reads them from its own thread; the
      // Event lets it wait for the call.
      std::lock_guard<std::mutex> lock(mutex);
      opened.push_back(url);
      opened_event.set();
    };
    o.on_error = [this](const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex);
      errors.push_back(message);
      error_event.set();
    };
    o.on_closed = [this] {
      ++closed_calls;
      closed_event.set();  // last: the test may end once this is set
    };
    // Records the status instead of ending the test process when an exit is forced.
    o.force_exit = [this](int status) {
      exit_status = status;
      exited.set();
    };
    return o;
  }

  std::vector<std::string> opened_urls() {
    std::lock_guard<std::mutex> lock(mutex);
    return opened;
  }

  fs::path root = support::sandbox("runtime") / "Profile";
  fs::path static_dir = support::sandbox("static");
  std::shared_ptr<fakes::FakeService> service = std::make_shared<fakes::FakeService>();
  std::mutex mutex;
  std::vector<std::string> opened;
  std::vector<std::string> errors;
  core::threads::Event opened_event;
  core::threads::Event error_event;
  std::atomic<int> closed_calls{0};
  std::atomic<int> exit_status{-1};
  core::threads::Event exited;
  core::threads::Event closed_event;
};

TEST_F(RuntimeTest, NormalQuitWritesBeginAndCompleteAndClosesOnce) {
  auto runtime = std::make_shared<CustomerRuntime>(root, options());
  const std::time_t t0 = std::time(nullptr);
  runtime->start();
  ASSERT_TRUE(runtime->ready());
  const std::string url = runtime->url();
  // The URL is the exact loopback form with the server's bound port.
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(runtime->server()->port()) + "/");
  runtime->request_quit();
  ASSERT_TRUE(closed_event.wait(seconds(60)));
  runtime->request_quit();  // only tells the service again
  const std::time_t t1 = std::time(nullptr);
  const auto r = receipts(root);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, runtime->receipt_id());
  EXPECT_EQ(r[1].id, runtime->receipt_id());
  EXPECT_EQ(runtime->receipt_id(), r[0].id);
  EXPECT_TRUE(r[0].id.ends_with("-" + std::to_string(::getpid())));
  EXPECT_EQ(shape(r[0], t0, t1), expected("begin", false, false));
  // begin is written before the service pauses or drains, and complete records both done.
  EXPECT_EQ(shape(r[1], t0, t1), expected("complete", true, true));
  EXPECT_EQ(closed_calls.load(), 1);
  EXPECT_FALSE(exited.is_set());
  EXPECT_TRUE(runtime->server()->stopping());
  int begins = 0;
  double timeout = -1;
  // Each request_quit sends begin_shutdown, so two are counted; the timeout handed to shutdown
  // must lie in (0, 30].
  for (const auto& c : service->calls()) {
    begins += c.operation == "begin_shutdown";
    if (c.operation == "shutdown") timeout = c.arguments.at("timeout").as_double();
  }
  EXPECT_EQ(begins, 2);
  EXPECT_GT(timeout, 0.0);
  EXPECT_LE(timeout, 30.0);
  // A runtime cannot be started again after it has quit.
  EXPECT_THROW(runtime->start(), customer_tray::TrayError);
}

// on_closed has returned before closed is set: whoever waits for closed sees
// everything on_closed did (plain, unsynchronised variables here, so
// ThreadSanitizer reports the old order) and may tear down what it used.
TEST_F(RuntimeTest, OnClosedReturnsBeforeClosedIsSet) {
  RuntimeOptions o = options();
  // The fixture's on_closed is removed so only the callback set below runs.
  o.on_closed = nullptr;
  auto runtime = std::make_shared<CustomerRuntime>(root, o);
  int calls = 0;
  bool closed_inside = true;
  std::string note;
  const CustomerRuntime* self = runtime.get();
  runtime->set_on_closed([&calls, &closed_inside, &note, self] {
    // Reads closed() from inside the callback; it must still be unset there.
    closed_inside = self->closed().is_set();
    ++calls;
    note = "tray closed";
  });
  runtime->start();
  runtime->request_quit();
  ASSERT_TRUE(runtime->closed().wait(seconds(60)));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(closed_inside);
  EXPECT_EQ(note, "tray closed");
  EXPECT_EQ(receipts(root).size(), 2u);
}

TEST_F(RuntimeTest, AnUnpausedServiceLeavesAnIncompleteQuitToTheWatchdog) {
  // The service's shutdown comes back unpaused; with a 0.5 timeout the runtime then forces exit
  // status 1.
  service->shutdown_result({false, true});
  RuntimeOptions o = options();
  o.shutdown_timeout = 0.5;
  auto runtime = std::make_shared<CustomerRuntime>(root, o);
  const std::time_t t0 = std::time(nullptr);
  runtime->start();
  runtime->request_quit();
  ASSERT_TRUE(exited.wait(seconds(60)));
  const std::time_t t1 = std::time(nullptr);
  EXPECT_EQ(exit_status.load(), 1);
  // After the forced exit, closed stays unset and on_closed is not called.
  EXPECT_FALSE(runtime->closed().is_set());
  EXPECT_EQ(closed_calls.load(), 0);
  const auto r = receipts(root);
  // Three receipts share one id: begin, incomplete, then forced-incomplete.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(shape(r[0], t0, t1), expected("begin", false, false));
  EXPECT_EQ(r[1].phase, "incomplete");
  EXPECT_EQ(shape(r[1], t0, t1), expected("incomplete", false, false));
  EXPECT_EQ(shape(r[2], t0, t1), expected("forced-incomplete", false, false));
  for (const auto& x : r) EXPECT_EQ(x.id, r[0].id);
}

TEST_F(RuntimeTest, AServiceThatNeverReturnsIsForcedOut) {
  auto entered = std::make_shared<core::threads::Event>();
  auto release = std::make_shared<core::threads::Event>();
  // shutdown blocks until release is set, so only the timeout can end the quit.
  service->hold("shutdown", entered, release);
  RuntimeOptions o = options();
  o.shutdown_timeout = 0.5;
  auto runtime = std::make_shared<CustomerRuntime>(root, o);
  runtime->start();
  runtime->request_quit();
  ASSERT_TRUE(exited.wait(seconds(60)));
  EXPECT_EQ(exit_status.load(), 1);
  const auto r = receipts(root);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].phase, "begin");
  EXPECT_EQ(r[1].phase, "forced-incomplete");
  release->set();  // the drain then ends after the fact
  // Waiting for on_closed keeps the fixture alive until the late drain has finished.
  ASSERT_TRUE(closed_event.wait(seconds(60)));
}

TEST_F(RuntimeTest, AFailingServiceFactoryQuitsWithBeginAndComplete) {
  RuntimeOptions o = options();
  o.service_factory = [](const fs::path&) -> std::shared_ptr<customer_web::DashboardService> {
    throw core::CodedError("customer_profile_already_open");
  };
  auto runtime = std::make_shared<CustomerRuntime>(root, o);
  // start rethrows the factory's error, and closed is already set by the time it does.
  EXPECT_THROW(runtime->start(), core::CodedError);
  EXPECT_TRUE(runtime->closed().is_set());
  ASSERT_TRUE(closed_event.wait(seconds(60)));
  EXPECT_FALSE(runtime->ready());
  const auto r = receipts(root);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].phase, "begin");
  // Even with no service, the quit records begin and complete, and no exit is forced.
  EXPECT_EQ(r[1].phase, "complete");
  EXPECT_EQ(closed_calls.load(), 1);
  EXPECT_FALSE(exited.is_set());
}

TEST_F(RuntimeTest, OpensBeforeReadyLaunchOnceAndLaterOpensOnceEach) {
  auto runtime = std::make_shared<CustomerRuntime>(root, options());
  // Opens before start are remembered and lead to one launch after the runtime is ready.
  runtime->open();
  runtime->open();
  runtime->open();
  EXPECT_TRUE(opened_urls().empty());
  runtime->start();
  ASSERT_TRUE(opened_event.wait(seconds(60)));
  opened_event.clear();
  runtime->open();
  ASSERT_TRUE(opened_event.wait(seconds(60)));
  runtime->request_quit();
  ASSERT_TRUE(closed_event.wait(seconds(60)));
  runtime->open();  // after quitting: nothing
  const auto urls = opened_urls();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], runtime->url());
  EXPECT_EQ(urls[1], runtime->url());
}

TEST_F(RuntimeTest, BrowserFailuresReachTheOwner) {
  struct Case {
    std::function<void()> thrower;
    std::string message;
  } cases[] = {
      {[] { throw customer_tray::TrayError("The default browser is unsupported or missing. Open it: x"); },
       "The default browser is unsupported or missing. Open it: x"},
      {[] { throw std::runtime_error("spawn failed"); }, "The dashboard browser could not be opened."},
  };
  for (const Case& c : cases) {
    errors.clear();
    error_event.clear();
    // Each case gets a fresh root and, at its end, a fresh service, because the previous one has
    // been shut down.
    root = support::sandbox("runtime");
    RuntimeOptions o = options();
    // A TrayError's text reaches on_error unchanged; any other exception becomes the general
    // browser sentence.
    o.browser = [&c](const std::string&) { c.thrower(); };
    auto runtime = std::make_shared<CustomerRuntime>(root, o);
    runtime->start();
    runtime->open();
    ASSERT_TRUE(error_event.wait(seconds(60)));
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(errors, std::vector<std::string>{c.message});
    }
    runtime->request_quit();
    ASSERT_TRUE(closed_event.wait(seconds(60)));
    closed_event.clear();
    service = std::make_shared<fakes::FakeService>();
  }
}

TEST_F(RuntimeTest, AQuitDuringStartWaitsForItAndNothingIsLeftRunning) {
  auto entered = std::make_shared<core::threads::Event>();
  auto release = std::make_shared<core::threads::Event>();
  RuntimeOptions o = options();
  // The factory blocks inside start, so request_quit arrives while start is still running.
  o.service_factory = [&](const fs::path&) {
    entered->set();
    release->wait();
    return std::static_pointer_cast<customer_web::DashboardService>(service);
  };
  auto runtime = std::make_shared<CustomerRuntime>(root, o);
  std::exception_ptr failure;
  core::threads::NamedThread starter("starter", [&] {
    try {
      runtime->start();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(entered->wait(seconds(60)));
  runtime->request_quit();
  release->set();
  starter.join();
  // start fails with the shutting-down TrayError rather than returning with the runtime running.
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const customer_tray::TrayError& e) {
    EXPECT_STREQ(e.what(), "Vantrel is shutting down.");
  }
  ASSERT_TRUE(closed_event.wait(seconds(60)));
  // The service created late is still shut down, no server is built, and the quit writes begin and
  // complete.
  EXPECT_TRUE(service->shutting_down());
  EXPECT_FALSE(runtime->server());
  const auto r = receipts(root);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].phase, "complete");
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // lstat reports a link itself, not its target; 07777 keeps the permission, setuid, setgid and
  // sticky bits.
  return st.st_mode & 07777;
}

// The program on a profile folder someone made open to everyone, under
// umask 0: every file it writes there (databases and their journals,
// credentials, identity, receipts) is private, every folder it makes is
// 0700, and the folder it found keeps its mode.
TEST_F(RuntimeTest, EveryFileTheProgramWritesInItsProfileIsPrivate) {
  const fs::path dir = support::sandbox("private-profile");
  root = dir / "Profile";
  ASSERT_TRUE(fs::create_directory(root));
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  struct Umask {
    // With umask 0 any private mode must come from the program itself; the destructor restores the
    // old mask when the test ends.
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } umask_zero;

  steward_core::ServiceOptions so;
  // The mutex objects and key store live beside the profile, not in it, so they stay out of the
  // mode check below.
  so.profile_lock.folder = dir / "objects";
  so.data_protection = std::make_shared<platform::UserDataProtection>(dir / "keys");
  so.collaborators.uplink = [](const steward_core::UplinkHooks&) { return nullptr; };
  RuntimeOptions o = options();
  o.service_factory = customer_web::steward_service_factory(so);
  auto runtime = std::make_shared<CustomerRuntime>(root, o);
  runtime->start();
  ASSERT_TRUE(runtime->ready());
  const auto service = runtime->service();
  // Each call below writes a different kind of profile data, so the expected files exist before
  // the walk.
  service->save_credentials("key-for-the-test", "secret-for-the-test");
  service->save_ui_preferences("cards", "compact");
  service->alert_action(
      "rule",
      core::json::Object{
          {"code", "rental_started"},
          {"channel", "discord"},
          {"enabled", true},
          {"cooldown", 600},
          {"quiet", core::json::Object{{"timezone", "UTC"}, {"start", "23:00"}, {"end", "06:00"}, {"enabled", true}}}});
  (void)service->view();
  runtime->request_quit();
  ASSERT_TRUE(closed_event.wait(seconds(60)));

  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      // Folders found under the profile must be 0700 and files 0600.
      EXPECT_EQ(mode_of(e.path()), 0700u) << name;
    } else {
      EXPECT_EQ(mode_of(e.path()), 0600u) << name;
      files.push_back(name);
    }
  }
  // The profile folder itself keeps the 0755 the test gave it.
  EXPECT_EQ(mode_of(root), 0755u);
  std::sort(files.begin(), files.end());
  std::string listing;
  for (const auto& f : files) listing += f + " ";
  // These files must be among those found; the full listing is printed on failure.
  for (const char* expected_file :
       {"customer.sqlite3", "alerts.sqlite3", "credentials.dpapi", "vantrel-identity.dpapi"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), expected_file), files.end()) << expected_file << " in " << listing;
  }
  EXPECT_EQ(receipts(root).size(), 2u) << listing;
}

}  // namespace

/*
 * Drives WindowsTray through a fake runtime and a fake backend. FakeRuntime records each open,
 * quit request and error report the tray sends it, and FakeBackend records the notification-icon
 * calls and returns whatever results a test sets. TrayTest builds each tray over a sandbox folder
 * that holds a small valid icon and a named-objects path. Tests post or dispatch window messages
 * and then compare both logs, which shows which messages reached the runtime and in what order the
 * icon was added, versioned and deleted.
 */
#include "pricewright/customer_tray/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/threads.hpp"
#include "platform/single_instance.hpp"
#include "pricewright/customer_tray/constants.hpp"
#include "support/icon.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using customer_tray::WindowsTray;
using std::chrono::seconds;

// The log is guarded by a mutex because in AnotherProcessCanPostOnlyTheOpenMessage the tray calls
// in from its loop thread while the test reads the log; the two events let a test wait for an open
// or an error report.
class FakeRuntime : public customer_tray::TrayRuntime {
 public:
  void open() override {
    record("open");
    // The call is recorded before the throw, so a failing open still shows as "open" in the log,
    // followed by the error entry.
    if (fail_open) throw std::runtime_error("open failed");
    opened.set();
  }
  void request_quit() override { record("request_quit"); }
  void report_error(const std::string& message) override {
    record("error:" + message);
    reported.set();
  }
  // Returns a copy taken under the lock, so a caller can compare it while the tray keeps
  // appending.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  bool fail_open = false;
  core::threads::Event opened;
  core::threads::Event reported;

 private:
  void record(std::string s) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(std::move(s));
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

// Records each icon call in order; add_ok and version_ok set what add_icon and set_version return,
// and menu_choice is the item track_menu reports as picked, 0 for none.
class FakeBackend : public customer_tray::TrayBackend {
 public:
  bool add_icon(const std::string& tip) override {
    log.push_back("add:" + tip);
    return add_ok;
  }
  bool set_version() override {
    log.push_back("version");
    return version_ok;
  }
  void delete_icon() override { log.push_back("delete"); }
  int track_menu() override {
    log.push_back("menu");
    return menu_choice;
  }
  std::vector<std::string> log;
  bool add_ok = true;
  bool version_ok = true;
  int menu_choice = 0;
};

class TrayTest : public ::testing::Test {
 protected:
  // CreateFailuresHaveTheirSentences calls this again for each case, so every case starts with a
  // fresh sandbox and an intact icon; a case that puts a file at objects.folder makes window
  // creation fail.
  void SetUp() override {
    folder = support::sandbox("tray");
    icon = folder / "Orbisk.ico";
    support::write_tiny_icon(icon);
    objects.folder = folder / "objects";
  }
  // Reads backend and runtime when called, so a test that replaces backend must do so before
  // making the tray.
  std::unique_ptr<WindowsTray> make_tray() {
    customer_tray::TrayOptions o;
    o.icon = icon;
    o.backend = backend;
    o.named_objects = objects;
    return std::make_unique<WindowsTray>("OrbiskVantrel-test", runtime, o);
  }
  fs::path folder;
  fs::path icon;
  platform::NamedMutexSettings objects;
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

const std::string ADD = std::string("add:Orbisk Vantrel \xe2\x80\x94 Open / Quit");

TEST_F(TrayTest, TheWindowProcedureDrivesTheRuntimeUntilTheDrainEndsTheLoop) {
  auto tray = make_tray();
  tray->create();
  EXPECT_TRUE(tray->has_window());
  EXPECT_TRUE(tray->icon_added());
  // This is set before run(), so the right-button-up message below picks Quit from the menu.
  backend->menu_choice = customer_tray::MENU_QUIT;
  using customer_tray::WM_TRAY;
  // Posting only queues the messages; run() handles them later, in the order they were posted.
  tray->post(WM_TRAY, 0, customer_tray::NIN_SELECT);
  tray->post(WM_TRAY, 0, customer_tray::NIN_KEYSELECT);
  // The double-click still opens, so only the low bits of the last argument select the event.
  tray->post(WM_TRAY, 0, 0x70000 | customer_tray::WM_LBUTTONDBLCLK);  // high bits carry the icon id
  tray->post(WM_TRAY, 0, 512);                                        // a mouse move: nothing
  tray->post(WM_TRAY, 0, customer_tray::WM_RBUTTONUP);                // menu: Quit
  tray->post(customer_tray::WM_OPEN);
  tray->post(platform::WM_CLOSE);  // only asks to quit; the window stays
  // The tray adds the icon and sets its version again, which gives the second ADD, "version" pair
  // in the backend log.
  tray->post(customer_tray::WM_TASKBAR_CREATED);
  tray->post(12345);  // anything else: default handling
  tray->close_async();
  tray->run();  // returns once WM_DRAINED destroyed the window
  EXPECT_FALSE(tray->has_window());
  EXPECT_FALSE(tray->icon_added());
  // Select, key select and double-click each open; the menu asks to quit; WM_OPEN opens; WM_CLOSE
  // asks to quit.
  EXPECT_EQ(runtime->log(), (std::vector<std::string>{"open", "open", "open", "request_quit", "open", "request_quit"}));
  EXPECT_EQ(backend->log, (std::vector<std::string>{ADD, "version", "menu", ADD, "version", "delete"}));
  EXPECT_FALSE(tray->post(customer_tray::WM_OPEN));
  tray->close();  // only the class and the icon are left to free
  EXPECT_FALSE(tray->class_registered());
  EXPECT_FALSE(tray->icon_loaded());
  // This close makes no backend call, because the icon was already deleted when the window was
  // destroyed.
  EXPECT_EQ(backend->log.size(), 6u);
}

// Both menu choices show the menu, but only MENU_OPEN reaches the runtime; a choice of 0 does
// nothing.
TEST_F(TrayTest, MenuOpenAndNothing) {
  auto tray = make_tray();
  tray->create();
  backend->menu_choice = customer_tray::MENU_OPEN;
  tray->window_procedure(customer_tray::WM_TRAY, 0, customer_tray::WM_CONTEXTMENU);
  backend->menu_choice = 0;
  tray->window_procedure(customer_tray::WM_TRAY, 0, customer_tray::WM_CONTEXTMENU);
  EXPECT_EQ(runtime->log(), std::vector<std::string>{"open"});
  tray->close();
  EXPECT_EQ(backend->log, (std::vector<std::string>{ADD, "version", "menu", "menu", "delete"}));
}

// A missing, non-icon, one-byte-short or directory icon fails before any backend call. A failed
// add logs only ADD, with no delete. A failed version deletes the icon it added. A file where the
// objects folder belongs fails window creation.
TEST_F(TrayTest, CreateFailuresHaveTheirSentences) {
  struct Case {
    std::function<void()> arrange;
    std::string sentence;
    std::vector<std::string> backend_log;
  } cases[] = {
      {[&] { fs::remove(icon); }, "The Vantrel tray icon asset is unavailable.", {}},
      {[&] { std::ofstream(icon) << "not an icon"; }, "The Vantrel tray icon asset is unavailable.", {}},
      {[&] {
         std::string bytes = support::tiny_icon_bytes();
         std::ofstream(icon, std::ios::binary) << bytes.substr(0, bytes.size() - 1);
       },
       "The Vantrel tray icon asset is unavailable.",
       {}},
      {[&] {
         fs::remove(icon);
         fs::create_directories(icon);
       },
       "The Vantrel tray icon asset is unavailable.",
       {}},
      {[&] { backend->add_ok = false; }, "The Windows notification icon could not be added.", {ADD}},
      {[&] { backend->version_ok = false; },
       "The Windows notification icon version could not be set.",
       {ADD, "version", "delete"}},
      {[&] { std::ofstream(folder / "objects") << "a file, not a folder"; },
       "The customer tray window could not be created.",
       {}},
  };
  for (const Case& c : cases) {
    // SetUp rewrites the icon and the backend is replaced, so each case breaks exactly one thing
    // against an empty log.
    SetUp();
    backend = std::make_shared<FakeBackend>();
    c.arrange();
    auto tray = make_tray();
    try {
      tray->create();
      ADD_FAILURE() << "created: " << c.sentence;
    } catch (const customer_tray::TrayError& e) {
      EXPECT_EQ(std::string(e.what()), c.sentence);
    }
    EXPECT_FALSE(tray->icon_added());
    // Closing after a failed create must add nothing to the backend log.
    tray->close();
    EXPECT_EQ(backend->log, c.backend_log) << c.sentence;
  }
}

// A throwing open is caught inside window_procedure, which still returns 0; TRAY_ACTION_FAILED
// goes to report_error and the window survives.
TEST_F(TrayTest, AFailingActionIsReportedAndTheLoopGoesOn) {
  runtime->fail_open = true;
  auto tray = make_tray();
  tray->create();
  EXPECT_EQ(tray->window_procedure(customer_tray::WM_OPEN, 0, 0), 0);
  EXPECT_EQ(runtime->log(),
            (std::vector<std::string>{"open", "error:" + std::string(customer_tray::TRAY_ACTION_FAILED)}));
  EXPECT_TRUE(tray->has_window());
  tray->close();
}

// The loop runs on its own thread. platform::post_to_window finds the tray by name in the objects
// folder: it refuses WM_CLOSE and refuses a wrong name.
TEST_F(TrayTest, AnotherProcessCanPostOnlyTheOpenMessage) {
  auto tray = make_tray();
  core::threads::Event created;
  std::exception_ptr failure;
  core::threads::NamedThread loop("tray-loop", [&] {
    try {
      tray->create();
      created.set();
      tray->run();
    } catch (...) {
      failure = std::current_exception();
      created.set();
    }
  });
  // created is also set on failure, so this wait does not run out its 60 seconds; the failure
  // check then stops the test.
  ASSERT_TRUE(created.wait(seconds(60)));
  ASSERT_FALSE(failure);
  EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-test", platform::WM_CLOSE, objects));
  EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-other", customer_tray::WM_OPEN, objects));
  EXPECT_TRUE(platform::post_to_window("OrbiskVantrel-test", customer_tray::WM_OPEN, objects));
  ASSERT_TRUE(runtime->opened.wait(seconds(60)));
  tray->close_async();
  ASSERT_TRUE(loop.join(seconds(60)));
  EXPECT_EQ(runtime->log(), std::vector<std::string>{"open"});
  // The window's socket is gone with the window.
  EXPECT_FALSE(platform::post_to_window("OrbiskVantrel-test", customer_tray::WM_OPEN, objects));
  // Destroying the window leaves no .sock file behind in the objects folder.
  for (const auto& e : fs::directory_iterator(objects.folder)) EXPECT_NE(e.path().extension(), ".sock");
}

TEST(IconFile, TheTinyIconIsValid) {
  const fs::path p = support::sandbox("icon") / "a.ico";
  support::write_tiny_icon(p);
  EXPECT_TRUE(customer_tray::valid_icon_file(p));
  // The icon the program ships.
  EXPECT_TRUE(
      customer_tray::valid_icon_file(std::string(PW_SOURCE_DIR) + "/src/pricewright/customer_static/Orbisk.ico"));
}

}  // namespace

#pragma once
// WindowsTray: the running program's only native interface. A hidden window
// whose class name identifies the profile (so a second start can post it
// the open message), a notification icon with a two-item menu, and the
// window procedure that turns clicks, the menu, the open message and the
// window close into the runtime's open and request_quit, and the drain's
// completion (WM_DRAINED) into the end of the message loop. On Linux the
// window is an InstanceWindow (platform/single_instance.hpp), the loop a
// platform::MessageLoop whose signals arrive as WM_CLOSE, and the icon a
// TrayBackend (headless here); message numbers keep their Windows values.
//
// Threads: create, run, close and the window procedure belong to the thread
// that runs the loop (the main thread); close_async may be called from any
// thread (the drain's), it only posts a message.
// Lifetimes: the runtime outlives the tray.
// Throws: TrayError with the sentences of each step.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/message_loop.hpp"
#include "platform/named_mutex.hpp"
#include "platform/single_instance.hpp"
#include "pricewright/customer_tray/runtime.hpp"

namespace customer_tray {

// Notification-area events and the menu, as the window procedure reads them.
inline constexpr std::uint32_t NIN_SELECT = 1024;
inline constexpr std::uint32_t NIN_KEYSELECT = 1025;
inline constexpr std::uint32_t WM_LBUTTONDBLCLK = 515;
inline constexpr std::uint32_t WM_CONTEXTMENU = 123;
inline constexpr std::uint32_t WM_RBUTTONUP = 517;
inline constexpr int MENU_OPEN = 1;
inline constexpr int MENU_QUIT = 2;
// The number the shell's "TaskbarCreated" message has in this process.
inline constexpr std::uint32_t WM_TASKBAR_CREATED = 0xC000;
inline constexpr const char* TRAY_TIP = "Orbisk Vantrel \u2014 Open / Quit";
inline constexpr const char* TRAY_ACTION_FAILED =
    "The Vantrel tray action failed. Pricing can be paused from the dashboard.";

// The notification icon and its popup menu.
class TrayBackend {
 public:
  virtual ~TrayBackend();
  virtual bool add_icon(const std::string& tip) = 0;  // NIM_ADD
  virtual bool set_version() = 0;                     // NIM_SETVERSION 4
  virtual void delete_icon() = 0;                     // NIM_DELETE
  // Shows the menu ("Open" 1, "Quit" 2); the chosen command, 0 for none.
  virtual int track_menu() = 0;
};

// No desktop icon: adding always works, the menu chooses nothing; the
// owner's commands arrive as posted messages (WM_TRAY, WM_OPEN, WM_CLOSE).
class HeadlessTrayBackend final : public TrayBackend {
 public:
  bool add_icon(const std::string& tip) override;
  bool set_version() override { return true; }
  void delete_icon() override {}
  int track_menu() override { return 0; }
};

// True when the file is a readable icon file: an ICONDIR with at least one
// entry, every entry's image inside the file and starting as PNG or BMP data.
bool valid_icon_file(const std::filesystem::path& path);

struct TrayOptions {
  std::filesystem::path icon;                  // empty: ICON()
  std::shared_ptr<TrayBackend> backend;        // empty: headless
  platform::NamedMutexSettings named_objects;  // where the window's socket lives
  std::vector<int> quit_signals;               // delivered as WM_CLOSE; empty: none
};

class WindowsTray {
 public:
  WindowsTray(std::string class_name, std::shared_ptr<TrayRuntime> runtime, TrayOptions options = {});
  ~WindowsTray();
  WindowsTray(const WindowsTray&) = delete;
  WindowsTray& operator=(const WindowsTray&) = delete;

  void create();
  void add_icon();
  void remove_icon();
  void menu();
  void close_async();
  void run();
  void close();

  // The window procedure; the loop dispatches every message here.
  std::int64_t window_procedure(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam);
  // PostMessage to the tray's own window (tests and the headless icon).
  bool post(std::uint32_t message, std::uint64_t wparam = 0, std::int64_t lparam = 0);

  const std::string& class_name() const noexcept { return class_name_; }
  bool has_window() const noexcept { return window_alive_.load(); }
  bool icon_added() const noexcept { return added_; }
  bool class_registered() const noexcept { return class_registered_; }
  bool icon_loaded() const noexcept { return icon_loaded_; }

 private:
  void destroy_window();

  std::string class_name_;
  std::shared_ptr<TrayRuntime> runtime_;
  TrayOptions options_;
  std::shared_ptr<TrayBackend> backend_;
  platform::MessageLoop loop_;
  std::unique_ptr<platform::InstanceWindow> window_;
  std::atomic<bool> window_alive_{false};
  bool added_ = false;
  bool class_registered_ = false;
  bool icon_loaded_ = false;
};

}  // namespace customer_tray

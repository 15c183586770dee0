/*
 * Drives the notification icon and the hidden window for one runtime. create checks the icon file,
 * makes the window, attaches it to the message loop and adds the icon through the backend. run
 * passes the loop's messages to window_procedure while the window lives, and tray events, menu
 * choices and WM_OPEN turn into runtime open or quit calls. WM_DRAINED, posted by close_async
 * after the drain, removes the icon and destroys the window, which ends the loop.
 */
#include "pricewright/customer_tray/tray.hpp"

#include <cstring>

#include "core/files.hpp"
#include "pricewright/customer_tray/constants.hpp"
#include "pricewright/customer_web/server.hpp"

namespace customer_tray {

namespace {

// These read little-endian values; the caller must check that the bytes exist.
std::uint32_t le16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le32(const std::string& b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

}  // namespace

std::filesystem::path ICON() { return customer_web::STATIC() / ICON_FILE; }

TrayBackend::~TrayBackend() = default;

bool HeadlessTrayBackend::add_icon(const std::string&) { return true; }

bool valid_icon_file(const std::filesystem::path& path) {
  std::string b;
  try {
    // The read is given a 4 MiB limit; any read failure counts as an invalid icon.
    b = core::files::read_file(path, std::size_t{4} * 1024 * 1024);
  } catch (...) {
    return false;
  }
  // The header needs a zero first field, type 1 and a non-zero count; a count of 2 needs 6 + 32 =
  // 38 bytes of directory.
  if (b.size() < 6 || le16(b, 0) != 0 || le16(b, 2) != 1) return false;
  const std::size_t count = le16(b, 4);
  if (count == 0 || b.size() < 6 + 16 * count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    // Sizes are widened to 64 bits, so offset + size of two 32-bit values cannot overflow. Each
    // image must lie past the directory and inside the file.
    const std::uint64_t size = le32(b, entry + 8);
    const std::uint64_t offset = le32(b, entry + 12);
    if (size < 8 || offset < 6 + 16 * count || offset + size > b.size()) return false;
    const bool png = b.compare(offset, 8, "\x89PNG\r\n\x1a\n") == 0;
    // Each image starts either with the PNG signature or, when it is at least 40 bytes long, with
    // the 32-bit value 40. The size >= 8 check already guarantees the 8 bytes compared.
    const bool bmp = size >= 40 && le32(b, offset) == 40;
    if (!png && !bmp) return false;
  }
  return true;
}

WindowsTray::WindowsTray(std::string class_name, std::shared_ptr<TrayRuntime> runtime, TrayOptions options)
    : class_name_(std::move(class_name)), runtime_(std::move(runtime)), options_(std::move(options)) {
  // Without a backend, the headless one is used, and its add_icon always succeeds.
  backend_ = options_.backend ? options_.backend : std::make_shared<HeadlessTrayBackend>();
  if (!options_.quit_signals.empty()) loop_.watch_signals(options_.quit_signals);
}

WindowsTray::~WindowsTray() {
  try {
    close();
  } catch (...) {
  }
}

void WindowsTray::create() {
  const std::filesystem::path icon = options_.icon.empty() ? ICON() : options_.icon;
  if (!valid_icon_file(icon)) throw TrayError("The Vantrel tray icon asset is unavailable.");
  icon_loaded_ = true;
  class_registered_ = true;
  try {
    window_ = platform::InstanceWindow::create(class_name_, {WM_OPEN}, options_.named_objects);
  } catch (...) {
    throw TrayError("The customer tray window could not be created.");
  }
  loop_.set_window(window_.get());
  window_alive_ = true;
  add_icon();
}

void WindowsTray::add_icon() {
  if (!backend_->add_icon(TRAY_TIP)) throw TrayError("The Windows notification icon could not be added.");
  added_ = true;
  // A failed version step removes the icon just added, so no half-set icon remains.
  if (!backend_->set_version()) {
    remove_icon();
    throw TrayError("The Windows notification icon version could not be set.");
  }
}

void WindowsTray::remove_icon() {
  if (!added_) return;
  backend_->delete_icon();
  added_ = false;
}

void WindowsTray::menu() {
  const int command = backend_->track_menu();
  post(platform::WM_NULL);
  if (command == MENU_OPEN) {
    runtime_->open();
  } else if (command == MENU_QUIT) {
    runtime_->request_quit();
  }
}

bool WindowsTray::post(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
  if (!window_alive_) return false;
  return loop_.post(platform::WindowMessage{message, wparam, lparam});
}

void WindowsTray::close_async() {
  if (window_alive_) post(WM_DRAINED);
}

void WindowsTray::destroy_window() {
  loop_.set_window(nullptr);
  window_.reset();
  // DestroyWindow sends WM_DESTROY before it returns.
  window_procedure(platform::WM_DESTROY, 0, 0);
}

std::int64_t WindowsTray::window_procedure(std::uint32_t message, std::uint64_t, std::int64_t lparam) {
  try {
    if (message == WM_TASKBAR_CREATED) {
      // The icon is registered again; clearing added_ first means a failed re-add leaves nothing
      // for remove_icon to delete.
      added_ = false;
      add_icon();
      return 0;
    }
    if (message == WM_OPEN) {
      runtime_->open();
      return 0;
    }
    if (message == WM_TRAY) {
      // Only the low 16 bits of lparam carry the tray event.
      const std::uint32_t event = static_cast<std::uint32_t>(lparam) & 0xFFFFu;
      if (event == NIN_SELECT || event == NIN_KEYSELECT || event == WM_LBUTTONDBLCLK) {
        runtime_->open();
      } else if (event == WM_CONTEXTMENU || event == WM_RBUTTONUP) {
        menu();
      }
      return 0;
    }
    if (message == platform::WM_CLOSE) {
      runtime_->request_quit();
      return 0;
    }
    if (message == WM_DRAINED) {
      remove_icon();
      // This runs on the loop thread, so the window is destroyed by the thread that dispatches its
      // messages.
      if (window_alive_) destroy_window();
      return 0;
    }
    if (message == platform::WM_DESTROY) {
      // Clearing window_alive_ stops further dispatch and posting, and the quit message makes run
      // return.
      window_alive_ = false;
      loop_.post_quit(0);
      return 0;
    }
  } catch (...) {
    // report_error shows the message on a thread of its own, never this one.
    runtime_->report_error(TRAY_ACTION_FAILED);
  }
  return 0;  // default handling
}

void WindowsTray::run() {
  try {
    loop_.run([this](const platform::WindowMessage& m) {
      // Messages that arrive after the window has died are dropped.
      if (window_alive_) window_procedure(m.message, m.wparam, m.lparam);
    });
  } catch (...) {
    throw TrayError("The Windows tray message loop failed.");
  }
}

void WindowsTray::close() {
  // Each step checks its own flag, so a second call, e.g. from the destructor after run_customer's
  // close, skips removal and destruction.
  remove_icon();
  if (window_alive_) destroy_window();
  class_registered_ = false;
  icon_loaded_ = false;
}

}  // namespace customer_tray

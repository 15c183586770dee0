#pragma once
// The dashboard URL check and the browser launch. The default browser is
// the desktop's default http handler (platform/default_browser.hpp), taken
// only when its program is one of the known browsers; it is started with
// exactly three arguments (program, new-window switch, URL), never through
// a shell, detached and without our descriptors.
// Threads: pure functions apart from the process start; any thread.
// Throws: TrayError with the sentences below; open_dashboard also passes on
// what the spawn throws.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/default_browser.hpp"

namespace customer_tray {

// The same text, or TrayError "The app's exact loopback dashboard URL is
// unavailable." unless it is http://127.0.0.1:<port 1..65535>/ exactly.
std::string validate_dashboard_url(const std::string& url);

struct BrowserLookup {
  // The handler's command as registered; absent: read from the desktop.
  std::optional<std::string> registry_command;
  // Where the desktop's settings are; absent: from the environment.
  std::optional<platform::XdgDirs> xdg;
  // Folders a bare program name is looked up in; absent: PATH.
  std::optional<std::vector<std::string>> search_path;
};

// The browser's argument list: absolute program path, "--new-window" (the
// Chromium family) or "-new-window" (Firefox), the URL.
std::vector<std::string> browser_command(const std::string& url, const BrowserLookup& lookup = {});

using CommandProvider = std::function<std::vector<std::string>(const std::string& url)>;
using Spawn = std::function<pid_t(const std::vector<std::string>& argv)>;

// Checks the URL, takes the command and starts it; returns the process id
// without waiting for it.
pid_t open_dashboard(const std::string& url, const CommandProvider& command_provider = {}, const Spawn& spawn = {});

// %NAME%, $NAME and ${NAME} replaced by the environment's values; references
// to unset variables stay as written.
std::string expand_environment(const std::string& text);

}  // namespace customer_tray

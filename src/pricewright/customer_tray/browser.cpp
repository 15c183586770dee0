/*
 * Builds and launches the command that opens the loopback dashboard in a new browser window.
 * validate_dashboard_url is the gate: both browser_command and open_dashboard run it before
 * anything else. browser_command takes the default HTTP handler command, either injected or looked
 * up through XDG, and expands environment references in it. It then takes the program path,
 * accepts only the file names in KNOWN_BROWSERS, and resolves bare names through PATH.
 * open_dashboard spawns the resulting argv detached, unless a test injects a command provider or a
 * spawner. Every refusal is a TrayError whose message is meant for the user.
 */
#include "pricewright/customer_tray/browser.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "pricewright/customer_tray/constants.hpp"

namespace customer_tray {

namespace {

namespace fs = std::filesystem;

// executable is compared with the lowercased file name of the handler's program; new_window is the
// flag placed between that program and the URL.
struct KnownBrowser {
  const char* executable;
  const char* new_window;
};
// The Chromium family takes "--new-window", Firefox "-new-window".
constexpr KnownBrowser KNOWN_BROWSERS[] = {
    {"chromium", "--new-window"},
    {"chromium-browser", "--new-window"},
    {"google-chrome", "--new-window"},
    {"google-chrome-stable", "--new-window"},
    {"google-chrome-beta", "--new-window"},
    {"google-chrome-unstable", "--new-window"},
    {"chrome", "--new-window"},
    {"microsoft-edge", "--new-window"},
    {"microsoft-edge-stable", "--new-window"},
    {"microsoft-edge-beta", "--new-window"},
    {"microsoft-edge-dev", "--new-window"},
    {"msedge", "--new-window"},
    {"brave", "--new-window"},
    {"brave-browser", "--new-window"},
    {"brave-browser-stable", "--new-window"},
    {"brave-browser-beta", "--new-window"},
    {"brave-browser-nightly", "--new-window"},
    {"firefox", "-new-window"},
    {"firefox-esr", "-new-window"},
    {"firefox-bin", "-new-window"},
};

bool is_name_char(char c) { return core::text::is_ascii_alnum(c) || c == '_'; }

// Splits PATH on ':' and keeps empty entries, so "/usr/bin::/bin" gives "/usr/bin", "" and "/bin";
// an unset or empty PATH gives no folders.
std::vector<std::string> path_folders() {
  std::vector<std::string> out;
  const char* p = std::getenv("PATH");
  std::string_view s = p ? p : "";
  while (!s.empty()) {
    const std::size_t colon = s.find(':');
    out.emplace_back(s.substr(0, colon));
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

TrayError::~TrayError() = default;

std::string validate_dashboard_url(const std::string& url) {
  static const std::string prefix = "http://127.0.0.1:";
  const auto refuse = [] { return TrayError("The app's exact loopback dashboard URL is unavailable."); };
  // The size check leaves at least one character between the prefix and the final '/', so
  // digits.front() below is never read on an empty view.
  if (url.compare(0, prefix.size(), prefix) != 0 || url.size() < prefix.size() + 2 || url.back() != '/') {
    throw refuse();
  }
  const std::string_view digits = std::string_view(url).substr(prefix.size(), url.size() - prefix.size() - 1);
  if (!core::text::is_ascii_digits(digits) || digits.size() > 5 || digits.front() == '0') {
    throw refuse();
  }
  // At most five digits, so stol cannot overflow.
  const long port = std::stol(std::string(digits));
  if (port < 1 || port > 65535) throw refuse();
  return url;
}

// Replaces %NAME%, ${NAME} and $NAME with the variable's value when it is set. A reference that
// fails copies only its first character, and scanning resumes right after it. So with A unset,
// "%A%B%" keeps "%A" and then tries "%B%". "%%" is kept as is.
std::string expand_environment(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '%') {
      const std::size_t end = text.find('%', i + 1);
      if (end != std::string::npos && end > i + 1) {
        const std::string name = text.substr(i + 1, end - i - 1);
        if (const char* v = std::getenv(name.c_str()); v && name.find('=') == std::string::npos) {
          out += v;
          i = end + 1;
          continue;
        }
      }
    } else if (c == '$' && i + 1 < text.size()) {
      if (text[i + 1] == '{') {
        const std::size_t end = text.find('}', i + 2);
        if (end != std::string::npos && end > i + 2) {
          const std::string name = text.substr(i + 2, end - i - 2);
          if (const char* v = std::getenv(name.c_str()); v && name.find('=') == std::string::npos) {
            out += v;
            i = end + 1;
            continue;
          }
        }
      } else if (is_name_char(text[i + 1])) {
        std::size_t end = i + 1;
        while (end < text.size() && is_name_char(text[end])) ++end;
        const std::string name = text.substr(i + 1, end - i - 1);
        if (const char* v = std::getenv(name.c_str())) {
          out += v;
          i = end;
          continue;
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Returns {absolute normalized program, new-window flag, url}. An injected registry_command takes
// precedence over the XDG lookup, and any exception from that lookup becomes a TrayError.
std::vector<std::string> browser_command(const std::string& url, const BrowserLookup& lookup) {
  validate_dashboard_url(url);
  std::string registered;
  if (lookup.registry_command) {
    registered = *lookup.registry_command;
  } else {
    try {
      registered =
          platform::default_http_handler_command(lookup.xdg ? *lookup.xdg : platform::XdgDirs::from_environment());
    } catch (const std::exception&) {
      throw TrayError("The default browser could not be resolved. Open the local dashboard manually: " + url);
    }
  }
  const std::string command = expand_environment(registered);
  // Optional blanks, then a path in double quotes or a path without blanks
  // or quotes, then a blank or the end.
  std::size_t i = 0;
  while (i < command.size() && core::text::is_ascii_space(command[i])) ++i;
  std::string program;
  bool matched = false;
  // A quoted path must be non-empty and be followed by a blank or the end. For example, "\"/opt/a
  // b/chrome\" %u" gives "/opt/a b/chrome".
  if (i < command.size() && command[i] == '"') {
    const std::size_t end = command.find('"', i + 1);
    if (end != std::string::npos && end > i + 1) {
      program = command.substr(i + 1, end - i - 1);
      matched = end + 1 == command.size() || core::text::is_ascii_space(command[end + 1]);
    }
  } else if (i < command.size()) {
    std::size_t end = i;
    while (end < command.size() && !core::text::is_ascii_space(command[end]) && command[end] != '"') {
      ++end;
    }
    program = command.substr(i, end - i);
    matched = !program.empty() && (end == command.size() || core::text::is_ascii_space(command[end]));
  }
  if (!matched) {
    throw TrayError("The default browser handler is unsupported. Open the local dashboard manually: " + url);
  }
  const auto missing = [&] {
    return TrayError("The default browser is unsupported or missing. Open the local dashboard manually: " + url);
  };
  fs::path path(program);
  // Only the lowercased file name counts, so "/usr/bin/Firefox" matches "firefox" whatever its
  // folder.
  const std::string name = core::text::ascii_lower(path.filename().string());
  const KnownBrowser* known = nullptr;
  for (const KnownBrowser& b : KNOWN_BROWSERS) {
    if (name == b.executable) known = &b;
  }
  if (!known) throw missing();
  // Only absolute PATH folders are tried, and the first one holding a regular file of that name
  // wins.
  if (program.find('/') == std::string::npos) {
    // A desktop entry may name its program bare, to be found in PATH.
    path.clear();
    for (const std::string& folder : lookup.search_path ? *lookup.search_path : path_folders()) {
      if (folder.empty() || folder.front() != '/') continue;
      std::error_code ec;
      if (fs::is_regular_file(fs::path(folder) / program, ec)) {
        path = fs::path(folder) / program;
        break;
      }
    }
  }
  std::error_code ec;
  // This also refuses a bare name found in no folder (path cleared above) and a relative path with
  // a slash such as "bin/firefox".
  if (path.empty() || !path.is_absolute() || !fs::is_regular_file(path, ec)) throw missing();
  return {path.lexically_normal().string(), known->new_window, url};
}

// Validates again because an injected provider skips browser_command's own check.
pid_t open_dashboard(const std::string& url, const CommandProvider& command_provider, const Spawn& spawn) {
  validate_dashboard_url(url);
  const std::vector<std::string> argv = command_provider ? command_provider(url) : browser_command(url);
  return spawn ? spawn(argv) : platform::spawn_detached(argv);
}

}  // namespace customer_tray

/*
 * Finds the command of the desktop's default http handler. It builds an ordered list of
 * mimeapps.list files: config home, then config dirs, then each applications folder. In each file
 * it reads x-scheme-handler/http from [Default Applications]. Each semicolon-separated desktop id
 * in that value is looked up in the applications folders in order. The first non-empty Exec= value
 * is returned; when none is found, FileError(ENOENT) is thrown.
 */
#include "platform/default_browser.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/errors.hpp"
#include "core/files.hpp"

namespace platform {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // A relative or empty value gives nullopt, so the caller's value_or default applies.
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::vector<fs::path> path_list(const char* name, std::vector<fs::path> fallback) {
  const char* v = std::getenv(name);
  // Only an unset or empty variable uses the fallback. A set value whose entries are all relative
  // gives an empty list; for example "a:/b::" gives just {"/b"}.
  if (!v || !*v) return fallback;
  std::vector<fs::path> out;
  std::string_view s = v;
  while (!s.empty()) {
    const std::size_t colon = s.find(':');
    const std::string_view item = s.substr(0, colon);
    if (!item.empty() && item.front() == '/') out.emplace_back(std::string(item));
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The value of `key` in `section` of a desktop-style key file.
std::optional<std::string> key_file_value(const fs::path& file, std::string_view section, std::string_view key) {
  std::string text;
  try {
    text = core::files::read_file(file, std::size_t{1024} * 1024);
  } catch (const core::FileError&) {
    // Any read failure, a missing file included, counts as no value.
    return std::nullopt;
  }
  bool inside = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string t = trim(rest.substr(0, nl));
    // A last line without a newline is still examined.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') {
      // "[Desktop Entry]" gives substr(1, size-2) == "Desktop Entry". A header that does not end
      // in ']' turns inside off.
      inside = t.back() == ']' && std::string_view(t).substr(1, t.size() - 2) == section;
      continue;
    }
    if (!inside) continue;
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Both sides of '=' are trimmed, so "Exec = foo" matches "Exec". The first match in the
    // section wins, and later duplicates are ignored.
    if (trim(std::string_view(t).substr(0, eq)) == key) return trim(std::string_view(t).substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

XdgDirs XdgDirs::from_environment() {
  XdgDirs d;
  const std::optional<fs::path> home = absolute_env("HOME");
  // Without HOME or XDG_CONFIG_HOME the path stays empty and is skipped when the lists are built.
  d.config_home = absolute_env("XDG_CONFIG_HOME").value_or(home ? *home / ".config" : fs::path());
  d.config_dirs = path_list("XDG_CONFIG_DIRS", {"/etc/xdg"});
  d.data_home = absolute_env("XDG_DATA_HOME").value_or(home ? *home / ".local/share" : fs::path());
  d.data_dirs = path_list("XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"});
  return d;
}

std::string default_http_handler_command(const XdgDirs& dirs) {
  std::vector<fs::path> lists;
  if (!dirs.config_home.empty()) lists.push_back(dirs.config_home / "mimeapps.list");
  for (const fs::path& d : dirs.config_dirs) lists.push_back(d / "mimeapps.list");
  std::vector<fs::path> app_dirs;
  if (!dirs.data_home.empty()) app_dirs.push_back(dirs.data_home / "applications");
  for (const fs::path& d : dirs.data_dirs) app_dirs.push_back(d / "applications");
  for (const fs::path& d : app_dirs) lists.push_back(d / "mimeapps.list");

  for (const fs::path& list : lists) {
    const std::optional<std::string> handlers = key_file_value(list, "Default Applications", "x-scheme-handler/http");
    if (!handlers) continue;
    std::string_view rest = *handlers;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string id = trim(rest.substr(0, semi));
      // "a.desktop;b.desktop;" yields a.desktop and then b.desktop; the empty rest ends the loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // A desktop id is a file name, never a path.
      if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") continue;
      for (const fs::path& d : app_dirs) {
        const std::optional<std::string> exec = key_file_value(d / id, "Desktop Entry", "Exec");
        // An entry with an empty Exec= is passed over for the next folder, then the next id.
        if (exec && !exec->empty()) return *exec;
      }
    }
  }
  throw core::FileError(ENOENT, "no default http handler");
}

}  // namespace platform

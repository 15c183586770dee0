#pragma once
// Stand-in for the Windows registry's default HTTP handler: the desktop's
// default application for "x-scheme-handler/http" from the freedesktop.org
// mimeapps.list files, and the Exec= command of its .desktop entry, as
// written (field codes and quoting left for the caller, which never hands
// it to a shell).
// Threads: pure reads of files, any thread. Throws: core::FileError (ENOENT)
// when no handler, no entry or no Exec= line is found.
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct XdgDirs {
  std::filesystem::path config_home;               // ~/.config
  std::vector<std::filesystem::path> config_dirs;  // /etc/xdg
  std::filesystem::path data_home;                 // ~/.local/share
  std::vector<std::filesystem::path> data_dirs;    // /usr/local/share, /usr/share
  // From XDG_CONFIG_HOME, XDG_CONFIG_DIRS, XDG_DATA_HOME, XDG_DATA_DIRS and
  // HOME with the XDG Base Directory defaults; relative entries are ignored.
  static XdgDirs from_environment();
};

// The Exec= value of the default http handler.
std::string default_http_handler_command(const XdgDirs& dirs = XdgDirs::from_environment());

}  // namespace platform

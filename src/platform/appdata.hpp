#pragma once
// Stand-in for the Windows per-user local application data folder.
#include <filesystem>

namespace platform {

// LOCALAPPDATA when set and not empty; else $XDG_DATA_HOME when set and
// absolute; else <home>/.local/share, home being $HOME when set and absolute,
// else the password database's entry of the real user. Throws core::FileError
// when no home folder can be found. Creates nothing.
std::filesystem::path local_app_data();

}  // namespace platform

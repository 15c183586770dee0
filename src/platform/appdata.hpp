#pragma once
// Stand-ins for the Windows per-user folders.
//
// Two kinds of folder: the local app data folder, which follows the
// environment like Windows' LOCALAPPDATA does (the profile root lives there),
// and the per-user folder, which is the same for every process of the user
// whatever its environment (a desktop session, cron, sudo, a service): what
// Windows keeps per user, named objects and the data-protection master key,
// lives there, so two processes of one user always meet.
// Threads: every call may run from any thread at once.
// Throws: core::FileError when the password database has no home folder for
// the user. Nothing here creates a folder.
#include <filesystem>

namespace platform {

// LOCALAPPDATA when set and not empty; else $XDG_DATA_HOME when set and
// absolute; else <home>/.local/share, home being $HOME when set and absolute,
// else the password database's entry of the real user.
std::filesystem::path local_app_data();

// The home folder of the real user in the password database
// (getpwuid_r), never $HOME.
std::filesystem::path password_home();

// <password home>/.local/share: the per-user folder, derived from the user
// alone, never from XDG_* or other environment variables.
std::filesystem::path user_data_folder();

// LOCALAPPDATA when set and not empty, else user_data_folder(): for data that
// is per account across profiles (the nonce ledger).
std::filesystem::path local_app_data_or_user_folder();

}  // namespace platform

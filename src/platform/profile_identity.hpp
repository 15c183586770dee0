#pragma once
// The identity of one profile folder, shared by every per-profile named
// object (the service's profile lock, the shell's single-instance guard): two
// spellings of one folder (another letter case, a relative path, a path
// through a symbolic link, "." and "..") give one identity.
// Threads: pure functions, any thread. Throws: std::filesystem::filesystem_error
// when the working folder cannot be read for a relative path.
#include <filesystem>
#include <string>

namespace platform {

// The absolute path with symbolic links, "." and ".." resolved (the folder
// need not exist yet), as UTF-8 text after Unicode full case folding.
std::string profile_key(const std::filesystem::path& root);

// Lower-case SHA-256 hex (64 digits) of the profile key's bytes.
std::string profile_digest(const std::filesystem::path& root);

}  // namespace platform

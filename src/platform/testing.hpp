#pragma once
// Test seams of the platform stand-ins; never called by the program.
// Threads: may run from any thread; takes effect for calls that start after it.
#include <filesystem>
#include <optional>

namespace platform::testing {

// Plays the password database's home folder of the user, so tests (and the
// helper programs they start, told by an argument) exercise the per-user
// folders without writing into the real home. nullopt: the real entry again.
void set_password_home(std::optional<std::filesystem::path> home);

}  // namespace platform::testing

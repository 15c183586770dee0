#pragma once
// Stand-in for Windows named mutexes: one lock file per name, locked with
// flock(2), in a private per-user folder. flock belongs to the open file
// description, so two acquisitions in one process (each opens the file anew)
// exclude each other just like two processes do. The kernel drops the lock
// when its holder dies, which the next waiter simply acquires (an abandoned
// mutex counts as acquired). Lock files are never unlinked: unlinking would
// let a waiter lock an orphaned inode.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/clock.hpp"
#include "core/errors.hpp"

namespace platform {

// The folder or lock file cannot be used safely (wrong owner, loose mode, a
// symlink, not a folder) or cannot be opened: the CreateMutex "no handle" case.
class NamedMutexError : public core::FileError {
 public:
  NamedMutexError(int err, const std::string& what) : core::FileError(err, what) {}
  ~NamedMutexError() override;
};

struct NamedMutexSettings {
  // Empty: default_named_mutex_folder(). Given: created (mode 0700) when
  // missing, then held to the same checks.
  std::filesystem::path folder;
  // Monotonic reading (whole milliseconds) and sleep of the timed wait;
  // empty: the system clock.
  std::shared_ptr<const core::clock::Clock> clock;
  std::chrono::milliseconds poll_interval{10};
};

// A held named mutex; releasing (destruction, release() or moving over it)
// unlocks and closes. Move-only. A default-constructed or timed-out one owns
// nothing.
class NamedMutexLock {
 public:
  NamedMutexLock() = default;
  explicit NamedMutexLock(int fd) : fd_(fd) {}
  NamedMutexLock(NamedMutexLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  NamedMutexLock& operator=(NamedMutexLock&& other) noexcept;
  NamedMutexLock(const NamedMutexLock&) = delete;
  NamedMutexLock& operator=(const NamedMutexLock&) = delete;
  ~NamedMutexLock() { release(); }

  bool owns() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return owns(); }
  void release() noexcept;

 private:
  int fd_ = -1;
};

// <user data folder>/Orbisk/Named (platform/appdata.hpp): derived from the
// user alone, so every process of the user uses the same lock files whatever
// its environment (XDG_RUNTIME_DIR, HOME, ...). Missing folders are created
// with mode 0700; refused (NamedMutexError) unless the last one is a real
// folder (no symlink) owned by us with no group/other permission bits.
std::filesystem::path default_named_mutex_folder();

// The lock file of a name: <folder>/<sha256-hex of the name's bytes>.lock.
// The name never becomes a path component itself.
std::filesystem::path named_mutex_file(std::string_view name, const std::filesystem::path& folder);

// Non-blocking: owns() is false when someone else holds the name (the
// "already exists" answer of a single-instance guard).
NamedMutexLock try_lock_named_mutex(std::string_view name, const NamedMutexSettings& settings = {});

// Waits up to timeout, polling; owns() is false when the deadline passed.
// Waiters queue on a second lock file (<lock file>.gate) and only the first
// in line polls the mutex, so a holder that releases and waits again cannot
// keep taking it back from a process that was already waiting.
NamedMutexLock lock_named_mutex(std::string_view name, std::chrono::milliseconds timeout,
                                const NamedMutexSettings& settings = {});

}  // namespace platform

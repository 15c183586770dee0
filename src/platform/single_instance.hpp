#pragma once
// Stand-in for a hidden top-level window that other processes find by its
// class name and post a message to: the running instance listens on a Unix
// socket in the private per-user folder of the named objects
// (named_mutex.hpp); a second start connects and sends the message number
// as text and a newline. Both sides check the peer's user id, so only the
// same user can reach a window or pose as one; a connection that sends
// anything but one accepted message is closed without effect. Where the
// folder's path is too long for a socket address, the name lives in Linux's
// abstract namespace (derived from the user id and the class name).
//
// Threads: an InstanceWindow belongs to the thread that runs its message
// loop; post_to_window is safe on any thread.
// Lifetimes: the socket exists from create() until destruction (which
// removes its file).
// Throws: core::FileError (NamedMutexError for the folder) when the socket
// cannot be made; post_to_window never throws.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/named_mutex.hpp"

namespace platform {

struct WindowMessage {
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
};

inline constexpr std::uint32_t WM_NULL = 0;
inline constexpr std::uint32_t WM_DESTROY = 2;
inline constexpr std::uint32_t WM_CLOSE = 16;

class InstanceWindow {
 public:
  // Listens under `class_name`; only messages listed in `accepted` are taken.
  // A socket file left by a dead process of ours is replaced.
  static std::unique_ptr<InstanceWindow> create(const std::string& class_name, std::vector<std::uint32_t> accepted,
                                                const NamedMutexSettings& settings = {});
  ~InstanceWindow();
  InstanceWindow(const InstanceWindow&) = delete;
  InstanceWindow& operator=(const InstanceWindow&) = delete;

  int fd() const noexcept { return fd_; }
  // Takes the waiting connections (non-blocking accept) and appends the
  // messages they delivered; each connection is answered and closed.
  void receive(std::vector<WindowMessage>& out);

 private:
  InstanceWindow() = default;
  int fd_ = -1;
  std::filesystem::path file_;  // empty for an abstract name
  std::vector<std::uint32_t> accepted_;
};

// FindWindow and PostMessage in one: true when a window of `class_name`
// exists and its loop took the message within `wait` (the connection and
// each read and write wait at most that long).
bool post_to_window(const std::string& class_name, std::uint32_t message, const NamedMutexSettings& settings = {},
                    std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

}  // namespace platform

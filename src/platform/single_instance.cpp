/*
 * Gives a running instance a listening Unix socket, named from a hash of a class name, through
 * which later instances hand it a number. The owner calls create once, then receive repeatedly,
 * which drains pending connections without blocking. A sender calls post_to_window, which writes
 * the number as one decimal line and counts it delivered only on an "ok" reply. Both sides refuse
 * a peer whose uid differs from their effective uid.
 */
#include "platform/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/crypto.hpp"
#include "core/errors.hpp"

namespace platform {

namespace {

struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
  std::filesystem::path file;  // empty when abstract
};

Address address_of(const std::string& class_name, const NamedMutexSettings& settings) {
  const std::filesystem::path folder = settings.folder.empty() ? default_named_mutex_folder() : settings.folder;
  const std::string digest = core::crypto::sha256_hex(class_name);
  Address a;
  a.addr.sun_family = AF_UNIX;
  const std::string file = (folder / ("w-" + digest.substr(0, 24) + ".sock")).string();
  // The path plus its terminating NUL must fit sun_path; a longer path falls back to an abstract
  // name, which has no file and carries the effective uid in its text.
  if (file.size() < sizeof a.addr.sun_path) {
    std::memcpy(a.addr.sun_path, file.c_str(), file.size() + 1);
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + file.size() + 1);
    a.file = file;
  } else {
    const std::string name = "orbisk-vantrel-" + std::to_string(geteuid()) + "-" + digest.substr(0, 32);
    a.addr.sun_path[0] = '\0';
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    // An abstract name is counted without a trailing NUL: the length alone ends it.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  return a;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

void set_timeouts(int fd, int millis) {
  // For example, 1500 ms becomes 1 s and 500000 µs.
  timeval tv{millis / 1000, static_cast<suseconds_t>(millis % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads up to a newline (at most `limit` bytes) within the socket time-out.
std::string read_line(int fd, std::size_t limit) {
  std::string out;
  char c = 0;
  // Any error, time-out, end of stream or run without a newline gives the empty string, which both
  // callers treat as failure.
  while (out.size() <= limit) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    out.push_back(c);
    if (c == '\n') return out;
  }
  return {};
}

bool send_text(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE; partial sends
    // continue where they stopped.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

[[noreturn]] void fail(int err, const char* step) {
  throw core::FileError(err, std::string("instance window: ") + step + ": " + std::strerror(err));
}

// The folder the socket goes in: created (0700) when missing, and then held
// to the named objects' rule: a real folder of ours, closed to others.
void check_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "folder cannot be created");
  struct stat st {};
  // lstat, not stat, so a symbolic link at the folder's name fails the S_ISDIR check instead of
  // being followed.
  if (::lstat(folder.c_str(), &st) != 0) fail(errno, "folder cannot be examined");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw NamedMutexError(EPERM, "instance window folder is not a private folder of this user");
  }
}

}  // namespace

std::unique_ptr<InstanceWindow> InstanceWindow::create(const std::string& class_name,
                                                       std::vector<std::uint32_t> accepted,
                                                       const NamedMutexSettings& settings) {
  // Only a given folder is checked here; the default one is checked by default_named_mutex_folder
  // inside address_of.
  if (!settings.folder.empty()) check_folder(settings.folder);
  Address a = address_of(class_name, settings);
  std::unique_ptr<InstanceWindow> w(new InstanceWindow());
  w->accepted_ = std::move(accepted);
  w->fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (w->fd_ < 0) fail(errno, "socket");
  if (!a.file.empty()) {
    struct stat st {};
    if (::lstat(a.file.c_str(), &st) == 0) {
      // Left by an instance that died; we hold the profile's guard now.
      if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) fail(EEXIST, "a foreign file holds the socket's name");
      ::unlink(a.file.c_str());
    }
  }
  if (::bind(w->fd_, reinterpret_cast<sockaddr*>(&a.addr), a.length) != 0) fail(errno, "bind");
  // Set only after bind succeeds, so a failed bind never unlinks a file this object did not bind;
  // a later listen failure destroys w, which closes and unlinks.
  w->file_ = a.file;
  if (::listen(w->fd_, 16) != 0) fail(errno, "listen");
  return w;
}

InstanceWindow::~InstanceWindow() {
  if (fd_ >= 0) ::close(fd_);
  if (!file_.empty()) ::unlink(file_.c_str());
}

void InstanceWindow::receive(std::vector<WindowMessage>& out) {
  for (;;) {
    // accept4 does not pass the listener's O_NONBLOCK on, so reads on the accepted socket block,
    // bounded by the one-second time-outs below.
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // nothing waiting (EAGAIN) or a passing shortage
    }
    if (peer_is_us(c)) {
      set_timeouts(c, 1000);
      const std::string line = read_line(c, 11);
      std::uint64_t number = 0;
      // One to ten digits plus the newline, with no leading zero except "0" itself: "42\n" gives
      // 42, while "042\n" and "\n" are refused. Ten digits stay below 2^64, and only a listed
      // number passes below.
      bool ok = line.size() >= 2 && line.size() <= 11 && line.back() == '\n';
      for (std::size_t i = 0; ok && i + 1 < line.size(); ++i) {
        ok = line[i] >= '0' && line[i] <= '9' && !(i == 0 && line[i] == '0' && line.size() > 2);
        if (ok) number = number * 10 + static_cast<std::uint64_t>(line[i] - '0');
      }
      if (ok && std::find(accepted_.begin(), accepted_.end(), number) != accepted_.end()) {
        out.push_back(WindowMessage{static_cast<std::uint32_t>(number), 0, 0});
        // Only an accepted message is answered; any other connection is closed silently, which the
        // sender reads as not delivered.
        send_text(c, "ok\n");
      }
    }
    ::close(c);
  }
}

bool post_to_window(const std::string& class_name, std::uint32_t message, const NamedMutexSettings& settings,
                    std::chrono::milliseconds wait) {
  try {
    Address a = address_of(class_name, settings);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool delivered = false;
    // A wait of zero or less becomes 1 ms, since a zero socket time-out means waiting forever.
    set_timeouts(fd, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a.addr), a.length) == 0 && peer_is_us(fd) &&
        send_text(fd, std::to_string(message) + "\n")) {
      delivered = read_line(fd, 3) == "ok\n";
    }
    ::close(fd);
    return delivered;
  } catch (...) {
    return false;
  }
}

}  // namespace platform

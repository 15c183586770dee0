#include "platform/named_mutex.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/appdata.hpp"

namespace platform {

NamedMutexError::~NamedMutexError() = default;

NamedMutexLock& NamedMutexLock::operator=(NamedMutexLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void NamedMutexLock::release() noexcept {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.take()) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int take() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// A real folder (not a symlink) owned by us, with no group/other bits.
bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Creates the folder when missing and opens it without following a symlink,
// then checks the opened folder itself (no window between check and use).
Fd open_private_folder(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute()) {
    throw NamedMutexError(EINVAL, "named mutex folder must be an absolute path");
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw NamedMutexError(errno, "named mutex folder cannot be created");
  }
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw NamedMutexError(errno, "named mutex folder cannot be opened");
  struct stat st {};
  if (fstat(dir.get(), &st) != 0) throw NamedMutexError(errno, "named mutex folder cannot be examined");
  if (!private_folder(st)) {
    throw NamedMutexError(EPERM, "named mutex folder is not a private folder of this user");
  }
  return dir;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw NamedMutexError(EIO, "named mutex name cannot be hashed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string lock_file_name(std::string_view name) { return sha256_hex(name) + ".lock"; }

// Opens <folder>/<digest><suffix> (created when missing, never through a
// symlink) and checks it is a regular file of ours.
Fd open_in_folder(const Fd& dir, const std::string& file) {
  Fd fd(openat(dir.get(), file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw NamedMutexError(errno, "named mutex lock file cannot be opened");
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) throw NamedMutexError(errno, "named mutex lock file cannot be examined");
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    throw NamedMutexError(EPERM, "named mutex lock file is not a private file of this user");
  }
  return fd;
}

Fd open_private_folder_of(const NamedMutexSettings& settings) {
  return open_private_folder(settings.folder.empty() ? default_named_mutex_folder() : settings.folder);
}

Fd open_lock_file(std::string_view name, const NamedMutexSettings& settings) {
  return open_in_folder(open_private_folder_of(settings), lock_file_name(name));
}

// true: locked; false: held elsewhere.
bool try_flock(int fd) {
  while (true) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw NamedMutexError(errno, "named mutex cannot be locked");
  }
}

}  // namespace

std::filesystem::path default_named_mutex_folder() {
  std::filesystem::path folder = user_data_folder() / "Orbisk" / "Named";
  // Missing parents are made private; the folder itself is checked (and
  // created) again when a lock file is opened in it.
  std::filesystem::path partial;
  for (const auto& part : folder.parent_path()) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw NamedMutexError(errno, "named mutex folder cannot be created");
    }
  }
  Fd checked = open_private_folder(folder);
  (void)checked;
  return folder;
}

std::filesystem::path named_mutex_file(std::string_view name, const std::filesystem::path& folder) {
  return folder / lock_file_name(name);
}

NamedMutexLock try_lock_named_mutex(std::string_view name, const NamedMutexSettings& settings) {
  Fd fd = open_lock_file(name, settings);
  if (!try_flock(fd.get())) return NamedMutexLock();
  return NamedMutexLock(fd.take());
}

NamedMutexLock lock_named_mutex(std::string_view name, std::chrono::milliseconds timeout,
                                const NamedMutexSettings& settings) {
  const auto clock = core::clock::or_system(settings.clock);
  // Whole milliseconds, so the deadline arithmetic stays exact.
  auto now = [&clock] { return std::chrono::milliseconds(std::llround(clock->monotonic() * 1000.0)); };
  auto sleep = [&clock](std::chrono::milliseconds d) { clock->sleep(static_cast<double>(d.count()) / 1000.0); };
  const Fd dir = open_private_folder_of(settings);
  Fd fd = open_in_folder(dir, lock_file_name(name));
  // Waiters line up behind a second lock, the gate, and only the one holding
  // it polls the mutex. A holder that releases and at once waits again must
  // pass the gate first, so it cannot take the mutex back from under a
  // waiter that is already in line (a Windows mutex wakes its waiter on
  // release; a bare polled flock would let the quick re-taker win every time).
  Fd gate = open_in_folder(dir, lock_file_name(name) + ".gate");
  const auto deadline = now() + timeout;
  const auto interval = settings.poll_interval.count() > 0 ? settings.poll_interval : std::chrono::milliseconds(1);
  // false when the deadline passed first.
  auto poll = [&](int target) {
    while (true) {
      if (try_flock(target)) return true;
      const auto current = now();
      if (current >= deadline) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - current);
      sleep(std::min(interval, std::max(left, std::chrono::milliseconds(1))));
    }
  };
  if (!poll(gate.get())) return NamedMutexLock();
  if (!poll(fd.get())) return NamedMutexLock();  // closing the gate's descriptor lets the next waiter in
  return NamedMutexLock(fd.take());
}

}  // namespace platform

/*
 * Implements durable whole-file writes and bounded reads on raw descriptors, each held by a small
 * owner that closes it on scope exit. atomic_replace opens the target's folder and works through
 * that descriptor. When allowed, it writes an unnamed O_TMPFILE file, links it under a random name
 * and renames it over the target; otherwise it creates a named temporary file exclusively and does
 * the same. Either road ends by fsyncing the folder. create_exclusive writes a new file once and
 * unlinks it on failure. read_file refuses non-regular or oversized files, including ones that
 * grow while being read.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "core/crypto.hpp"
#include "core/errors.hpp"

namespace core::files {

namespace {

// Data is written in 1 MiB slices, and on_progress runs after each one: a 2.5 MiB write reports
// 1048576, 2097152 and then 2621440.
constexpr std::size_t kChunk = 1u << 20;

// Always throws; the message holds the step, the path and the strerror text, never the data.
[[noreturn]] void fail(int err, const std::string& step, const std::filesystem::path& path) {
  throw FileError(err, step + " failed for '" + path.string() + "': " + std::strerror(err));
}

// Owns one descriptor, with -1 meaning none; copying is deleted so only one owner ever closes it.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  void reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports the close result (a deferred write error shows here).
  int close() noexcept {
    const int fd = fd_;
    // Cleared before closing so the destructor cannot close the number a second time, even when
    // close fails.
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_;
};

std::filesystem::path folder_of(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  // A bare name such as "x.json" has an empty parent, so the current folder "." is used.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string leaf_of(const std::filesystem::path& path) {
  std::string leaf = path.filename().string();
  // A path ending in a separator, "." or ".." names no entry that openat or renameat could create,
  // so it is refused with EINVAL.
  if (leaf.empty() || leaf == "." || leaf == "..") fail(EINVAL, "file name", path);
  return leaf;
}

int open_folder(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno, "open folder", dir);
  return fd;
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path,
               const std::function<void(std::size_t)>& on_progress) {
  // Short writes resume inside the slice and EINTR retries; the progress total advances only once
  // a whole slice is written.
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t want = std::min(kChunk, data.size() - done);
    std::size_t chunk_done = 0;
    while (chunk_done < want) {
      const ssize_t n = ::write(fd, data.data() + done + chunk_done, want - chunk_done);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, "write", path);
      }
      chunk_done += static_cast<std::size_t>(n);
    }
    done += chunk_done;
    if (on_progress) on_progress(done);
  }
}

void sync_and_close(Fd& fd, const std::filesystem::path& path) {
  // fsync comes before close so the content is on disk before any name points at it; an EINTR from
  // close is not reported.
  if (::fsync(fd.get()) != 0) fail(errno, "fsync", path);
  if (fd.close() != 0 && errno != EINTR) fail(errno, "close", path);
}

}  // namespace

// Walks the path one component at a time, so "a/b/c" checks "a", then "a/b", then "a/b/c". Each
// missing folder is made with only the permission bits of mode; an existing non-folder stops the
// walk with ENOTDIR.
void create_directories(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part.empty()) continue;  // a trailing separator
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "create folder", partial);
      continue;
    }
    // Any stat failure other than absence, such as EACCES, is reported instead of attempting
    // mkdir.
    if (errno != ENOENT) fail(errno, "create folder", partial);
    if (::mkdir(partial.c_str(), mode & 07777) == 0) continue;
    const int err = errno;
    // Another process may have made it meanwhile; a dangling symlink has not.
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    fail(err, "create folder", partial);
  }
}

namespace {

std::string random_temp_name(const AtomicWriteOptions& options) {
  // Eight random bytes become 16 hex characters between the prefix and the suffix.
  return options.temp_prefix + crypto::to_hex(crypto::random_bytes(8)) + options.temp_suffix;
}

// Removes the temporary name after a failure. A removal failure other than
// "not found" is reported instead of the original error.
void remove_temp(int dir_fd, const std::string& temp_name, const std::filesystem::path& dir) {
  if (::unlinkat(dir_fd, temp_name.c_str(), 0) != 0 && errno != ENOENT) {
    fail(errno, "remove temporary file", dir / temp_name);
  }
}

void fill(Fd& fd, std::string_view data, const std::filesystem::path& shown, const AtomicWriteOptions& options) {
  write_all(fd.get(), data, shown, options.on_progress);
  // fchmod sets the published mode exactly, whatever the umask; the file was opened with 0600.
  if (::fchmod(fd.get(), options.mode) != 0) fail(errno, "chmod", shown);
}

// Preferred road: the content is written to an unnamed file (O_TMPFILE), so
// a process killed mid-write leaves nothing behind. Only the finished, synced
// file gets its exclusive temporary name, which the rename then takes away.
// False when the file system offers no unnamed files (nothing was created).
bool replace_via_unnamed(int dir_fd, const std::filesystem::path& dir, const std::string& leaf,
                         const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& options) {
  int raw;
  do {
    // O_TMPFILE on "." makes a nameless 0600 inode in this folder.
    raw = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    // These errnos mean the file system offers no unnamed files; nothing exists yet, so the caller
    // takes the named road.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return false;
    fail(errno, "create temporary file", dir);
  }
  Fd fd(raw);
  // "*" stands in the shown path for the random part, because the file has no name yet.
  fill(fd, data, dir / (options.temp_prefix + "*" + options.temp_suffix), options);
  if (::fsync(fd.get()) != 0) fail(errno, "fsync", dir);

  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  std::string temp_name;
  for (int attempt = 0;; ++attempt) {
    temp_name = random_temp_name(options);
    // Linking the descriptor's /proc entry with AT_SYMLINK_FOLLOW gives the finished inode a name
    // in the folder.
    if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, temp_name.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    // A taken name is retried with fresh random text; after 17 tries the error is reported.
    if (errno == EEXIST && attempt < 16) continue;
    // No name was created, so closing fd discards the inode and the named road starts clean.
    if (errno == ENOENT || errno == EXDEV || errno == EPERM) return false;  // no usable /proc
    fail(errno, "create temporary file", dir / temp_name);
  }
  // Close is checked because a deferred write error may first appear here; the linked name is then
  // removed.
  if (fd.close() != 0 && errno != EINTR) {
    const int err = errno;
    remove_temp(dir_fd, temp_name, dir);
    fail(err, "close", dir / temp_name);
  }
  // renameat swaps the target in one step, so a reader sees either the old content or the new,
  // never a mix.
  if (::renameat(dir_fd, temp_name.c_str(), dir_fd, leaf.c_str()) != 0) {
    const int err = errno;
    remove_temp(dir_fd, temp_name, dir);
    fail(err, "rename", path);
  }
  return true;
}

// Fallback road: a named temporary file created exclusively.
void replace_via_named(int dir_fd, const std::filesystem::path& dir, const std::string& leaf,
                       const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& options) {
  std::string temp_name;
  Fd fd;
  for (int attempt = 0;; ++attempt) {
    temp_name = random_temp_name(options);
    // O_EXCL together with O_NOFOLLOW refuses any existing entry, a symlink included. Unlike the
    // unnamed road, an EINTR here uses up one of the 17 tries.
    const int raw = ::openat(dir_fd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw >= 0) {
      fd.reset(raw);
      break;
    }
    if ((errno != EEXIST && errno != EINTR) || attempt >= 16) fail(errno, "create temporary file", dir / temp_name);
  }
  // The temporary name must be gone when we leave, whatever happened. After
  // a successful rename it no longer exists and is not unlinked again: by
  // then the name may belong to someone else.
  const auto temp_path = dir / temp_name;
  try {
    fill(fd, data, temp_path, options);
    sync_and_close(fd, temp_path);
    if (::renameat(dir_fd, temp_name.c_str(), dir_fd, leaf.c_str()) != 0) fail(errno, "rename", path);
  } catch (...) {
    // Harmless when sync_and_close already closed it, since Fd::close then does nothing.
    fd.close();
    remove_temp(dir_fd, temp_name, dir);
    throw;
  }
}

}  // namespace

void atomic_replace(const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& options) {
  const std::string leaf = leaf_of(path);
  const auto dir = folder_of(path);
  // A '/' in the prefix or suffix could place the temporary name outside the target's folder.
  if (options.temp_prefix.find('/') != std::string::npos || options.temp_suffix.find('/') != std::string::npos) {
    fail(EINVAL, "temporary name", path);
  }
  Fd dir_fd(open_folder(dir));
  // The named road runs when the unnamed one is switched off or returns false having created
  // nothing.
  if (!options.use_unnamed_temp || !replace_via_unnamed(dir_fd.get(), dir, leaf, path, data, options)) {
    replace_via_named(dir_fd.get(), dir, leaf, path, data, options);
  }
  // Makes the rename itself durable. If this fails, the new content is already in place, but
  // FileError is still thrown.
  if (::fsync(dir_fd.get()) != 0) fail(errno, "fsync folder", dir);
}

void atomic_replace(const std::filesystem::path& path, std::string_view data, std::string_view temp_prefix,
                    std::string_view temp_suffix, mode_t mode) {
  // Leaves on_progress empty and use_unnamed_temp at its default of true.
  AtomicWriteOptions options;
  options.temp_prefix = std::string(temp_prefix);
  options.temp_suffix = std::string(temp_suffix);
  options.mode = mode;
  atomic_replace(path, data, options);
}

void create_exclusive(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const std::string leaf = leaf_of(path);
  const auto dir = folder_of(path);
  Fd dir_fd(open_folder(dir));
  int raw;
  do {
    // O_EXCL with O_NOFOLLOW fails with EEXIST on any existing entry, so a file already there is
    // never written or removed.
    raw = ::openat(dir_fd.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) fail(errno, "create", path);
  Fd fd(raw);
  try {
    write_all(fd.get(), data, path, {});
    // Sets the exact mode, which the umask may have narrowed when the file was opened.
    if (::fchmod(fd.get(), mode) != 0) fail(errno, "chmod", path);
    sync_and_close(fd, path);
  } catch (...) {
    fd.close();
    ::unlinkat(dir_fd.get(), leaf.c_str(), 0);  // a partial receipt is no receipt
    // The unlink's own result is ignored, so the original error is what propagates.
    throw;
  }
  if (::fsync(dir_fd.get()) != 0) fail(errno, "fsync folder", dir);
}

std::string read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  int raw;
  do {
    // O_NONBLOCK: opening a FIFO must not hang before we can refuse it.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) fail(errno, "open", path);
  Fd fd(raw);
  struct stat st {};
  // Checking the open descriptor inspects the file actually opened, not whatever the path names
  // later.
  if (::fstat(fd.get(), &st) != 0) fail(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) fail(EINVAL, "read (not a regular file)", path);
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) fail(EFBIG, "read (file too large)", path);

  std::string out;
  // The buffer starts at the stated size; one more read then finds end of file, or finds that the
  // file grew.
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  for (;;) {
    // The file may grow while we read: never take more than max_bytes.
    if (done == out.size()) {
      if (out.size() > max_bytes) fail(EFBIG, "read (file too large)", path);
      // The cap of max_bytes + 1 lets one surplus byte reveal growth past the limit; SIZE_MAX is
      // kept as is because adding one would wrap.
      const std::size_t cap = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
      // For a 10-byte file with max_bytes 100, the buffer becomes min(101, max(20, 4096)) = 101.
      out.resize(std::min(cap, std::max<std::size_t>(out.size() * 2, 4096)));
      if (done == out.size()) fail(EFBIG, "read (file too large)", path);
    }
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "read", path);
    }
    // A zero-byte read is end of file.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Catches the surplus byte when end of file came before the next growth check. For example, with
  // max_bytes 100, reading byte 101 and then getting EOF lands here.
  if (done > max_bytes) fail(EFBIG, "read (file too large)", path);
  // Cuts the buffer to the bytes actually read, for example from 101 back to 10.
  out.resize(done);
  return out;
}

}  // namespace core::files

#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>

#include "core/crypto.hpp"
#include "platform/appdata.hpp"

namespace platform {

DataProtection::~DataProtection() = default;
UnavailableDataProtection::~UnavailableDataProtection() = default;

namespace {

namespace crypto = core::crypto;

constexpr unsigned char kVersion = 0x01;
constexpr std::size_t kKeyIdSize = 16;
constexpr std::size_t kHeaderFixed = 1 + kKeyIdSize + 2;
constexpr const char* kKeyName = "master.key";

// Internal failure carrying the Windows-style number reported to the caller.
struct Failure {
  std::uint32_t code;
};

std::uint32_t code_for_errno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENOTDIR:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    default:
      return NTE_FAIL;
  }
}

[[noreturn]] void fail_errno() { throw Failure{code_for_errno(errno)}; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The key must be private to this user: owned by us, no group or other bits.
bool private_to_user(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Opens the key folder. With `create`, missing folders are made with mode
// 0700; a folder of ours with looser bits is tightened. A folder owned by
// someone else, or a symlink, is refused.
Fd open_key_folder(const std::filesystem::path& folder, bool create) {
  if (!folder.is_absolute()) throw Failure{ERROR_ACCESS_DENIED};
  if (create) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) fail_errno();
    }
  }
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno == ENOENT && !create) throw Failure{NTE_BAD_KEY_STATE};
    fail_errno();
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) fail_errno();
  if (st.st_uid != ::geteuid()) throw Failure{ERROR_ACCESS_DENIED};
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) fail_errno();
  return dir;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Publishes `key` as master.key in one step that fails when a key already
// exists, so two first uses never end with two different keys, and a reader
// never sees a partly written key. Returns false when another writer won.
bool publish_key(int dir, const std::string& key) {
  // Unnamed file first: a crash before the link leaves nothing behind.
  Fd tmp(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (tmp.get() >= 0) {
    write_all(tmp.get(), key);
    if (::fsync(tmp.get()) != 0) fail_errno();
    const std::string proc = "/proc/self/fd/" + std::to_string(tmp.get());
    if (::linkat(AT_FDCWD, proc.c_str(), dir, kKeyName, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    if (::linkat(tmp.get(), "", dir, kKeyName, AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    // Neither form of link is allowed here; fall through to a named file.
  }
  const std::string name = ".master-" + crypto::to_hex(crypto::random_bytes(8)) + ".tmp";
  Fd named(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (named.get() < 0) fail_errno();
  bool published = false;
  int link_errno = 0;
  try {
    write_all(named.get(), key);
    if (::fsync(named.get()) != 0) fail_errno();
    if (::linkat(dir, name.c_str(), dir, kKeyName, 0) == 0) {
      published = true;
    } else {
      link_errno = errno;
    }
  } catch (...) {
    ::unlinkat(dir, name.c_str(), 0);
    throw;
  }
  ::unlinkat(dir, name.c_str(), 0);
  if (!published && link_errno != EEXIST) throw Failure{code_for_errno(link_errno)};
  return published;
}

// Reads master.key; nullopt when it does not exist.
std::optional<std::string> read_key(int dir) {
  // O_NONBLOCK: a FIFO at the key's name must be refused, not waited on.
  Fd fd(::openat(dir, kKeyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_errno();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno();
  if (!S_ISREG(st.st_mode) || !private_to_user(st)) throw Failure{ERROR_ACCESS_DENIED};
  if (st.st_size != static_cast<off_t>(crypto::kAesKeySize)) throw Failure{ERROR_INVALID_DATA};
  std::string key(crypto::kAesKeySize, '\0');
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      crypto::secure_wipe(key);
      throw Failure{n < 0 ? code_for_errno(err) : ERROR_INVALID_DATA};
    }
    got += static_cast<std::size_t>(n);
  }
  return key;
}

// The user's key; with `create`, made on first use. Without it a missing
// key means no blob of ours can exist: the "another user" answer.
std::string load_key(const std::filesystem::path& folder, bool create) {
  Fd dir = open_key_folder(folder, create);
  if (auto key = read_key(dir.get())) return std::move(*key);
  if (!create) throw Failure{NTE_BAD_KEY_STATE};
  std::string fresh = crypto::random_bytes(crypto::kAesKeySize);
  bool published = false;
  try {
    published = publish_key(dir.get(), fresh);
  } catch (...) {
    crypto::secure_wipe(fresh);
    throw;
  }
  if (published) {
    if (::fsync(dir.get()) != 0) {
      crypto::secure_wipe(fresh);
      fail_errno();
    }
    return fresh;
  }
  crypto::secure_wipe(fresh);
  if (auto key = read_key(dir.get())) return std::move(*key);
  throw Failure{NTE_FAIL};
}

std::string key_id(const std::string& key) {
  std::string id = crypto::sha256("orbisk-protect-key-id\n" + key);
  id.resize(kKeyIdSize);
  return id;
}

std::string aad_of(std::string_view header, std::string_view entropy) {
  std::string aad(header);
  aad.append(entropy);
  return aad;
}

// Runs one call and turns every failure into the Windows-shaped outcome.
template <typename Body>
ProtectOutcome guarded(Body&& body) {
  try {
    return {true, 0, body()};
  } catch (const Failure& f) {
    return {false, f.code, {}};
  } catch (...) {
    return {false, NTE_FAIL, {}};
  }
}

}  // namespace

UserDataProtection::UserDataProtection() = default;
UserDataProtection::UserDataProtection(std::filesystem::path key_folder) : key_folder_(std::move(key_folder)) {}
UserDataProtection::~UserDataProtection() = default;

ProtectOutcome UserDataProtection::protect(std::string_view data, std::string_view description,
                                           std::string_view entropy) const {
  return guarded([&] {
    if (description.size() > 0xFFFF) throw Failure{ERROR_INVALID_PARAMETER};
    std::string key = load_key(key_folder_ ? *key_folder_ : default_key_folder(), true);
    std::string header;
    header.push_back(static_cast<char>(kVersion));
    header += key_id(key);
    header.push_back(static_cast<char>((description.size() >> 8) & 0xFF));
    header.push_back(static_cast<char>(description.size() & 0xFF));
    header.append(description);
    std::string blob = header;
    try {
      const std::string nonce = crypto::random_bytes(crypto::kGcmNonceSize);
      blob += nonce;
      blob += crypto::aes256gcm_seal(key, nonce, data, aad_of(header, entropy));
    } catch (...) {
      crypto::secure_wipe(key);
      throw;
    }
    crypto::secure_wipe(key);
    return blob;
  });
}

ProtectOutcome UserDataProtection::unprotect(std::string_view blob, std::string_view entropy) const {
  return guarded([&] {
    if (blob.size() < kHeaderFixed || static_cast<unsigned char>(blob[0]) != kVersion) {
      throw Failure{ERROR_INVALID_DATA};
    }
    const std::size_t description_size =
        (static_cast<std::size_t>(static_cast<unsigned char>(blob[17])) << 8) | static_cast<unsigned char>(blob[18]);
    const std::size_t header_size = kHeaderFixed + description_size;
    if (blob.size() < header_size + crypto::kGcmNonceSize + crypto::kGcmTagSize) {
      throw Failure{ERROR_INVALID_DATA};
    }
    std::string key = load_key(key_folder_ ? *key_folder_ : default_key_folder(), false);
    const bool same_key = key_id(key) == blob.substr(1, kKeyIdSize);
    std::optional<std::string> plain;
    if (same_key) {
      const std::string_view header = blob.substr(0, header_size);
      plain = crypto::aes256gcm_open(key, blob.substr(header_size, crypto::kGcmNonceSize),
                                     blob.substr(header_size + crypto::kGcmNonceSize), aad_of(header, entropy));
    }
    crypto::secure_wipe(key);
    if (!same_key) throw Failure{NTE_BAD_KEY_STATE};
    if (!plain) throw Failure{ERROR_INVALID_DATA};
    return std::move(*plain);
  });
}

std::filesystem::path default_key_folder() { return user_data_folder() / "Orbisk" / "Protect"; }

std::shared_ptr<const DataProtection> user_data_protection_ptr() {
  static const std::shared_ptr<const DataProtection> instance = std::make_shared<UserDataProtection>();
  return instance;
}

const DataProtection& user_data_protection() { return *user_data_protection_ptr(); }

}  // namespace platform

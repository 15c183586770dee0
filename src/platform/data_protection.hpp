#pragma once
// Stand-in for the Windows per-user data protection calls (CryptProtectData /
// CryptUnprotectData). A blob opens only under the master key of the user who
// made it: AES-256-GCM under a 32-byte key kept in a private folder under the
// per-user folder (derived from the user alone, never from the environment, so
// every process of the user opens what any other protected). Like the Windows calls, failures are reported as a
// false outcome with a Windows last-error number, never as an exception, and
// never carry any of the data.
//
// Blob layout (all of it authenticated):
//   version (1 byte, 0x01) | key id (16 bytes) | description length (2 bytes,
//   big-endian) | description (UTF-8) | nonce (12 bytes) | ciphertext | tag (16)
// The associated data is everything before the nonce followed by the entropy,
// so a changed label, a different key or different entropy all fail to open.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Windows last-error values the stand-in reports.
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_DISK_FULL = 112;
inline constexpr std::uint32_t NTE_BAD_KEY_STATE = 0x8009000Bu;  // blob of another user's key
inline constexpr std::uint32_t NTE_FAIL = 0x80090020u;

// Outcome of one call, shaped like the Windows call: ok, or the last error.
struct ProtectOutcome {
  bool ok = false;
  std::uint32_t last_error = 0;
  std::string data;  // the output bytes when ok
};

// The seam: the default is the current user's protection; tests substitute
// another user's key folder or a protection that is not available.
class DataProtection {
 public:
  virtual ~DataProtection();
  // False where the facility does not exist at all (the "not on Windows" case).
  virtual bool available() const noexcept = 0;
  virtual ProtectOutcome protect(std::string_view data, std::string_view description,
                                 std::string_view entropy) const = 0;
  // The stored description is neither returned nor compared.
  virtual ProtectOutcome unprotect(std::string_view blob, std::string_view entropy) const = 0;
};

// The user's master-key protection. The key lives in `key_folder`/master.key;
// the folder is created with mode 0700 and the key exclusively with mode 0600
// on the first protect. Unprotect never creates a key.
class UserDataProtection final : public DataProtection {
 public:
  // Key folder resolved at each call: default_key_folder().
  UserDataProtection();
  explicit UserDataProtection(std::filesystem::path key_folder);
  ~UserDataProtection() override;

  bool available() const noexcept override { return true; }
  ProtectOutcome protect(std::string_view data, std::string_view description, std::string_view entropy) const override;
  ProtectOutcome unprotect(std::string_view blob, std::string_view entropy) const override;

 private:
  std::optional<std::filesystem::path> key_folder_;
};

// A protection that does not exist (plays a platform without the facility).
class UnavailableDataProtection final : public DataProtection {
 public:
  ~UnavailableDataProtection() override;
  bool available() const noexcept override { return false; }
  ProtectOutcome protect(std::string_view, std::string_view, std::string_view) const override {
    return {false, ERROR_NOT_SUPPORTED, {}};
  }
  ProtectOutcome unprotect(std::string_view, std::string_view) const override {
    return {false, ERROR_NOT_SUPPORTED, {}};
  }
};

// <user data folder>/Orbisk/Protect (platform/appdata.hpp): the same for every
// process of the user whatever its environment, and outside every profile
// root, so copying a profile never copies the key that opens its blobs.
std::filesystem::path default_key_folder();

// The process's current-user protection (stateless, shared).
const DataProtection& user_data_protection();
std::shared_ptr<const DataProtection> user_data_protection_ptr();

}  // namespace platform

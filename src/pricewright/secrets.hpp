#pragma once
// Custody of the owner's marketplace credentials: the record and its one
// validation rule, the data protection wrapper, the protected credential
// store, and the owner-selected custody file with the store selection.
// Nothing here ever puts the key, the secret or a file's content into an
// error message, an attached cause or a text form.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/errors.hpp"
#include "platform/data_protection.hpp"

namespace secrets {

// The one error of credential custody: a short ASCII sentence, no separate
// code (code() is the sentence). Where a lower failure was turned into this
// error it stays attached as cause() (never carrying secret material or file
// content).
class SecretStoreError : public core::Refusal {
 public:
  explicit SecretStoreError(const std::string& message, std::exception_ptr cause = nullptr)
      : core::Refusal(message, message), cause_(std::move(cause)) {}
  ~SecretStoreError() override;
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

inline constexpr const char* MSG_LENGTHS = "API key and secret lengths are invalid";
inline constexpr const char* MSG_CHARACTERS = "API credentials contain unsupported characters";
inline constexpr const char* MSG_DPAPI_REQUIRED = "Windows DPAPI is required";
inline constexpr const char* MSG_PROTECT_FAILED = "CryptProtectData failed: ";
inline constexpr const char* MSG_UNPROTECT_FAILED = "CryptUnprotectData failed: ";
inline constexpr const char* MSG_NOT_CONFIGURED = "credentials have not been configured";
inline constexpr const char* MSG_FILE_INVALID = "encrypted credential file is invalid";
inline constexpr const char* MSG_LOCATION_INVALID = "Credential storage location is invalid; no fallback was used";
inline constexpr const char* MSG_CUSTODY_UNAVAILABLE = "custody credential file is unavailable; no fallback was used";
inline constexpr const char* MSG_CUSTODY_INVALID = "custody credential file is invalid or unreadable";

// The marketplace API key and secret as one immutable value. Construction
// checks nothing; only validate() decides whether a pair may be used.
class Credentials {
 public:
  Credentials(std::string api_key, std::string api_secret)
      : api_key_(std::move(api_key)), api_secret_(std::move(api_secret)) {}
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) noexcept = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) noexcept = default;
  ~Credentials();  // wipes the secret's buffer

  const std::string& api_key() const noexcept { return api_key_; }
  const std::string& api_secret() const noexcept { return api_secret_; }

  // Trims Unicode white space from both fields, then requires 16..256 code
  // points each (key first) and only characters 33..126. Returns a new
  // record; SecretStoreError otherwise.
  Credentials validate() const;

  // Names the type only, never a field.
  std::string repr() const { return "Credentials(<hidden>)"; }

  bool operator==(const Credentials& other) const = default;
  bool operator<(const Credentials& other) const {
    return std::tie(api_key_, api_secret_) < std::tie(other.api_key_, other.api_secret_);
  }

 private:
  std::string api_key_;
  std::string api_secret_;
};

std::ostream& operator<<(std::ostream& out, const Credentials& credentials);

// ---- data protection wrapper ----------------------------------------------

inline constexpr const char* DEFAULT_DESCRIPTION = "Orbisk MRR credentials";

// Protects bytes under the current user (no entropy, no user interface).
// SecretStoreError "Windows DPAPI is required" where the facility does not
// exist, "CryptProtectData failed: <n>" (n as a signed 32-bit number).
std::string protect(std::string_view data, std::string_view description = DEFAULT_DESCRIPTION);
std::string protect(std::string_view data, std::string_view description, const platform::DataProtection& protection);
// Opens a blob of protect(); "CryptUnprotectData failed: <n>" for a blob of
// another user, a damaged or truncated blob, or bytes that are no blob.
std::string unprotect(std::string_view data);
std::string unprotect(std::string_view data, const platform::DataProtection& protection);

// ---- credential stores ----------------------------------------------------

class CredentialStore {
 public:
  virtual ~CredentialStore();
  virtual std::string_view protection() const noexcept = 0;
  virtual const std::filesystem::path& path() const noexcept = 0;
  // True when path names an existing regular file; never fails.
  virtual bool exists() const noexcept = 0;
  virtual void save(const Credentials& credentials) const = 0;
  virtual Credentials load() const = 0;
  // Removes the file (a missing file is fine; a folder at the path is not
  // removed and fails with core::FileError). Named delete_ since delete is
  // reserved.
  virtual void delete_() const = 0;
};

// The protected credential file: a data protection blob of the compact
// document {"schema":1,"api_key":...,"api_secret":...}.
class DpapiCredentialStore final : public CredentialStore {
 public:
  static constexpr std::string_view PROTECTION = "Windows DPAPI";

  // `protection` null: the current user's data protection.
  explicit DpapiCredentialStore(std::filesystem::path path,
                                std::shared_ptr<const platform::DataProtection> protection = nullptr);
  ~DpapiCredentialStore() override;

  std::string_view protection() const noexcept override { return PROTECTION; }
  const std::filesystem::path& path() const noexcept override { return path_; }
  bool exists() const noexcept override;
  void save(const Credentials& credentials) const override;
  Credentials load() const override;
  void delete_() const override;

 private:
  std::filesystem::path path_;
  std::shared_ptr<const platform::DataProtection> protection_;
};

// The readable custody file credentials.json (mode 0600), chosen only by an
// explicit "plaintext" location.
class PlaintextCredentialStore final : public CredentialStore {
 public:
  static constexpr std::string_view PROTECTION = "Plain text (custody drive)";

  explicit PlaintextCredentialStore(std::filesystem::path path);
  ~PlaintextCredentialStore() override;

  std::string_view protection() const noexcept override { return PROTECTION; }
  const std::filesystem::path& path() const noexcept override { return path_; }
  bool exists() const noexcept override;
  void save(const Credentials& credentials) const override;
  Credentials load() const override;
  void delete_() const override;

 private:
  std::filesystem::path path_;
};

// ---- store selection ------------------------------------------------------

inline constexpr const char* LOCATION_FILE_NAME = "credential-location.json";
inline constexpr const char* DPAPI_FILE_NAME = "credentials.dpapi";
inline constexpr const char* PLAINTEXT_FILE_NAME = "credentials.json";

// (credential file path, "dpapi" | "plaintext") from data_root's
// credential-location.json; (data_root/credentials.dpapi, "dpapi") only when
// nothing stands at that name. Every doubt: SecretStoreError
// "Credential storage location is invalid; no fallback was used".
std::pair<std::filesystem::path, std::string> _credential_location(const std::filesystem::path& data_root);
std::filesystem::path credential_path(const std::filesystem::path& data_root);
// `protection` is handed to a DpapiCredentialStore when one is chosen.
std::unique_ptr<CredentialStore> credential_store(
    const std::filesystem::path& data_root, std::shared_ptr<const platform::DataProtection> protection = nullptr);

}  // namespace secrets

template <>
struct std::hash<secrets::Credentials> {
  std::size_t operator()(const secrets::Credentials& c) const noexcept {
    const std::size_t a = std::hash<std::string>{}(c.api_key());
    const std::size_t b = std::hash<std::string>{}(c.api_secret());
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

#pragma once
// The credential record: the marketplace API key and secret as one value,
// its one validation rule, and the one error of credential custody.
// Threads: a Credentials is an immutable value; copies may be used from any
// thread. Throws: validate() SecretStoreError (MSG_LENGTHS, MSG_CHARACTERS).
#include <cstddef>
#include <exception>
#include <functional>
#include <iosfwd>
#include <string>
#include <tuple>
#include <utility>

#include "core/errors.hpp"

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

}  // namespace secrets

template <>
struct std::hash<secrets::Credentials> {
  std::size_t operator()(const secrets::Credentials& c) const noexcept {
    const std::size_t a = std::hash<std::string>{}(c.api_key());
    const std::size_t b = std::hash<std::string>{}(c.api_secret());
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

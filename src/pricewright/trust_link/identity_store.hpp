#pragma once
// The protected identity file of one profile.
// Threads: no lock of its own; the file is written by atomic replace, so a
// reader sees a whole file, never half of one; callers order the first
// start of one profile.
// Lifetimes: the store shares ownership of its data protection.
// Throws: TrustLinkError "installation_state_invalid" for a file that cannot
// be read back (it is never replaced), "installation_key_invalid";
// core::FileError for the folder and the file.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pricewright/trust_link/identity.hpp"

namespace platform {
class DataProtection;
}

namespace trust_link {

inline constexpr std::string_view IDENTITY_FILE_NAME = "vantrel-identity.dpapi";

// The identity file of one profile: a data-protection blob over
// {"schema":1,"private_key_b64":"..."}. Written once, on the profile's first
// start; a file that cannot be read back is refused and never replaced.
class InstallationStore {
 public:
  // No file is touched. `protection` defaults to the current user's data
  // protection; tests inject another user or an unavailable one.
  explicit InstallationStore(const std::filesystem::path& data_root,
                             std::shared_ptr<const platform::DataProtection> protection = nullptr);

  const std::filesystem::path& path() const noexcept { return path_; }

  // The profile's identity; a missing file gives a new identity saved first.
  // "installation_state_invalid" for an unreadable or damaged file,
  // "installation_key_invalid" for a seed that is not 32 bytes. A failure to
  // write a new file reaches the caller as the data-protection error
  // (secrets::SecretStoreError) or core::FileError.
  std::shared_ptr<const InstallationIdentity> load_or_create() const;

 private:
  void save(const InstallationIdentity& identity) const;

  std::filesystem::path path_;
  std::shared_ptr<const platform::DataProtection> protection_;
};

}  // namespace trust_link

#pragma once
// The credential stores: the protected credential file and the readable
// custody file.
// Threads: a store holds no lock and keeps no state besides its path; calls
// on one file from several threads or processes are ordered by the atomic
// replace (a reader sees the old or the new file, never half of one).
// Lifetimes: a DpapiCredentialStore shares ownership of its protection.
// Throws: save() SecretStoreError (validation, protection) and
// core::FileError; load() SecretStoreError (MSG_NOT_CONFIGURED,
// MSG_FILE_INVALID, MSG_CUSTODY_UNAVAILABLE, MSG_CUSTODY_INVALID, protection)
// and core::FileError; delete_() core::FileError.
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/data_protection.hpp"
#include "pricewright/secrets/credentials.hpp"

namespace secrets {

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

}  // namespace secrets

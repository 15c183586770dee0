#pragma once
// Store selection: which credential file a profile uses, read from the
// owner's credential-location.json.
// Threads: reads files only; any call may run from any thread at once.
// Throws: SecretStoreError MSG_LOCATION_INVALID (every doubt about the
// location file; no fallback is used).
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/data_protection.hpp"
#include "pricewright/secrets/stores.hpp"

namespace secrets {

inline constexpr const char* LOCATION_FILE_NAME = "credential-location.json";
inline constexpr const char* DPAPI_FILE_NAME = "credentials.dpapi";
inline constexpr const char* PLAINTEXT_FILE_NAME = "credentials.json";

// (credential file path, "dpapi" | "plaintext") from data_root's
// credential-location.json; (data_root/credentials.dpapi, "dpapi") only when
// nothing stands at that name. Every doubt: SecretStoreError
// "Credential storage location is invalid; no fallback was used".
std::pair<std::filesystem::path, std::string> credential_location(const std::filesystem::path& data_root);
std::filesystem::path credential_path(const std::filesystem::path& data_root);
// `protection` is handed to a DpapiCredentialStore when one is chosen.
std::unique_ptr<CredentialStore> credential_store(const std::filesystem::path& data_root,
                                                  std::shared_ptr<const platform::DataProtection> protection = nullptr);

}  // namespace secrets

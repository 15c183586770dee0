/*
 * Holds the fixed values, file helpers, failing backend and fixture that the secrets test files
 * include. SetUp gives each test a fresh sandbox with two separate user key folders. Each test
 * makes its refusals through refusal, which records every error text and cause it meets. TearDown
 * checks those texts against kMarker before it removes the sandbox, so every refusal a test checks
 * also proves that its messages leave the secret out.
 */
#pragma once
// What the secrets tests share.
#include "pricewright/secrets.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/text.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/secrecy.hpp"

namespace fs = std::filesystem;
using secrets::Credentials;
using secrets::DpapiCredentialStore;
using secrets::PlaintextCredentialStore;
using secrets::SecretStoreError;

namespace secrets_tests {

// Every secret used below carries this marker; no error text may show it.
inline constexpr const char* kMarker = "SeCrEt";
// kKey has 20 characters and kSecret 27, both inside the 16 to 256 range the record accepts, and
// kSecret starts with kMarker.
inline const std::string kKey = "KEY-0123456789abcdef";
inline const std::string kSecret = "SeCrEt-0123456789abcdef0123";

// Builds the UTF-8 bytes of a single code point through core::text::encode_utf8, for the non-ASCII
// blanks and letters in the tables.
inline std::string u8(char32_t cp) { return core::text::encode_utf8(std::u32string(1, cp)); }

inline fs::path make_scratch() { return support::sandbox("secrets"); }

// Reads the whole file as raw bytes; a missing or unreadable file gives an empty string, not an
// error.
inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders, then overwrites the file directly with no temporary name, so a test
// can plant exact bytes such as a BOM or invalid UTF-8.
inline void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Returns the permission bits, including setuid, setgid and sticky, or 0 when stat fails, so a
// missing path never matches 0600 or 0700.
inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Lists names that start with .credentials- and end in .tmp; a missing or unreadable folder stops
// the walk quietly and returns what was found so far.
inline std::vector<std::string> temp_files(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".credentials-", 0) == 0 && name.size() >= 4 && name.substr(name.size() - 4) == ".tmp") {
      found.push_back(name);
    }
  }
  return found;
}

// A protection whose every call fails with one Windows error number.
class FailingProtection final : public platform::DataProtection {
 public:
  // available() reports true, so the wrapper goes on to the call and then reports code_ from the
  // failed outcome.
  explicit FailingProtection(std::uint32_t code) : code_(code) {}
  bool available() const noexcept override { return true; }
  platform::ProtectOutcome protect(std::string_view, std::string_view, std::string_view) const override {
    return {false, code_, {}};
  }
  platform::ProtectOutcome unprotect(std::string_view, std::string_view) const override { return {false, code_, {}}; }

 private:
  std::uint32_t code_;
};

class SecretsTest : public ::testing::Test {
 protected:
  // Each key folder lies inside the sandbox, so user_ and other_user_ hold different keys and
  // neither can open the other's blobs.
  void SetUp() override {
    scratch_ = make_scratch();
    user_ = std::make_shared<platform::UserDataProtection>(scratch_ / "keys" / "user");
    other_user_ = std::make_shared<platform::UserDataProtection>(scratch_ / "keys" / "other");
  }
  // The marker check runs before cleanup; remove_all is given an error_code so that a failed
  // cleanup does not fail the test.
  void TearDown() override {
    for (const auto& text : texts_) {
      EXPECT_TRUE(support::free_of_secret(text, kMarker)) << "an error text shows a secret";
    }
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }

  // The SecretStoreError message of f (or a note of what else happened);
  // the message and every attached cause are kept for the secrecy check.
  template <typename F>
  std::string refusal(F&& f) {
    // A nested SecretStoreError continues the walk with its own cause, and any other exception
    // ends it. An error of another type is recorded too, but it returns "(another error)" so that
    // a test expecting a message fails.
    try {
      f();
    } catch (const SecretStoreError& e) {
      texts_.push_back(e.what());
      for (std::exception_ptr cause = e.cause(); cause;) {
        try {
          std::rethrow_exception(cause);
        } catch (const SecretStoreError& inner) {
          texts_.push_back(inner.what());
          cause = inner.cause();
        } catch (const std::exception& inner) {
          texts_.push_back(inner.what());
          cause = nullptr;
        }
      }
      return e.what();
    } catch (const std::exception& e) {
      texts_.push_back(e.what());
      return "(another error)";
    }
    return "(no error)";
  }

  // Returns nullopt when f does not throw. For a SecretStoreError it returns the cause, which may
  // itself be null, so callers test both levels. Any other exception passes through.
  std::optional<std::exception_ptr> cause_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const SecretStoreError& e) {
      return e.cause();
    }
    return std::nullopt;
  }

  DpapiCredentialStore dpapi_store(const fs::path& path) { return DpapiCredentialStore(path, user_); }

  // Writes a blob of `document` (as this user) to `path`.
  void write_blob(const fs::path& path, const std::string& document) {
    // The blob uses DEFAULT_DESCRIPTION and user_'s key folder, so a store from dpapi_store can
    // open it.
    write_bytes(path, secrets::protect(document, secrets::DEFAULT_DESCRIPTION, *user_));
  }

  fs::path scratch_;
  std::shared_ptr<platform::UserDataProtection> user_;
  std::shared_ptr<platform::UserDataProtection> other_user_;
  // Every error text refusal saw during the current test, checked in TearDown.
  std::vector<std::string> texts_;
};

}  // namespace secrets_tests

/*
 * Tests that platform::profile_key maps every spelling of one folder to the same absolute key:
 * case variants, a symlink, ".." and "." parts, a trailing separator and a relative path. A folder
 * that does not exist yet must get a key too. profile_digest must be the 64-character SHA-256 hex
 * of that key.
 */
#include "platform/profile_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/crypto.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ProfileIdentity, OneFolderGivesOneKeyWhateverItsSpelling) {
  const fs::path dir = support::sandbox("profile-identity");
  const fs::path root = dir / "Profile";
  fs::create_directories(root);
  fs::create_symlink(root, dir / "link");
  const std::string key = platform::profile_key(root);
  EXPECT_TRUE(fs::path(key).is_absolute());
  const std::string spellings[] = {
      (dir / "PROFILE").string(),
      (dir / "profile").string(),
      (dir / "link").string(),
      (dir / "x" / ".." / "Profile").string(),
      (dir / "." / "Profile" / "").string(),
  };
  for (const std::string& spelling : spellings) EXPECT_EQ(platform::profile_key(spelling), key) << spelling;
  // A relative spelling, from the folder above.
  const fs::path before = fs::current_path();
  // The working directory changes for the whole process and is restored right after, so that
  // "Profile" resolves against dir.
  fs::current_path(dir);
  EXPECT_EQ(platform::profile_key("Profile"), key);
  fs::current_path(before);
  // A folder that does not exist yet has its key too.
  EXPECT_EQ(platform::profile_key(dir / "New" / "Folder"), platform::profile_key(dir / "new" / "folder"));
  EXPECT_NE(platform::profile_key(dir / "other"), key);
  EXPECT_EQ(platform::profile_digest(root), core::crypto::sha256_hex(key));
  EXPECT_EQ(platform::profile_digest(root).size(), 64u);
}

}  // namespace

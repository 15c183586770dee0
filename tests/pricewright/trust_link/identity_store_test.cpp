/*
 * Tests InstallationStore, which keeps an installation's private key in a protected JSON document
 * inside a profile folder. The fixture points the store at a fresh sandbox path two folders deep
 * and gives it one protection object. A second protection object with its own key folder stands
 * for another user. Helpers write protected documents straight to the store's path and list
 * temporary files left behind. The tests cover creation and reuse, folder permissions, accepted
 * spellings of the document, damaged or unreadable files failing with a code while the file stays
 * as it was, and unavailable protection.
 */
#include "pricewright/trust_link.hpp"

#include "pricewright/trust_link/test_shared.hpp"

namespace {

using namespace trust_link_tests;

// ---- installation identity store ---------------------------------------------------

class IdentityStore : public ::testing::Test {
 protected:
  fs::path folder = support::sandbox("identity");
  // Two levels below the sandbox, so the first load_or_create must make both the profile and the
  // nested folder.
  fs::path root = folder / "profile" / "nested";
  std::shared_ptr<const platform::DataProtection> me =
      std::make_shared<platform::UserDataProtection>(folder / "keys-me");
  // Keys live in a different folder, so a blob protected with other_user cannot be opened with me.
  std::shared_ptr<const platform::DataProtection> other_user =
      std::make_shared<platform::UserDataProtection>(folder / "keys-other");
  trust_link::InstallationStore store{root, me};

  static std::string read(const fs::path& p) { return core::files::read_file(p, 1 << 20); }
  void write_protected(std::string_view document, const platform::DataProtection& protection) {
    fs::create_directories(root);
    // Uses atomic_replace with its own ".t-" prefix, so the test's writes never leave names that
    // leftovers() would report.
    core::files::atomic_replace(store.path(), secrets::protect(document, "test", protection), ".t-");
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      // rfind at position 0 is a starts-with test; names with the store's temporary-file prefix
      // would mean a write was left unfinished.
      if (name.rfind(".vantrel-identity-", 0) == 0) names.push_back(name);
    }
    return names;
  }
};

TEST_F(IdentityStore, CreatesOnceAndReusesUnchanged) {
  EXPECT_EQ(store.path(), root / "vantrel-identity.dpapi");
  EXPECT_FALSE(fs::exists(root));
  const auto first = store.load_or_create();
  ASSERT_TRUE(fs::is_regular_file(store.path()));
  // The new file is readable and writable by its owner only, with no group or other bits.
  EXPECT_EQ(fs::status(store.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(leftovers().empty());

  const std::string blob = read(store.path());
  std::string document = secrets::unprotect(blob, *me);
  // Seventy-seven bytes is the 31 leading characters checked next, 44 base64 characters for the
  // 32-byte key and the closing quote and brace.
  EXPECT_EQ(document.size(), 77u);
  EXPECT_TRUE(document.rfind(R"({"schema":1,"private_key_b64":")", 0) == 0);
  EXPECT_TRUE(document == R"({"schema":1,"private_key_b64":")" + crypto::base64_encode(first->raw_private()) + R"("})");
  // The decrypted document holds the private key, so it is wiped once it has been checked.
  crypto::secure_wipe(document);

  struct stat before {};
  ASSERT_EQ(::stat(store.path().c_str(), &before), 0);
  // A second store on the same folder loads the existing key; the unchanged inode and identical
  // bytes show the file was not rewritten.
  const auto second = trust_link::InstallationStore(root, me).load_or_create();
  EXPECT_EQ(second->installation_id(), first->installation_id());
  struct stat after {};
  ASSERT_EQ(::stat(store.path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(read(store.path()) == blob);
}

TEST_F(IdentityStore, FoldersItCreatesArePrivateWhateverTheUmask) {
  // With umask 0, any mode the code did not set itself would show as open to others, so owner_all
  // on both new folders proves the mode is set directly.
  const mode_t old_umask = ::umask(0);
  store.load_or_create();
  ::umask(old_umask);
  for (const fs::path& made : {root, root.parent_path()}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
}

TEST_F(IdentityStore, ReadsEquivalentDocuments) {
  const std::string seed(32, '\x11');
  const std::string key = crypto::base64_encode(seed);
  const std::string expected_id = InstallationIdentity::from_raw(seed)->installation_id();
  // Member order and JSON white space in the stored text do not matter; both spellings give the
  // identity of the same seed.
  for (const std::string& doc : {
           R"({"private_key_b64":")" + key + R"(","schema":1})",
           " {\n \"schema\" : 1 ,\t\"private_key_b64\" : \"" + key + "\" } ",
       }) {
    write_protected(doc, *me);
    EXPECT_EQ(store.load_or_create()->installation_id(), expected_id);
  }
}

TEST_F(IdentityStore, DamageFailsClosedAndKeepsTheFile) {
  const std::string key = crypto::base64_encode(std::string(32, '\x22'));
  const std::string key16 = crypto::base64_encode(std::string(16, '\x22'));
  std::string url_safe = crypto::base64_encode(std::string(32, '\xfb'));  // holds "+" and "/"
  // Swapping to '-' and '_' makes the URL-safe spelling of the key, which the store refuses.
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  struct Case {
    std::string document;
    const char* code;
  };
  // Structural faults (extra or missing members, a schema that is not exactly integer 1, a
  // duplicate member, a non-text or malformed key, invalid UTF-8) give installation_state_invalid;
  // a key text that decodes to the wrong size gives installation_key_invalid.
  const std::vector<Case> cases = {
      {R"({"schema":1,"private_key_b64":")" + key + R"(","extra":0})", "installation_state_invalid"},
      {R"({"schema":1})", "installation_state_invalid"},
      {R"({"private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":2,"private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":true,"private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":1.0,"private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":"1","private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":1,"schema":1,"private_key_b64":")" + key + R"("})", "installation_state_invalid"},
      {R"({"schema":1,"private_key_b64":7})", "installation_state_invalid"},
      {R"({"schema":1,"private_key_b64":")" + key.substr(0, 20) + "\\n" + key.substr(20) + R"("})",
       "installation_state_invalid"},
      {R"({"schema":1,"private_key_b64":")" + url_safe + R"("})", "installation_state_invalid"},
      {R"({"schema":1,"private_key_b64":")" + key.substr(0, 43) + R"("})", "installation_state_invalid"},
      {R"({"schema":1,"private_key_b64":")" + key16 + R"("})", "installation_key_invalid"},
      {R"({"schema":1,"private_key_b64":""})", "installation_key_invalid"},
      {R"([1])", "installation_state_invalid"},
      {R"(not json)", "installation_state_invalid"},
      {"{\"schema\":1,\"private_key_b64\":\"\xff\"}", "installation_state_invalid"},
      {"", "installation_state_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    write_protected(c.document, *me);
    const std::string blob = read(store.path());
    EXPECT_EQ(code_of([&] { store.load_or_create(); }), c.code);
    // The damaged file is left byte for byte as it was and is never replaced with a fresh key.
    EXPECT_TRUE(read(store.path()) == blob);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(IdentityStore, UnopenableFilesFailClosed) {
  // Another user's blob, damaged blobs, an empty file.
  write_protected(R"({"schema":1,"private_key_b64":")" + crypto::base64_encode(std::string(32, '\x33')) + R"("})",
                  *other_user);
  const std::string good_blob = read(store.path());
  for (const std::string& content :
       {good_blob, good_blob.substr(0, good_blob.size() - 1), std::string(), std::string("plain bytes")}) {
    core::files::atomic_replace(store.path(), content, ".t-");
    EXPECT_EQ(code_of([&] { store.load_or_create(); }), "installation_state_invalid");
    EXPECT_TRUE(read(store.path()) == content);
  }
  // With protection unavailable an existing file is refused as well.
  trust_link::InstallationStore unavailable(root, std::make_shared<platform::UnavailableDataProtection>());
  EXPECT_EQ(code_of([&] { unavailable.load_or_create(); }), "installation_state_invalid");
}

TEST_F(IdentityStore, FolderAtTheFilesPathIsNotReplaced) {
  // A folder sits at the file's own path; it is refused, and its contents are kept.
  fs::create_directories(store.path() / "inside");
  EXPECT_EQ(code_of([&] { store.load_or_create(); }), "installation_state_invalid");
  EXPECT_TRUE(fs::is_directory(store.path() / "inside"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(IdentityStore, FolderThatCannotBeMadeIsAFileError) {
  // A dangling symlink stands where the profile folder should be: the file
  // reads as missing, and the folder cannot be made.
  fs::create_directories(folder);
  fs::create_symlink(folder / "nowhere", folder / "profile");
  // Failing to make the folder surfaces as a FileError rather than a TrustLinkError code, and the
  // link's target is not created.
  EXPECT_THROW(store.load_or_create(), core::FileError);
  EXPECT_TRUE(fs::is_symlink(folder / "profile"));
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
}

TEST_F(IdentityStore, UnavailableProtectionCreatesNothing) {
  trust_link::InstallationStore unavailable(root, std::make_shared<platform::UnavailableDataProtection>());
  try {
    unavailable.load_or_create();
    FAIL() << "no error";
  } catch (const secrets::SecretStoreError& e) {
    EXPECT_STREQ(e.what(), "Windows DPAPI is required");
  }
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace

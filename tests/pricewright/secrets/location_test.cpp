/*
 * Tests how a root folder's credential-location.json picks the credential file, and how the
 * plain-text custody store behaves. Each selection case writes the location file, or leaves it
 * out, then asks credential_location, credential_path and credential_store. All three must agree
 * on one (path, protection) pair, or all three must refuse with MSG_LOCATION_INVALID. The custody
 * tests drive PlaintextCredentialStore through save, load, exists and delete_. They check the
 * exact bytes written, the 0600 file and 0700 folder modes, and that no .credentials-*.tmp file is
 * left. Every refusal passes through the fixture's refusal helper, so TearDown also checks its
 * text for the secret marker.
 */
#include "pricewright/secrets.hpp"

#include "pricewright/secrets/test_shared.hpp"

namespace {

using namespace secrets_tests;

// ---- selection and the custody file ---------------------------------------------------------

TEST_F(SecretsTest, WithoutALocationFileTheProfileFileIsChosen) {
  // The root folder exists but holds no credential-location.json, so the default choice must
  // apply.
  const fs::path root = scratch_ / "root";
  fs::create_directories(root);
  // With no location file the choice is credentials.dpapi directly under root, with protection
  // "dpapi".
  const auto [path, protection] = secrets::credential_location(root);
  EXPECT_EQ(path, root / "credentials.dpapi");
  EXPECT_EQ(protection, "dpapi");
  // credential_path must agree with the path half of credential_location.
  EXPECT_EQ(secrets::credential_path(root), root / "credentials.dpapi");
  const auto store = secrets::credential_store(root, user_);
  // ASSERT stops the test here because the calls below need the store to be the DPAPI kind.
  ASSERT_NE(dynamic_cast<DpapiCredentialStore*>(store.get()), nullptr);
  EXPECT_EQ(store->path(), root / "credentials.dpapi");
  // A separately built DPAPI store on the same path and user key folder reads the value back,
  // which shows the selected store writes the profile file itself.
  store->save(Credentials(kKey, kSecret));
  EXPECT_EQ(DpapiCredentialStore(root / "credentials.dpapi", user_).load(), Credentials(kKey, kSecret));
}

TEST_F(SecretsTest, LocationFileTable) {
  const fs::path root = scratch_ / "root";
  // The custody folder is never created in this test, so accepting a location does not depend on
  // the chosen file or its folder existing.
  const std::string drive = (scratch_ / "custody").string();
  const std::string json_path = drive + "/credentials.json";
  const std::string dpapi_path = drive + "/credentials.dpapi";
  // doc adds the braces and str adds the quotes, and neither escapes anything, so each case's JSON
  // is exactly the text written in the table.
  const auto doc = [](const std::string& members) { return "{" + members + "}"; };
  const auto str = [](const std::string& text) { return "\"" + text + "\""; };
  struct Case {
    const char* what;
    std::string content;
    // When set, this is the pair all lookups must return; when empty, all of them must refuse.
    std::optional<std::pair<fs::path, std::string>> chosen;  // nullopt: refused
  };
  using P = std::pair<fs::path, std::string>;
  // Only the first three documents are accepted. "plaintext" requires a name of exactly
  // credentials.json, and an absent or "dpapi" protection requires credentials.dpapi. The path
  // must be absolute and more than the root, schema must be the number 1 (1.0 counts), and extra
  // members are ignored. A wrong letter case, another or longer extension, a trailing separator, a
  // NUL escape, a repeated path member, a BOM or invalid UTF-8 is refused.
  const std::vector<Case> cases{
      {"plaintext", doc("\"schema\":1,\"protection\":\"plaintext\",\"path\":" + str(json_path)),
       P{json_path, "plaintext"}},
      {"default protection", doc("\"schema\":1,\"path\":" + str(dpapi_path)), P{dpapi_path, "dpapi"}},
      {"explicit dpapi, schema 1.0, extra member",
       doc("\"schema\":1.0,\"protection\":\"dpapi\",\"path\":" + str(dpapi_path) + ",\"note\":\"usb\""),
       P{dpapi_path, "dpapi"}},
      {"json name without plaintext", doc("\"schema\":1,\"path\":" + str(json_path)), std::nullopt},
      {"dpapi name with plaintext", doc("\"schema\":1,\"protection\":\"plaintext\",\"path\":" + str(dpapi_path)),
       std::nullopt},
      {"capital letter", doc("\"schema\":1,\"protection\":\"plaintext\",\"path\":" + str(drive + "/Credentials.json")),
       std::nullopt},
      {"other extension", doc("\"schema\":1,\"protection\":\"plaintext\",\"path\":" + str(drive + "/credentials.txt")),
       std::nullopt},
      {"longer name", doc("\"schema\":1,\"protection\":\"plaintext\",\"path\":" + str(drive + "/credentials.json.bak")),
       std::nullopt},
      {"trailing separator", doc("\"schema\":1,\"protection\":\"plaintext\",\"path\":" + str(json_path + "/")),
       std::nullopt},
      {"unknown protection", doc("\"schema\":1,\"protection\":\"PlainText\",\"path\":" + str(json_path)), std::nullopt},
      {"protection not a text", doc("\"schema\":1,\"protection\":1,\"path\":" + str(dpapi_path)), std::nullopt},
      {"relative path", doc("\"schema\":1,\"path\":\"credentials.dpapi\""), std::nullopt},
      {"relative folder", doc("\"schema\":1,\"path\":\"custody/credentials.dpapi\""), std::nullopt},
      {"root only", doc("\"schema\":1,\"path\":\"/\""), std::nullopt},
      {"NUL in path", doc("\"schema\":1,\"path\":" + str(drive + "/x\\u0000/credentials.dpapi")), std::nullopt},
      {"schema 2", doc("\"schema\":2,\"path\":" + str(dpapi_path)), std::nullopt},
      {"schema text", doc("\"schema\":\"1\",\"path\":" + str(dpapi_path)), std::nullopt},
      {"schema true", doc("\"schema\":true,\"path\":" + str(dpapi_path)), std::nullopt},
      {"no schema", doc("\"path\":" + str(dpapi_path)), std::nullopt},
      {"no path", doc("\"schema\":1"), std::nullopt},
      {"path a number", doc("\"schema\":1,\"path\":5"), std::nullopt},
      {"path named twice", doc("\"schema\":1,\"path\":" + str(dpapi_path) + ",\"path\":" + str(dpapi_path)),
       std::nullopt},
      {"array", "[1]", std::nullopt},
      {"empty file", "", std::nullopt},
      {"byte order mark", "\xef\xbb\xbf" + doc("\"schema\":1,\"path\":" + str(dpapi_path)), std::nullopt},
      {"not UTF-8", doc("\"schema\":1,\"path\":" + str(drive + "/\xff/credentials.dpapi")), std::nullopt},
  };
  // Every case overwrites the same file, so no case depends on the one before; the first
  // write_bytes also creates root.
  for (const Case& c : cases) {
    write_bytes(root / "credential-location.json", c.content);
    if (c.chosen) {
      std::pair<fs::path, std::string> got;
      // The assignment sits inside EXPECT_NO_THROW so that a throw fails only this case and the
      // loop goes on.
      EXPECT_NO_THROW(got = secrets::credential_location(root)) << c.what;
      EXPECT_EQ(got, *c.chosen) << c.what;
      EXPECT_EQ(secrets::credential_path(root), c.chosen->first) << c.what;
      // This call gets user_, while the refusal branch calls credential_store with root only,
      // since it must throw before any protection is needed.
      const auto store = secrets::credential_store(root, user_);
      EXPECT_EQ(store->path(), c.chosen->first) << c.what;
      // The label follows from the chosen kind: "plaintext" gives the custody-drive label, and
      // anything else gives the DPAPI label.
      EXPECT_EQ(store->protection(), c.chosen->second == "plaintext" ? "Plain text (custody drive)" : "Windows DPAPI")
          << c.what;
    } else {
      // All three entry points must refuse with the same message, so none of them yields a
      // location while another refuses.
      EXPECT_EQ(refusal([&] { secrets::credential_location(root); }), secrets::MSG_LOCATION_INVALID) << c.what;
      EXPECT_EQ(refusal([&] { secrets::credential_store(root); }), secrets::MSG_LOCATION_INVALID) << c.what;
      EXPECT_EQ(refusal([&] { secrets::credential_path(root); }), secrets::MSG_LOCATION_INVALID) << c.what;
      // cause_of gives nullopt when no SecretStoreError is thrown, so the check needs both an
      // outer value and a non-null exception_ptr: every location refusal carries a lower failure.
      auto cause = cause_of([&] { secrets::credential_location(root); });
      EXPECT_TRUE(cause && *cause) << c.what;
    }
  }
  // A folder standing at the location file's name is a doubt too.
  fs::remove(root / "credential-location.json");
  // A directory standing at the location file's name counts as a bad file, not as a missing one,
  // so no fallback to the profile file happens.
  fs::create_directories(root / "credential-location.json");
  EXPECT_EQ(refusal([&] { secrets::credential_store(root); }), secrets::MSG_LOCATION_INVALID);
}

// The location file names a custody file whose folder was never created, as if its drive were
// unplugged, while a valid profile file exists beside it.
TEST_F(SecretsTest, SelectedCustodyFileNeverFallsBackToTheProfileFile) {
  const fs::path root = scratch_ / "root";
  // The profile file is saved first, so a fallback to it would show up as a successful load.
  DpapiCredentialStore(root / "credentials.dpapi", user_).save(Credentials(kKey, kSecret));
  const fs::path unplugged = scratch_ / "unplugged-drive" / "credentials.json";
  write_bytes(root / "credential-location.json",
              "{\"schema\":1,\"protection\":\"plaintext\",\"path\":\"" + unplugged.string() + "\"}");
  // Selection succeeds even though the custody file is missing; only use of the store finds that
  // out.
  const auto store = secrets::credential_store(root, user_);
  ASSERT_NE(dynamic_cast<PlaintextCredentialStore*>(store.get()), nullptr);
  // The load must refuse with MSG_CUSTODY_UNAVAILABLE instead of reading the saved profile file.
  EXPECT_EQ(refusal([&] { store->load(); }), secrets::MSG_CUSTODY_UNAVAILABLE);
  EXPECT_FALSE(store->exists());
}

TEST_F(SecretsTest, PlaintextCustodyFileRoundTripAndExactLayout) {
  const fs::path folder = scratch_ / "custody" / "drive";  // created by save
  const PlaintextCredentialStore store(folder / "credentials.json");
  EXPECT_EQ(store.protection(), "Plain text (custody drive)");
  // Validation runs before any write: the five-character key is refused, and neither the file nor
  // its folder's temporary file appears.
  EXPECT_EQ(refusal([&] { store.save(Credentials("short", kSecret)); }), secrets::MSG_LENGTHS);
  EXPECT_FALSE(fs::exists(store.path()));

  // quoted has a quote in the key and a backslash and a slash in the secret, so the expected bytes
  // below pin down the escaping.
  const Credentials quoted("KEY\"0123456789abcdef", "SeCrEt\\0123456789/x");
  // The key is saved with a leading blank and a trailing newline; save trims them, so both the
  // file and the load match quoted exactly.
  store.save(Credentials(" " + quoted.api_key() + "\n", quoted.api_secret()));
  EXPECT_TRUE(store.exists());
  EXPECT_EQ(mode_of(store.path()), 0600u) << "a readable secret stays the owner's";
  // The custody file is indented by two spaces, lists schema first and ends with a newline. The
  // quote and the backslash each get a backslash in front, and the slash is written as is.
  EXPECT_TRUE(read_bytes(store.path()) ==
              "{\n  \"schema\": 1,\n  \"api_key\": \"KEY\\\"0123456789abcdef\",\n"
              "  \"api_secret\": \"SeCrEt\\\\0123456789/x\"\n}\n")
      << "unexpected custody file layout";
  EXPECT_EQ(store.load(), quoted);
  // A successful save must leave no file matching temp_files' pattern in the folder.
  EXPECT_TRUE(temp_files(folder).empty());

  store.save(Credentials(kKey, kSecret));
  EXPECT_EQ(store.load(), Credentials(kKey, kSecret));
  // After delete_, a second delete_ on the missing file must not throw, and load then reports the
  // file unavailable, not invalid.
  store.delete_();
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_NO_THROW(store.delete_());
  EXPECT_EQ(refusal([&] { store.load(); }), secrets::MSG_CUSTODY_UNAVAILABLE);
}

// A loose umask (0) must not leave a folder the stores create open to other
// users, who could then delete or swap the credential file in it.
TEST_F(SecretsTest, FoldersTheStoresCreateArePrivateWhateverTheUmask) {
  const fs::path dpapi_folder = scratch_ / "profile" / "new";
  const fs::path custody_folder = scratch_ / "custody" / "new";
  // With a umask of 0 nothing is removed from the modes the stores ask for, so a 0700 result shows
  // the stores set it themselves. The old mask is restored right after the two saves.
  const mode_t old_umask = ::umask(0);
  dpapi_store(dpapi_folder / "credentials.dpapi").save(Credentials(kKey, kSecret));
  PlaintextCredentialStore(custody_folder / "credentials.json").save(Credentials(kKey, kSecret));
  ::umask(old_umask);
  // save created both the leaf folder and its parent, so both must be 0700; scratch_ itself is not
  // checked.
  for (const fs::path& folder :
       {dpapi_folder, dpapi_folder.parent_path(), custody_folder, custody_folder.parent_path()}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(dpapi_folder / "credentials.dpapi"), 0600u);
  EXPECT_EQ(mode_of(custody_folder / "credentials.json"), 0600u);
}

TEST_F(SecretsTest, PlaintextCustodyFileReadTable) {
  const fs::path path = scratch_ / "custody" / "credentials.json";
  const PlaintextCredentialStore store(path);
  const std::string k = "\"" + kKey + "\"";
  const std::string s = "\"" + kSecret + "\"";
  struct Case {
    const char* what;
    std::string content;
    const char* refusal;  // nullptr: loads
  };
  // The custody reader accepts any member order, extra members and schema 1.0, but it refuses a
  // numeric key. Shape problems give MSG_CUSTODY_INVALID. A well-formed document whose values fail
  // validation gives the record's MSG_LENGTHS or MSG_CHARACTERS; for example, the JSON escape of
  // character 127 in the secret gives MSG_CHARACTERS.
  const std::vector<Case> cases{
      {"compact, other order, extra", "{\"api_secret\":" + s + ",\"x\":null,\"api_key\":" + k + ",\"schema\":1}",
       nullptr},
      {"schema 1.0", "{\"schema\":1.0,\"api_key\":" + k + ",\"api_secret\":" + s + "}", nullptr},
      {"key a number", "{\"schema\":1,\"api_key\":12345678901234567,\"api_secret\":" + s + "}",
       secrets::MSG_CUSTODY_INVALID},
      {"secret null", "{\"schema\":1,\"api_key\":" + k + ",\"api_secret\":null}", secrets::MSG_CUSTODY_INVALID},
      {"no schema", "{\"api_key\":" + k + ",\"api_secret\":" + s + "}", secrets::MSG_CUSTODY_INVALID},
      {"schema 2", "{\"schema\":2,\"api_key\":" + k + ",\"api_secret\":" + s + "}", secrets::MSG_CUSTODY_INVALID},
      {"no secret", "{\"schema\":1,\"api_key\":" + k + "}", secrets::MSG_CUSTODY_INVALID},
      {"array", "[" + k + "," + s + "]", secrets::MSG_CUSTODY_INVALID},
      {"not JSON", "schema=1\napi_secret=" + kSecret + "\n", secrets::MSG_CUSTODY_INVALID},
      {"not UTF-8", "{\"schema\":1,\"api_key\":\"\xfe" + kKey + "\",\"api_secret\":" + s + "}",
       secrets::MSG_CUSTODY_INVALID},
      {"key of 10", "{\"schema\":1,\"api_key\":\"0123456789\",\"api_secret\":" + s + "}", secrets::MSG_LENGTHS},
      {"DEL in secret", "{\"schema\":1,\"api_key\":" + k + ",\"api_secret\":\"SeCrEt0123456789\\u007f\"}",
       secrets::MSG_CHARACTERS},
  };
  // write_bytes rewrites the same path for each case, so the store object is reused across cases.
  for (const Case& c : cases) {
    write_bytes(path, c.content);
    if (c.refusal == nullptr) {
      std::optional<Credentials> got;
      EXPECT_NO_THROW(got = store.load()) << c.what;
      EXPECT_EQ(got, Credentials(kKey, kSecret)) << c.what;
    } else {
      EXPECT_EQ(refusal([&] { store.load(); }), c.refusal) << c.what;
      auto cause = cause_of([&] { store.load(); });
      // For these refusals the cause is present but null: the custody reader attaches no lower
      // failure, unlike the location refusals.
      EXPECT_TRUE(cause && !*cause) << c.what << ": no lower failure is attached";
    }
  }
  // A folder where the file should be: unreadable, not missing.
  fs::remove(path);
  // A folder at the file path makes load report invalid, not unavailable. exists is false, and
  // delete_ throws a FileError and leaves the folder where it is.
  fs::create_directories(path);
  EXPECT_EQ(refusal([&] { store.load(); }), secrets::MSG_CUSTODY_INVALID);
  EXPECT_FALSE(store.exists());
  EXPECT_THROW(store.delete_(), core::FileError);
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace

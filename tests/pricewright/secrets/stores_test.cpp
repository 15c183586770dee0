/*
 * Tests DpapiCredentialStore against the fixture's per-user key folders. save validates, wraps the
 * compact JSON document with protect and writes it under a temporary name, then renames it onto
 * the target. load reads, unprotects, parses and validates. The tests check which refusal each
 * step gives, that a refused or failed save keeps the old bytes and leaves no .credentials-*.tmp
 * file, and what documents load accepts. They also check that damaged blobs fail at unprotect, and
 * that concurrent savers or a writer killed mid-write never let a reader see a partial file.
 */
#include "pricewright/secrets.hpp"

#include "pricewright/secrets/test_shared.hpp"

namespace {

using namespace secrets_tests;

// ---- the protected store --------------------------------------------------------------

TEST_F(SecretsTest, DpapiSaveLoadReplaceDeleteRoundTrip) {
  const fs::path folder = scratch_ / "profile" / "not-yet";  // created by save
  const DpapiCredentialStore store = dpapi_store(folder / "credentials.dpapi");
  EXPECT_EQ(store.protection(), "Windows DPAPI");
  EXPECT_FALSE(store.exists());
  // A missing file gets its own message, with the read's FileError attached as cause, so callers
  // can tell a store not set up from a damaged one.
  EXPECT_EQ(refusal([&] { store.load(); }), "credentials have not been configured");
  auto cause = cause_of([&] { store.load(); });
  ASSERT_TRUE(cause && *cause);
  EXPECT_THROW(std::rethrow_exception(*cause), core::FileError);

  // save trims the blanks around key and secret, so load returns the plain values.
  store.save(Credentials("  " + kKey + "\n", "\t" + kSecret + " "));
  EXPECT_TRUE(store.exists());
  EXPECT_EQ(store.load(), Credentials(kKey, kSecret));
  EXPECT_EQ(mode_of(store.path()), 0600u);
  EXPECT_TRUE(temp_files(folder).empty());
  // The file is the blob alone; inside it the compact document alone.
  const std::string document = secrets::unprotect(read_bytes(store.path()), *user_);
  // Unprotecting the raw file bytes succeeds only if nothing precedes or follows the blob; the
  // document inside has no spaces and lists schema first.
  EXPECT_TRUE(document == "{\"schema\":1,\"api_key\":\"" + kKey + "\",\"api_secret\":\"" + kSecret + "\"}")
      << "unexpected document layout";

  // Quote and backslash are allowed characters and survive the round trip.
  const Credentials replaced("KEY\"with\\quote-and/slash", "SeCrEt\\\"-replaced-value");
  store.save(replaced);
  EXPECT_EQ(store.load(), replaced);
  EXPECT_EQ(DpapiCredentialStore(store.path(), user_).load(), replaced) << "nothing is cached";

  // After delete_, exists and load agree that nothing is stored, and the folder keeps no temporary
  // file.
  store.delete_();
  EXPECT_FALSE(store.exists());
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_EQ(refusal([&] { store.load(); }), "credentials have not been configured");
  EXPECT_NO_THROW(store.delete_()) << "a missing file is not an error";
  EXPECT_TRUE(temp_files(folder).empty());
}

TEST_F(SecretsTest, DpapiSaveRefusalsWriteNothing) {
  const fs::path folder = scratch_ / "profile";
  fs::create_directories(folder);
  const DpapiCredentialStore store = dpapi_store(folder / "credentials.dpapi");
  // The ten-character key is refused before the disk is touched, so neither the file nor a
  // temporary file appears.
  EXPECT_EQ(refusal([&] { store.save(Credentials("short-key!", kSecret)); }), secrets::MSG_LENGTHS);
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_TRUE(temp_files(folder).empty());

  store.save(Credentials(kKey, kSecret));
  const std::string before = read_bytes(store.path());
  // An unavailable backend refuses both save and load, and a backend failing with code 5 reports
  // that code. The bad character at 306 is refused by validation. The bytes compared at 307 show
  // that none of these refusals changes the saved file.
  const DpapiCredentialStore unavailable(store.path(), std::make_shared<platform::UnavailableDataProtection>());
  EXPECT_EQ(refusal([&] { unavailable.save(Credentials(kKey, kSecret + "2")); }), "Windows DPAPI is required");
  EXPECT_EQ(refusal([&] { unavailable.load(); }), "Windows DPAPI is required");
  const DpapiCredentialStore failing(store.path(), std::make_shared<FailingProtection>(5));
  EXPECT_EQ(refusal([&] { failing.save(Credentials(kKey, kSecret + "2")); }), "CryptProtectData failed: 5");
  EXPECT_EQ(refusal([&] { store.save(Credentials(kKey, "SeCrEt with blank inside")); }), secrets::MSG_CHARACTERS);
  EXPECT_EQ(read_bytes(store.path()), before);
  EXPECT_TRUE(temp_files(folder).empty());
}

TEST_F(SecretsTest, DpapiFileErrorsPassUnchangedAndLeaveNoTemporaryFile) {
  // The target is a non-empty folder: the rename fails after the write.
  const fs::path folder = scratch_ / "profile";
  const fs::path blocked = folder / "credentials.dpapi";
  // A non-empty folder at the target makes the final rename fail after the temporary file was
  // written; the temporary file must still be removed.
  fs::create_directories(blocked / "inside");
  const DpapiCredentialStore store = dpapi_store(blocked);
  // File-layer failures reach the caller as core::FileError, not wrapped in SecretStoreError.
  EXPECT_THROW(store.save(Credentials(kKey, kSecret)), core::FileError);
  EXPECT_TRUE(temp_files(folder).empty());
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // A folder at the path: not a stored file, not loadable, never removed.
  EXPECT_FALSE(store.exists());
  EXPECT_THROW(store.load(), core::FileError);
  // delete_ refuses a folder at the path, whether or not that folder is empty, and never removes
  // it.
  EXPECT_THROW(store.delete_(), core::FileError);
  fs::remove(blocked / "inside");
  EXPECT_THROW(store.delete_(), core::FileError) << "an empty folder is not removed either";
  EXPECT_TRUE(fs::is_directory(blocked));

  // The folder cannot be created: a file stands where it should be.
  write_bytes(scratch_ / "plainfile", "x");
  // A plain file where a parent folder should be makes folder creation fail, again as a FileError.
  const DpapiCredentialStore nowhere = dpapi_store(scratch_ / "plainfile" / "sub" / "credentials.dpapi");
  EXPECT_THROW(nowhere.save(Credentials(kKey, kSecret)), core::FileError);
}

TEST_F(SecretsTest, DpapiLoadOfDocumentsTable) {
  const fs::path path = scratch_ / "profile" / "credentials.dpapi";
  const DpapiCredentialStore store = dpapi_store(path);
  const std::string k = "\"" + kKey + "\"";
  const std::string s = "\"" + kSecret + "\"";
  struct Case {
    const char* what;
    std::string document;
    std::optional<Credentials> loads;  // else the message below
    const char* refusal;
  };
  const Credentials expected(kKey, kSecret);
  // The DPAPI document reader accepts extra members, any order, white space around members, schema
  // 1.0 and a numeric key, whose digits become the key text. A JSON newline escape after the key
  // is trimmed like other blanks. Structural problems give MSG_FILE_INVALID. A valid document with
  // a value that fails validation gives MSG_LENGTHS or MSG_CHARACTERS.
  const std::vector<Case> cases{
      {"compact", "{\"schema\":1,\"api_key\":" + k + ",\"api_secret\":" + s + "}", expected, nullptr},
      {"extra members, other order, white space",
       "{ \"api_secret\": " + s + ", \"extra\": [1, {}], \"api_key\": " + k + ", \"schema\": 1 }\n", expected, nullptr},
      {"schema 1.0", "{\"schema\":1.0,\"api_key\":" + k + ",\"api_secret\":" + s + "}", expected, nullptr},
      {"blanks around the key", "{\"schema\":1,\"api_key\":\"  " + kKey + "\\n\",\"api_secret\":" + s + "}", expected,
       nullptr},
      {"key as a number", "{\"schema\":1,\"api_key\":12345678901234567,\"api_secret\":" + s + "}",
       Credentials("12345678901234567", kSecret), nullptr},
      {"schema 2", "{\"schema\":2,\"api_key\":" + k + ",\"api_secret\":" + s + "}", std::nullopt,
       secrets::MSG_FILE_INVALID},
      {"schema \"1\"", "{\"schema\":\"1\",\"api_key\":" + k + ",\"api_secret\":" + s + "}", std::nullopt,
       secrets::MSG_FILE_INVALID},
      {"schema true", "{\"schema\":true,\"api_key\":" + k + ",\"api_secret\":" + s + "}", std::nullopt,
       secrets::MSG_FILE_INVALID},
      {"no schema", "{\"api_key\":" + k + ",\"api_secret\":" + s + "}", std::nullopt, secrets::MSG_FILE_INVALID},
      {"no api_secret", "{\"schema\":1,\"api_key\":" + k + "}", std::nullopt, secrets::MSG_FILE_INVALID},
      {"no api_key", "{\"schema\":1,\"api_secret\":" + s + "}", std::nullopt, secrets::MSG_FILE_INVALID},
      {"array", "[1," + k + "," + s + "]", std::nullopt, secrets::MSG_FILE_INVALID},
      {"not UTF-8", "{\"schema\":1,\"api_key\":\"\xff" + kKey + "\",\"api_secret\":" + s + "}", std::nullopt,
       secrets::MSG_FILE_INVALID},
      {"byte order mark", "\xef\xbb\xbf{\"schema\":1,\"api_key\":" + k + ",\"api_secret\":" + s + "}", std::nullopt,
       secrets::MSG_FILE_INVALID},
      {"cut short after the secret", "{\"schema\":1,\"api_key\":" + k + ",\"api_secret\":" + s, std::nullopt,
       secrets::MSG_FILE_INVALID},
      {"bad token after the secret", "{\"schema\":1,\"api_key\":" + k + ",\"api_secret\":" + s + " x}", std::nullopt,
       secrets::MSG_FILE_INVALID},
      {"empty", "", std::nullopt, secrets::MSG_FILE_INVALID},
      {"key of 10", "{\"schema\":1,\"api_key\":\"0123456789\",\"api_secret\":" + s + "}", std::nullopt,
       secrets::MSG_LENGTHS},
      {"secret with a blank inside", "{\"schema\":1,\"api_key\":" + k + ",\"api_secret\":\"SeCrEt 0123456789\"}",
       std::nullopt, secrets::MSG_CHARACTERS},
  };
  for (const Case& c : cases) {
    // write_blob protects each document as user_, so load always gets past unprotect and only the
    // parsing is tested.
    write_blob(path, c.document);
    if (c.loads) {
      std::optional<Credentials> got;
      EXPECT_NO_THROW(got = store.load()) << c.what;
      EXPECT_EQ(got, c.loads) << c.what;
    } else {
      EXPECT_EQ(refusal([&] { store.load(); }), c.refusal) << c.what;
      // Only MSG_FILE_INVALID refusals keep the parser's failure as cause. The extra refusal call
      // records that cause's text so TearDown checks it for the marker too.
      if (std::string(c.refusal) == secrets::MSG_FILE_INVALID) {
        auto cause = cause_of([&] { store.load(); });
        EXPECT_TRUE(cause && *cause) << c.what << ": the lower failure stays attached";
        refusal([&] { store.load(); });  // collects the cause's text for the secrecy check
      }
    }
  }
}

TEST_F(SecretsTest, DpapiForeignDamagedAndTruncatedBlobsFailWithTheUnprotectError) {
  const fs::path path = scratch_ / "profile" / "credentials.dpapi";
  const DpapiCredentialStore store = dpapi_store(path);
  store.save(Credentials(kKey, kSecret));
  const std::string blob = read_bytes(path);
  // "CryptUnprotectData failed: <number>".
  const auto shape = [](const std::string& text) {
    const std::string prefix = "CryptUnprotectData failed: ";
    if (text.rfind(prefix, 0) != 0) return false;
    std::string number = text.substr(prefix.size());
    if (!number.empty() && number[0] == '-') number.erase(0, 1);
    return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
  };

  // Another user, whose key is different.
  const DpapiCredentialStore as_other(path, other_user_);
  EXPECT_TRUE(shape(refusal([&] { as_other.load(); })));
  std::string flipped = blob;
  // XOR with 0x20 flips one bit of the middle byte, so the blob changes but keeps its length.
  flipped[blob.size() / 2] = static_cast<char>(flipped[blob.size() / 2] ^ 0x20);
  // Plain JSON and an empty file are not blobs either, so every case fails at unprotect before any
  // parsing.
  const std::vector<std::pair<const char*, std::string>> damaged{
      {"truncated by one", blob.substr(0, blob.size() - 1)},
      {"truncated to half", blob.substr(0, blob.size() / 2)},
      {"flipped byte", flipped},
      {"plain JSON", "{\"schema\":1,\"api_key\":\"" + kKey + "\",\"api_secret\":\"" + kSecret + "\"}"},
      {"empty file", ""},
  };
  for (const auto& [what, bytes] : damaged) {
    write_bytes(path, bytes);
    EXPECT_TRUE(shape(refusal([&] { store.load(); }))) << what;
  }
}

TEST_F(SecretsTest, OverlappingSavesAndLoadsOnlyEverSeeWholeFiles) {
  const fs::path folder = scratch_ / "profile";
  const DpapiCredentialStore store = dpapi_store(folder / "credentials.dpapi");
  store.save(Credentials(kKey, kSecret + "-0"));
  std::atomic<bool> done{false};
  std::atomic<int> bad_loads{0};
  // Each saver writes kSecret, a dash and a number, so any whole file passes the prefix check. The
  // loader counts a throw or any other value as bad.
  std::thread loader([&] {
    while (!done) {
      try {
        const Credentials got = store.load();
        if (got.api_key() != kKey || got.api_secret().rfind(kSecret + "-", 0) != 0) ++bad_loads;
      } catch (...) {
        ++bad_loads;
      }
    }
  });
  std::vector<std::thread> savers;
  for (int t = 0; t < 3; ++t) {
    // Three savers write 15 values each; t*100+i keeps the suffixes apart: 0 to 14, 100 to 114 and
    // 200 to 214.
    savers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) store.save(Credentials(kKey, kSecret + "-" + std::to_string(t * 100 + i)));
    });
  }
  for (auto& s : savers) s.join();
  // done is set only after all savers have joined, so the loader keeps running for the whole time
  // saves happen.
  done = true;
  loader.join();
  EXPECT_EQ(bad_loads.load(), 0);
  EXPECT_TRUE(temp_files(folder).empty());
}

// A process killed by the kernel in the middle of writing the file.
TEST_F(SecretsTest, CrashMidSaveKeepsTheOldFileWholeAndLeavesNoTemporaryFile) {
  for (const std::string kind : {"dpapi", "plaintext"}) {
    const fs::path folder = scratch_ / ("crash-" + kind);
    const fs::path path = folder / (kind == "dpapi" ? "credentials.dpapi" : "credentials.json");
    std::unique_ptr<secrets::CredentialStore> store;
    if (kind == "dpapi") {
      store = std::make_unique<DpapiCredentialStore>(path, user_);
    } else {
      store = std::make_unique<PlaintextCredentialStore>(path);
    }
    const Credentials old(kKey, kSecret);
    // An old value is saved first, so a partial write would be seen as changed bytes.
    store->save(old);
    const std::string before = read_bytes(path);

    const std::string helper = std::string(PW_HELPER_DIR) + "/secrets_save_crash";
    const std::string key_folder = (scratch_ / "keys" / "user").string();
    // The helper gets the store kind, the target path, user_'s key folder and the further argument
    // "40", and it is expected to die while writing.
    support::Process writer = support::Process::start({helper, kind, path.string(), key_folder, "40"});
    ASSERT_GT(writer.pid(), 0) << kind;
    const int code = writer.wait();
    // The helper must end by a signal rather than exit, and that signal must be SIGXFSZ, which the
    // kernel sends when a write passes the file size limit.
    ASSERT_NE(writer.ended_by(), 0) << kind << ": helper exit code " << code;
    EXPECT_EQ(writer.ended_by(), SIGXFSZ) << kind;

    // The old file must be byte-for-byte intact and still loadable, and the folder must hold that
    // one file and nothing else.
    EXPECT_EQ(read_bytes(path), before) << kind;
    EXPECT_EQ(store->load(), old) << kind;
    EXPECT_TRUE(temp_files(folder).empty()) << kind;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << kind;
  }
}

}  // namespace

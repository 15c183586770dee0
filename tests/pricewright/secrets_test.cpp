/*
 * Tests the secrets module as a whole: the Credentials record's trimming, validation and printing;
 * the protect and unprotect wrapper; DpapiCredentialStore's save, load and delete_; how
 * credential-location.json under a root picks between the profile file and a custody file; and
 * PlaintextCredentialStore. SecretsTest gives each test a fresh sandbox and two separate user key
 * folders. Its refusal helper records every error text and cause, and TearDown fails the test if
 * any contains kMarker, which starts every secret used. Store tests also check file modes, exact
 * written bytes and that no .credentials-*.tmp file remains.
 */
#include "pricewright/secrets.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "support/sandbox.hpp"

namespace fs = std::filesystem;
using secrets::Credentials;
using secrets::DpapiCredentialStore;
using secrets::PlaintextCredentialStore;
using secrets::SecretStoreError;

// environ is handed to posix_spawn so that the crash helper runs with this process's environment.
extern char** environ;

namespace {

// Every secret used below carries this marker; no error text may show it.
constexpr const char* kMarker = "SeCrEt";
// kKey has 20 characters and kSecret 27, both inside the accepted 16 to 256 range; kSecret begins
// with kMarker so the secrecy check can find it.
const std::string kKey = "KEY-0123456789abcdef";
const std::string kSecret = "SeCrEt-0123456789abcdef0123";

// Returns the UTF-8 bytes of one code point; the record's length check counts these as one
// character, not as bytes.
std::string u8(char32_t cp) { return core::text::encode_utf8(std::u32string(1, cp)); }

// Each test gets its own folder from support::sandbox, and TearDown removes it.
fs::path make_scratch() {
  return support::sandbox("secrets");
}

// Reads the whole file as raw bytes; a missing file gives an empty string rather than an error.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders and overwrites the file directly, with no temporary name or special
// mode, so tests can plant arbitrary bytes.
void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Keeps the permission and setuid, setgid and sticky bits; returns 0 when stat fails, so a missing
// path never matches an expected mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Collects names that start with .credentials- and end in .tmp; a missing or unreadable folder
// ends the walk without an error.
std::vector<std::string> temp_files(const fs::path& folder) {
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
  // available() is true, so the wrapper makes the call and reports code_ from the failed outcome
  // rather than the unavailable message.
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
  // Both key folders lie inside the sandbox, so user_ and other_user_ have different keys and one
  // cannot open the other's blobs.
  void SetUp() override {
    scratch_ = make_scratch();
    user_ = std::make_shared<platform::UserDataProtection>(scratch_ / "keys" / "user");
    other_user_ = std::make_shared<platform::UserDataProtection>(scratch_ / "keys" / "other");
  }
  // A plain substring search for kMarker in every recorded text runs before the sandbox goes;
  // remove_all takes an error_code so a failed cleanup does not fail the test.
  void TearDown() override {
    for (const auto& text : texts_) {
      EXPECT_EQ(text.find(kMarker), std::string::npos) << "an error text shows a secret";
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
    // an expected message cannot match it.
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

  // nullopt means f did not throw. A SecretStoreError gives its cause, which may be a null
  // exception_ptr, so callers check both levels; other exceptions propagate.
  std::optional<std::exception_ptr> cause_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const SecretStoreError& e) {
      return e.cause();
    }
    return std::nullopt;
  }

  // Builds a DPAPI store on user_'s key folder; tests that need another backend construct the
  // store themselves.
  DpapiCredentialStore dpapi_store(const fs::path& path) { return DpapiCredentialStore(path, user_); }

  // Writes a blob of `document` (as this user) to `path`.
  void write_blob(const fs::path& path, const std::string& document) {
    // The blob uses DEFAULT_DESCRIPTION and user_'s key folder, so a store from dpapi_store can
    // unprotect it and only the document inside is tested.
    write_bytes(path, secrets::protect(document, secrets::DEFAULT_DESCRIPTION, *user_));
  }

  fs::path scratch_;
  std::shared_ptr<platform::UserDataProtection> user_;
  std::shared_ptr<platform::UserDataProtection> other_user_;
  // Every error text refusal collected during the current test.
  std::vector<std::string> texts_;
};

// ---- the record -----------------------------------------------------------------

TEST_F(SecretsTest, ValidationTable) {
  // Lengths 15, 16, 256 and 257 sit on both sides of the accepted 16 to 256 range. The secrets
  // keep kMarker at the front and are padded after it, so a leaked secret would be found.
  const std::string k16(16, 'k'), k15(15, 'k'), k256(256, 'k'), k257(257, 'k');
  const std::string s16 = "SeCrEt" + std::string(10, 's');
  const std::string s15 = "SeCrEt" + std::string(9, 's');
  const std::string s256 = "SeCrEt" + std::string(250, 's');
  const std::string s257 = "SeCrEt" + std::string(251, 's');
  const std::string e_acute = u8(0xE9);
  struct Case {
    const char* what;
    std::string key;
    std::string secret;
    const char* refusal;  // nullptr: valid
  };
  // Length is checked first: a ten-character key with a DEL in the secret gives MSG_LENGTHS, and
  // only white space trims to empty, so it fails on length too. Characters 33 to 126 are accepted.
  // Inside the text, blank, tab, NUL, DEL, any non-ASCII code point, invalid UTF-8 and an encoded
  // surrogate are refused. The zero-width space, U+180E and the BOM are not trimmed, so they fail
  // as characters.
  const std::vector<Case> cases{
      {"16 and 16", k16, s16, nullptr},
      {"256 and 256", k256, s256, nullptr},
      {"key 15", k15, s16, secrets::MSG_LENGTHS},
      {"key 257", k257, s16, secrets::MSG_LENGTHS},
      {"secret 15", k16, s15, secrets::MSG_LENGTHS},
      {"secret 257", k16, s257, secrets::MSG_LENGTHS},
      {"secret 300", k16, "SeCrEt" + std::string(294, 's'), secrets::MSG_LENGTHS},
      {"key 10, bad secret", std::string(10, 'k'), "SeCrEt\x7f", secrets::MSG_LENGTHS},
      {"empty", "", "", secrets::MSG_LENGTHS},
      {"only white space", "   \t\n", s16, secrets::MSG_LENGTHS},
      {"char 33 and 126", "!" + std::string(14, 'k') + "~", "~SeCrEt!!!!!!!!!", nullptr},
      {"char 32 inside key", "kkkkkkkk kkkkkkk", s16, secrets::MSG_CHARACTERS},
      {"char 32 inside secret", k16, "SeCrEt ssssssssss", secrets::MSG_CHARACTERS},
      {"char 127 in key", "kkkkkkkk\x7fkkkkkkk", s16, secrets::MSG_CHARACTERS},
      {"char 127 in secret", k16, "SeCrEtssss\x7fsssss", secrets::MSG_CHARACTERS},
      {"tab inside", "kkkkkkkk\tkkkkkkk", s16, secrets::MSG_CHARACTERS},
      {"NUL inside", std::string("kkkkkkkk\0kkkkkkk", 16), s16, secrets::MSG_CHARACTERS},
      {"no-break space inside", "kkkkkkkk" + u8(0xA0) + "kkkkkkk", s16, secrets::MSG_CHARACTERS},
      {"e-acute in 20", std::string(19, 'k') + e_acute, s16, secrets::MSG_CHARACTERS},
      {"e-acute in 300", std::string(299, 'k') + e_acute, s16, secrets::MSG_LENGTHS},
      // Counted in code points: 256 characters, 257 bytes.
      {"e-acute as 256th", std::string(255, 'k') + e_acute, s16, secrets::MSG_CHARACTERS},
      {"not white space: ZWSP", k16 + u8(0x200B), s16, secrets::MSG_CHARACTERS},
      {"not white space: U+180E", k16 + u8(0x180E), s16, secrets::MSG_CHARACTERS},
      {"not white space: BOM", u8(0xFEFF) + k16, s16, secrets::MSG_CHARACTERS},
      {"invalid UTF-8 byte", k16 + "\xff", s16, secrets::MSG_CHARACTERS},
      {"lone surrogate", k16 + "\xed\xa0\x80", s16, secrets::MSG_CHARACTERS},
  };
  // validate returns a new record instead of changing raw; nothing here needs trimming, so a valid
  // result must equal its input.
  for (const Case& c : cases) {
    const Credentials raw(c.key, c.secret);
    if (c.refusal == nullptr) {
      // valid starts as an empty record so that the assignment can sit inside EXPECT_NO_THROW.
      Credentials valid("", "");
      EXPECT_NO_THROW(valid = raw.validate()) << c.what;
      EXPECT_EQ(valid, raw) << c.what;
    } else {
      EXPECT_EQ(refusal([&] { (void)raw.validate(); }), c.refusal) << c.what;
    }
  }
}

TEST_F(SecretsTest, EveryNamedWhiteSpaceIsTrimmedAndRefusedInside) {
  // Nine named points plus 5 controls from 09 to 0D, 4 separators from 1C to 1F and 11 spaces from
  // 2000 to 200A make 29 trimmed code points in all.
  std::vector<char32_t> spaces{0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp = 0x09; cp <= 0x0D; ++cp) spaces.push_back(cp);
  for (char32_t cp = 0x1C; cp <= 0x1F; ++cp) spaces.push_back(cp);
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) spaces.push_back(cp);
  const Credentials expected(kKey, kSecret);
  for (const char32_t cp : spaces) {
    const std::string ws = u8(cp);
    // Each point appears once or twice at either end; validate must strip every copy and leave
    // padded itself unchanged.
    const Credentials padded(ws + kKey + ws + ws, ws + ws + kSecret + ws);
    Credentials valid("", "");
    EXPECT_NO_THROW(valid = padded.validate()) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(valid, expected) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(padded.api_key(), ws + kKey + ws + ws) << "validate leaves the record untouched";
    // The same point after the key's eighth character is not trimmed but refused as a character
    // error.
    const Credentials inside(kKey.substr(0, 8) + ws + kKey.substr(8), kSecret);
    EXPECT_EQ(refusal([&] { (void)inside.validate(); }), secrets::MSG_CHARACTERS) << std::hex << unsigned(cp);
  }
  // A mix of kinds on both ends, as pasted text often has.
  const Credentials pasted(" " + kKey + "\n", u8(0x3000) + "\t" + kSecret + "\r\n" + u8(0xA0));
  EXPECT_EQ(pasted.validate(), expected);
  // A second validate on the trimmed record gives the same value, so trimming is idempotent.
  EXPECT_EQ(pasted.validate().validate(), expected);
}

TEST_F(SecretsTest, RecordIsAValueThatNeverShowsItsFields) {
  const Credentials a(kKey, kSecret);
  const Credentials b(kKey, kSecret);
  const Credentials c(kKey, kSecret + "x");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  // Credentials must provide ordering for std::map and hashing for std::unordered_set; a and b are
  // equal, so each container ends with two entries.
  std::map<Credentials, int> ordered{{a, 1}, {c, 2}};
  std::unordered_set<Credentials> hashed{a, b, c};
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(hashed.size(), 2u);
  std::ostringstream out;
  out << a;
  // Stream output, repr() and gtest's PrintToString must all name the type and show neither the
  // key nor the marker, so a failing assertion that prints a record leaks nothing.
  for (const std::string& text : {out.str(), a.repr(), ::testing::PrintToString(a)}) {
    EXPECT_NE(text.find("Credentials"), std::string::npos);
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_EQ(text.find(kMarker), std::string::npos);
  }
}

// ---- the data protection wrapper ---------------------------------------------------

TEST_F(SecretsTest, WrapperRoundTripsAndReportsFailuresAsTheWindowsCallsDo) {
  // The data includes control bytes, so the round trip must keep the bytes exactly.
  const std::string data = "some bytes \x01\x02";
  const std::string blob_a = secrets::protect(data, secrets::DEFAULT_DESCRIPTION, *user_);
  // The same data under two descriptions gives two blobs that both open to the data, so unprotect
  // does not need the description back.
  const std::string blob_b = secrets::protect(data, "another label", *user_);
  EXPECT_EQ(secrets::unprotect(blob_a, *user_), data);
  EXPECT_EQ(secrets::unprotect(blob_b, *user_), data);
  // Empty data survives the round trip as well.
  EXPECT_EQ(secrets::unprotect(secrets::protect("", "d", *user_), *user_), "");

  const platform::UnavailableDataProtection none;
  // Empty and non-empty input get the same refusal, so availability is checked before the data is
  // looked at.
  for (const std::string& input : {std::string(), data}) {
    EXPECT_EQ(refusal([&] { secrets::protect(input, "d", none); }), "Windows DPAPI is required");
    EXPECT_EQ(refusal([&] { secrets::unprotect(input, none); }), "Windows DPAPI is required");
  }
  // Numbers are the last error as a signed 32-bit value.
  const std::vector<std::pair<std::uint32_t, std::string>> codes{
      {13, "13"}, {0x80090005u, "-2146893819"}, {0x7FFFFFFFu, "2147483647"}, {0x80000000u, "-2147483648"}};
  // The code is printed as signed 32 bits: 0x80090005 is 2148073477, and subtracting 2^32 gives
  // -2146893819. 0x7FFFFFFF stays positive, and 0x80000000 becomes the most negative value.
  for (const auto& [code, number] : codes) {
    const FailingProtection failing(code);
    EXPECT_EQ(refusal([&] { secrets::protect(kSecret, "d", failing); }), "CryptProtectData failed: " + number);
    EXPECT_EQ(refusal([&] { secrets::unprotect(kSecret, failing); }), "CryptUnprotectData failed: " + number);
  }
  // Another user's keys, a blob one byte short and bytes that were never protected each fail with
  // the exact number checked here.
  EXPECT_EQ(refusal([&] { secrets::unprotect(blob_a, *other_user_); }), "CryptUnprotectData failed: -2146893813");
  EXPECT_EQ(refusal([&] { secrets::unprotect(blob_a.substr(0, blob_a.size() - 1), *user_); }),
            "CryptUnprotectData failed: 13");
  EXPECT_EQ(refusal([&] { secrets::unprotect(std::string("{\"SeCrEt\":1}"), *user_); }),
            "CryptUnprotectData failed: 13");
}

// ---- the protected store --------------------------------------------------------------

TEST_F(SecretsTest, DpapiSaveLoadReplaceDeleteRoundTrip) {
  const fs::path folder = scratch_ / "profile" / "not-yet";  // created by save
  const DpapiCredentialStore store = dpapi_store(folder / "credentials.dpapi");
  EXPECT_EQ(store.protection(), "Windows DPAPI");
  EXPECT_FALSE(store.exists());
  // A missing file has its own message, with the read's FileError attached as cause, so a store
  // not yet set up can be told from a damaged one.
  EXPECT_EQ(refusal([&] { store.load(); }), "credentials have not been configured");
  auto cause = cause_of([&] { store.load(); });
  ASSERT_TRUE(cause && *cause);
  EXPECT_THROW(std::rethrow_exception(*cause), core::FileError);

  // save trims the blanks on both values, so load returns the plain key and secret.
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

  // After delete_, exists, the file system and load all agree that nothing is stored.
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
  // An unavailable backend refuses both save and load, and a backend that fails with code 5
  // reports that code. The blank inside the secret is refused by validation. The old bytes are
  // kept after every one of these refusals.
  const DpapiCredentialStore unavailable(store.path(), std::make_shared<platform::UnavailableDataProtection>());
  EXPECT_EQ(refusal([&] { unavailable.save(Credentials(kKey, kSecret + "2")); }), "Windows DPAPI is required");
  EXPECT_EQ(refusal([&] { unavailable.load(); }), "Windows DPAPI is required");
  const DpapiCredentialStore failing(store.path(), std::make_shared<FailingProtection>(5));
  EXPECT_EQ(refusal([&] { failing.save(Credentials(kKey, kSecret + "2")); }), "CryptProtectData failed: 5");
  EXPECT_EQ(refusal([&] { store.save(Credentials(kKey, "SeCrEt with blank inside")); }), secrets::MSG_CHARACTERS);
  // The saved bytes are compared with the copy taken before the refusals, so even a rewrite of the
  // same content would not pass unnoticed.
  EXPECT_EQ(read_bytes(store.path()), before);
  EXPECT_TRUE(temp_files(folder).empty());
}

TEST_F(SecretsTest, DpapiFileErrorsPassUnchangedAndLeaveNoTemporaryFile) {
  // The target is a non-empty folder: the rename fails after the write.
  const fs::path folder = scratch_ / "profile";
  const fs::path blocked = folder / "credentials.dpapi";
  // A non-empty folder at the target makes the final rename fail after the temporary file was
  // written; that temporary file must still be cleaned up.
  fs::create_directories(blocked / "inside");
  const DpapiCredentialStore store = dpapi_store(blocked);
  // File-layer failures reach the caller as core::FileError, not wrapped in SecretStoreError.
  EXPECT_THROW(store.save(Credentials(kKey, kSecret)), core::FileError);
  EXPECT_TRUE(temp_files(folder).empty());
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // A folder at the path: not a stored file, not loadable, never removed.
  EXPECT_FALSE(store.exists());
  EXPECT_THROW(store.load(), core::FileError);
  // delete_ refuses a folder at the path, empty or not, and the folder stays in place.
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
  // The DPAPI reader accepts extra members, any order, white space around members, schema 1.0 and
  // a numeric key, whose digits become the key text. A JSON newline escape after the key is
  // trimmed. Structural problems, a wrong schema type or value, a missing member, a BOM or invalid
  // UTF-8 give MSG_FILE_INVALID. A valid document with a bad value gives the record's MSG_LENGTHS
  // or MSG_CHARACTERS.
  const std::vector<Case> cases{
      {"compact", "{\"schema\":1,\"api_key\":" + k + ",\"api_secret\":" + s + "}", expected, nullptr},
      {"extra members, other order, white space",
       "{ \"api_secret\": " + s + ", \"extra\": [1, {}], \"api_key\": " + k + ", \"schema\": 1 }\n", expected,
       nullptr},
      {"schema 1.0", "{\"schema\":1.0,\"api_key\":" + k + ",\"api_secret\":" + s + "}", expected, nullptr},
      {"blanks around the key", "{\"schema\":1,\"api_key\":\"  " + kKey + "\\n\",\"api_secret\":" + s + "}",
       expected, nullptr},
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
      {"bad token after the secret", "{\"schema\":1,\"api_key\":" + k + ",\"api_secret\":" + s + " x}",
       std::nullopt, secrets::MSG_FILE_INVALID},
      {"empty", "", std::nullopt, secrets::MSG_FILE_INVALID},
      {"key of 10", "{\"schema\":1,\"api_key\":\"0123456789\",\"api_secret\":" + s + "}", std::nullopt,
       secrets::MSG_LENGTHS},
      {"secret with a blank inside", "{\"schema\":1,\"api_key\":" + k + ",\"api_secret\":\"SeCrEt 0123456789\"}",
       std::nullopt, secrets::MSG_CHARACTERS},
  };
  for (const Case& c : cases) {
    // Every document is protected as user_, so each load gets past unprotect and only the parsing
    // is exercised.
    write_blob(path, c.document);
    if (c.loads) {
      std::optional<Credentials> got;
      EXPECT_NO_THROW(got = store.load()) << c.what;
      EXPECT_EQ(got, c.loads) << c.what;
    } else {
      EXPECT_EQ(refusal([&] { store.load(); }), c.refusal) << c.what;
      // Only MSG_FILE_INVALID refusals keep the parser's failure as cause. The next refusal call
      // records that cause's text, so TearDown checks it for the marker too.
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
  // Any signed decimal number is accepted after the prefix, because the code depends on how the
  // blob was damaged.
  const std::regex shape("CryptUnprotectData failed: -?[0-9]+");

  // Another user, whose key is different.
  const DpapiCredentialStore as_other(path, other_user_);
  // This store reads the same file with other_user_'s key folder, so unprotect must fail.
  EXPECT_TRUE(std::regex_match(refusal([&] { as_other.load(); }), shape));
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
    EXPECT_TRUE(std::regex_match(refusal([&] { store.load(); }), shape)) << what;
  }
}

TEST_F(SecretsTest, OverlappingSavesAndLoadsOnlyEverSeeWholeFiles) {
  const fs::path folder = scratch_ / "profile";
  const DpapiCredentialStore store = dpapi_store(folder / "credentials.dpapi");
  store.save(Credentials(kKey, kSecret + "-0"));
  std::atomic<bool> done{false};
  std::atomic<int> bad_loads{0};
  // Each saver writes kSecret, a dash and a number, so any whole file passes the prefix check. The
  // loader counts a throw or any other value as a bad load.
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
    // Three savers write 15 values each; t*100+i keeps their suffixes apart: 0 to 14, 100 to 114
    // and 200 to 214.
    savers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) store.save(Credentials(kKey, kSecret + "-" + std::to_string(t * 100 + i)));
    });
  }
  for (auto& s : savers) s.join();
  // done is set only after every saver has joined, so the loader keeps running for the whole time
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
    // An old value is saved first, so any partial write by the helper would show as changed bytes.
    store->save(old);
    const std::string before = read_bytes(path);

    const std::string helper = std::string(PW_HELPER_DIR) + "/secrets_save_crash";
    const std::string key_folder = (scratch_ / "keys" / "user").string();
    // The helper gets the store kind, the target path, user_'s key folder and the further argument
    // "40", and it is expected to die while writing.
    std::vector<std::string> args{helper, kind, path.string(), key_folder, "40"};
    std::vector<char*> argv;
    // argv points into the strings in args, which live until the spawn has run; posix_spawn needs
    // the list to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns 0 on success; on failure the test stops, since there is no child to wait
    // for.
    ASSERT_EQ(::posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv.data(), environ), 0) << kind;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WIFSIGNALED and WTERMSIG decode the wait status: the helper must be killed by a signal, and
    // that signal must be SIGXFSZ, which the kernel sends when a write passes the file size limit.
    ASSERT_TRUE(WIFSIGNALED(status)) << kind << ": helper exit status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ) << kind;

    // The old file must be byte-for-byte intact and loadable, and the folder must hold exactly
    // that one entry, with no temporary file.
    EXPECT_EQ(read_bytes(path), before) << kind;
    EXPECT_EQ(store->load(), old) << kind;
    EXPECT_TRUE(temp_files(folder).empty()) << kind;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << kind;
  }
}

// ---- selection and the custody file ---------------------------------------------------------

TEST_F(SecretsTest, WithoutALocationFileTheProfileFileIsChosen) {
  const fs::path root = scratch_ / "root";
  fs::create_directories(root);
  // The root exists but holds no location file, so the choice is credentials.dpapi directly under
  // root with protection "dpapi".
  const auto [path, protection] = secrets::credential_location(root);
  EXPECT_EQ(path, root / "credentials.dpapi");
  EXPECT_EQ(protection, "dpapi");
  EXPECT_EQ(secrets::credential_path(root), root / "credentials.dpapi");
  const auto store = secrets::credential_store(root, user_);
  // ASSERT stops here because the calls below need the store to be the DPAPI kind.
  ASSERT_NE(dynamic_cast<DpapiCredentialStore*>(store.get()), nullptr);
  EXPECT_EQ(store->path(), root / "credentials.dpapi");
  store->save(Credentials(kKey, kSecret));
  // A separately built store on the same path and key folder reads the value back, so the selected
  // store writes the profile file itself.
  EXPECT_EQ(DpapiCredentialStore(root / "credentials.dpapi", user_).load(), Credentials(kKey, kSecret));
}

TEST_F(SecretsTest, LocationFileTable) {
  const fs::path root = scratch_ / "root";
  // The custody folder is never created here, so accepting a location does not depend on the named
  // file existing.
  const std::string drive = (scratch_ / "custody").string();
  const std::string json_path = drive + "/credentials.json";
  const std::string dpapi_path = drive + "/credentials.dpapi";
  // doc adds the braces and str adds the quotes without escaping anything, so each case's JSON is
  // exactly the text in the table.
  const auto doc = [](const std::string& members) { return "{" + members + "}"; };
  const auto str = [](const std::string& text) { return "\"" + text + "\""; };
  struct Case {
    const char* what;
    std::string content;
    std::optional<std::pair<fs::path, std::string>> chosen;  // nullopt: refused
  };
  using P = std::pair<fs::path, std::string>;
  // Only the first three documents are accepted. "plaintext" requires a name of exactly
  // credentials.json, and an absent or "dpapi" protection requires credentials.dpapi. The path
  // must be absolute and more than the root, schema must be the number 1 (1.0 counts), and extra
  // members are ignored. Letter case, another or longer extension, a trailing separator, a NUL
  // escape, a repeated path member, a BOM or invalid UTF-8 is refused.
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
      {"longer name",
       doc("\"schema\":1,\"protection\":\"plaintext\",\"path\":" + str(drive + "/credentials.json.bak")),
       std::nullopt},
      {"trailing separator", doc("\"schema\":1,\"protection\":\"plaintext\",\"path\":" + str(json_path + "/")),
       std::nullopt},
      {"unknown protection", doc("\"schema\":1,\"protection\":\"PlainText\",\"path\":" + str(json_path)),
       std::nullopt},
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
  for (const Case& c : cases) {
    // Each case overwrites the same file, so cases stay independent; the first write also creates
    // root.
    write_bytes(root / "credential-location.json", c.content);
    if (c.chosen) {
      std::pair<fs::path, std::string> got;
      // The assignment sits inside EXPECT_NO_THROW, so a throw fails only this case and the loop
      // continues.
      EXPECT_NO_THROW(got = secrets::credential_location(root)) << c.what;
      EXPECT_EQ(got, *c.chosen) << c.what;
      EXPECT_EQ(secrets::credential_path(root), c.chosen->first) << c.what;
      const auto store = secrets::credential_store(root, user_);
      EXPECT_EQ(store->path(), c.chosen->first) << c.what;
      // The label follows from the chosen kind: "plaintext" gives the custody-drive label, and
      // anything else gives the DPAPI label.
      EXPECT_EQ(store->protection(), c.chosen->second == "plaintext" ? "Plain text (custody drive)" : "Windows DPAPI")
          << c.what;
    } else {
      // All three entry points refuse with the same message; credential_store is called without a
      // protection, since it must refuse before one is needed.
      EXPECT_EQ(refusal([&] { secrets::credential_location(root); }), secrets::MSG_LOCATION_INVALID) << c.what;
      EXPECT_EQ(refusal([&] { secrets::credential_store(root); }), secrets::MSG_LOCATION_INVALID) << c.what;
      EXPECT_EQ(refusal([&] { secrets::credential_path(root); }), secrets::MSG_LOCATION_INVALID) << c.what;
      auto cause = cause_of([&] { secrets::credential_location(root); });
      // A value in the optional shows that a SecretStoreError was thrown; a non-null exception_ptr
      // inside shows that it carries the lower failure.
      EXPECT_TRUE(cause && *cause) << c.what;
    }
  }
  // A folder standing at the location file's name is a doubt too.
  fs::remove(root / "credential-location.json");
  // A directory at the location file's name counts as a bad file, not a missing one, so no
  // fallback to the profile file happens.
  fs::create_directories(root / "credential-location.json");
  EXPECT_EQ(refusal([&] { secrets::credential_store(root); }), secrets::MSG_LOCATION_INVALID);
}

TEST_F(SecretsTest, SelectedCustodyFileNeverFallsBackToTheProfileFile) {
  const fs::path root = scratch_ / "root";
  DpapiCredentialStore(root / "credentials.dpapi", user_).save(Credentials(kKey, kSecret));
  // The named custody file's folder was never created, as with an unplugged drive, while a valid
  // profile file exists beside the location file.
  const fs::path unplugged = scratch_ / "unplugged-drive" / "credentials.json";
  write_bytes(root / "credential-location.json",
              "{\"schema\":1,\"protection\":\"plaintext\",\"path\":\"" + unplugged.string() + "\"}");
  // Selection succeeds even though the custody file is missing; only using the store finds out.
  const auto store = secrets::credential_store(root, user_);
  ASSERT_NE(dynamic_cast<PlaintextCredentialStore*>(store.get()), nullptr);
  // load must refuse with MSG_CUSTODY_UNAVAILABLE instead of reading the saved profile file.
  EXPECT_EQ(refusal([&] { store->load(); }), secrets::MSG_CUSTODY_UNAVAILABLE);
  EXPECT_FALSE(store->exists());
}

TEST_F(SecretsTest, PlaintextCustodyFileRoundTripAndExactLayout) {
  const fs::path folder = scratch_ / "custody" / "drive";  // created by save
  const PlaintextCredentialStore store(folder / "credentials.json");
  EXPECT_EQ(store.protection(), "Plain text (custody drive)");
  // Validation runs before any write, so the five-character key leaves no file behind.
  EXPECT_EQ(refusal([&] { store.save(Credentials("short", kSecret)); }), secrets::MSG_LENGTHS);
  EXPECT_FALSE(fs::exists(store.path()));

  const Credentials quoted("KEY\"0123456789abcdef", "SeCrEt\\0123456789/x");
  // The key gets a leading blank and a trailing newline that save trims. The quote, backslash and
  // slash in quoted pin down the escaping in the expected bytes.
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
  // A successful save leaves no file matching temp_files' pattern.
  EXPECT_TRUE(temp_files(folder).empty());

  store.save(Credentials(kKey, kSecret));
  EXPECT_EQ(store.load(), Credentials(kKey, kSecret));
  // Deleting twice is allowed, and after deletion load reports the custody file unavailable, not
  // invalid.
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
  // With a umask of 0 nothing is removed from the modes the stores request, so a 0700 result shows
  // the stores set it themselves; the old mask comes back right after the two saves.
  const mode_t old_umask = ::umask(0);
  dpapi_store(dpapi_folder / "credentials.dpapi").save(Credentials(kKey, kSecret));
  PlaintextCredentialStore(custody_folder / "credentials.json").save(Credentials(kKey, kSecret));
  ::umask(old_umask);
  // save created both each leaf folder and its parent, so all four must be 0700.
  for (const fs::path& folder : {dpapi_folder, dpapi_folder.parent_path(), custody_folder,
                                 custody_folder.parent_path()}) {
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
  // numeric key. Shape problems give MSG_CUSTODY_INVALID. A well-formed document with a bad value
  // gives the record's MSG_LENGTHS or MSG_CHARACTERS; for example, the JSON escape of character
  // 127 gives MSG_CHARACTERS.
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
  for (const Case& c : cases) {
    write_bytes(path, c.content);
    if (c.refusal == nullptr) {
      std::optional<Credentials> got;
      EXPECT_NO_THROW(got = store.load()) << c.what;
      EXPECT_EQ(got, Credentials(kKey, kSecret)) << c.what;
    } else {
      EXPECT_EQ(refusal([&] { store.load(); }), c.refusal) << c.what;
      auto cause = cause_of([&] { store.load(); });
      // The cause is present but null: the custody reader attaches no lower failure, unlike the
      // location and DPAPI document refusals.
      EXPECT_TRUE(cause && !*cause) << c.what << ": no lower failure is attached";
    }
  }
  // A folder where the file should be: unreadable, not missing.
  fs::remove(path);
  // A folder at the file path makes load report invalid, not unavailable. exists is false, and
  // delete_ throws a FileError and keeps the folder.
  fs::create_directories(path);
  EXPECT_EQ(refusal([&] { store.load(); }), secrets::MSG_CUSTODY_INVALID);
  EXPECT_FALSE(store.exists());
  EXPECT_THROW(store.delete_(), core::FileError);
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace

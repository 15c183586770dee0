/*
 * Tests the Credentials record: validate trims named white space from both ends, then checks
 * lengths in code points and characters, and returns a new record without changing the original.
 * Length refusals take precedence over character refusals. The record is also checked as a value
 * type that compares, orders and hashes by content, while its printed forms name the type but hide
 * both fields.
 */
#include "pricewright/secrets.hpp"

#include "pricewright/secrets/test_shared.hpp"
#include "support/secrecy.hpp"

namespace {

using namespace secrets_tests;

// ---- the record -----------------------------------------------------------------

TEST_F(SecretsTest, ValidationTable) {
  // Lengths 16 and 256 are the accepted bounds, and 15 and 257 are just outside them; each secret
  // begins with the same mixed-case prefix.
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
  // "key 10, bad secret" shows that a length refusal wins over a bad character, and "e-acute as
  // 256th" shows that 256 code points pass the length check even when they take 257 bytes.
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
  for (const Case& c : cases) {
    const Credentials raw(c.key, c.secret);
    if (c.refusal == nullptr) {
      // A placeholder that the validated copy overwrites; equality with raw shows that input
      // needing no trimming comes back unchanged.
      Credentials valid("", "");
      EXPECT_NO_THROW(valid = raw.validate()) << c.what;
      EXPECT_EQ(valid, raw) << c.what;
    } else {
      EXPECT_EQ(refusal([&] { (void)raw.validate(); }), c.refusal) << c.what;
    }
  }
}

TEST_F(SecretsTest, EveryNamedWhiteSpaceIsTrimmedAndRefusedInside) {
  // The named white space characters, together with the three ranges added below, must each be
  // trimmed at the ends yet refused inside a field.
  std::vector<char32_t> spaces{0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp = 0x09; cp <= 0x0D; ++cp) spaces.push_back(cp);
  for (char32_t cp = 0x1C; cp <= 0x1F; ++cp) spaces.push_back(cp);
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) spaces.push_back(cp);
  const Credentials expected(kKey, kSecret);
  for (const char32_t cp : spaces) {
    const std::string ws = u8(cp);
    // Unequal padding on each side makes sure both ends are trimmed and that runs of white space
    // are removed, not just one character.
    const Credentials padded(ws + kKey + ws + ws, ws + ws + kSecret + ws);
    Credentials valid("", "");
    EXPECT_NO_THROW(valid = padded.validate()) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(valid, expected) << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(padded.api_key(), ws + kKey + ws + ws) << "validate leaves the record untouched";
    // The same character placed inside the key makes validation fail with the characters refusal.
    const Credentials inside(kKey.substr(0, 8) + ws + kKey.substr(8), kSecret);
    EXPECT_EQ(refusal([&] { (void)inside.validate(); }), secrets::MSG_CHARACTERS) << std::hex << unsigned(cp);
  }
  // A mix of kinds on both ends, as pasted text often has.
  const Credentials pasted(" " + kKey + "\n", u8(0x3000) + "\t" + kSecret + "\r\n" + u8(0xA0));
  // Calling validate again on its result gives the same record, so trimming is idempotent.
  EXPECT_EQ(pasted.validate(), expected);
  EXPECT_EQ(pasted.validate().validate(), expected);
}

TEST_F(SecretsTest, RecordIsAValueThatNeverShowsItsFields) {
  const Credentials a(kKey, kSecret);
  const Credentials b(kKey, kSecret);
  const Credentials c(kKey, kSecret + "x");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == c);
  // Only two entries remain in each container: a and b are equal and hash alike, while c differs
  // by one secret character.
  std::map<Credentials, int> ordered{{a, 1}, {c, 2}};
  std::unordered_set<Credentials> hashed{a, b, c};
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(hashed.size(), 2u);
  std::ostringstream out;
  out << a;
  // The stream operator, repr and gtest's printer must each show the type name but neither the key
  // nor the marker.
  for (const std::string& text : {out.str(), a.repr(), ::testing::PrintToString(a)}) {
    EXPECT_NE(text.find("Credentials"), std::string::npos);
    EXPECT_TRUE(support::free_of_secret(text, kKey));
    EXPECT_TRUE(support::free_of_secret(text, kMarker));
  }
}

}  // namespace

/*
 * Table-driven checks of core::text: strict UTF-8 validation and round-tripping, Unicode white
 * space and stripping, Python-style lower, casefold and repr, and byte classes limited to ASCII.
 * Each table pairs an input with its expected result, and every failure message streams the input
 * so the failing case can be found. Invalid UTF-8 input is expected to pass through strip, lower
 * and casefold unchanged.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace core::text;

TEST(Text, StrictUtf8) {
  struct Case {
    std::string s;
    bool valid;
    std::size_t count;
  };
  // count is the number of code points and is checked only for valid cases; each invalid case must
  // fail is_valid_utf8, decode_utf8 and code_point_count.
  const Case cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xC3\xA9t\xC3\xA9", true, 3},
      {"\xE2\x82\xAC", true, 1},
      {"\xF0\x9F\x98\x80", true, 1},
      {"\xF4\x8F\xBF\xBF", true, 1},
      {std::string("a\0b", 3), true, 3},
      {"\xC0\x80", false, 0},          // overlong NUL
      {"\xE0\x80\xAF", false, 0},      // overlong
      {"\xF0\x80\x80\xAF", false, 0},  // overlong
      {"\xED\xA0\x80", false, 0},      // surrogate
      {"\xF4\x90\x80\x80", false, 0},  // above U+10FFFF
      {"\xC3", false, 0},              // truncated
      {"\xE2\x82", false, 0},
      {"\x80", false, 0},
      {"\xFE", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.s), c.valid) << c.s;
    const auto decoded = decode_utf8(c.s);
    // ASSERT ends the test on a mismatch, so *decoded below is never read from an empty optional.
    ASSERT_EQ(decoded.has_value(), c.valid) << c.s;
    if (c.valid) {
      EXPECT_EQ(code_point_count(c.s), c.count) << c.s;
      // Valid input must re-encode to exactly the same bytes.
      EXPECT_EQ(encode_utf8(*decoded), c.s);
    } else {
      EXPECT_EQ(code_point_count(c.s), std::nullopt) << c.s;
    }
  }
  std::string w;
  // append_utf8 writes a surrogate code point as three bytes, even though the validator rejects
  // those bytes as input.
  append_utf8(w, 0xD800);
  EXPECT_EQ(w, "\xED\xA0\x80");
  EXPECT_TRUE(is_ascii("plain ~"));
  EXPECT_FALSE(is_ascii("caf\xC3\xA9"));
}

TEST(Text, PythonWhiteSpace) {
  // The expected set matches what Python treats as white space, including the 0x1C to 0x1F
  // separators and 0x85.
  for (char32_t c : {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,  0x85,
                     0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
  // None of these count as white space, even the invisible or zero-width ones.
  for (char32_t c : {0x00, 0x08, 0x21, 0x7F, 0x200B, 0x180E, 0xFEFF, 0x2060, 0xAD})
    EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, Strip) {
  struct Case {
    std::string in, out;
    bool surrounded;
  };
  // surrounded says whether strip would remove anything; multi-byte white space is trimmed at both
  // ends while the inner space is kept.
  const Case cases[] = {
      {"", "", false},
      {"x", "x", false},
      {" \xE3\x80\x80x y\xC2\xA0\x1C", "x y", true},
      {"\t\n", "", true},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", false},  // ZERO WIDTH SPACE is not white space
      {" \xFF ", " \xFF ", false},                // invalid UTF-8: unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in), c.out) << c.in;
    EXPECT_EQ(has_surrounding_space(c.in), c.surrounded) << c.in;
  }
}

TEST(Text, LowerLikePython) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Unlike casefold, lower applies the final-sigma rule: a capital sigma becomes the final form
  // only after a letter and with no letter after it, judged across punctuation.
  const Case cases[] = {
      {"SHA256 Ethash-X", "sha256 ethash-x"},
      {"\xE2\x84\xAA", "k"},         // KELVIN SIGN
      {"\xE2\x84\xA6", "\xCF\x89"},  // OHM SIGN -> omega
      {"\xC4\xB0", "i\xCC\x87"},     // I WITH DOT ABOVE -> i + combining dot
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},
      {"\xD0\x94\xD0\x96", "\xD0\xB4\xD0\xB6"},  // Cyrillic
      {"\xC7\x85", "\xC7\x86"},                  // title-case digraph
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x82"},  // final sigma
      {"\xCE\xA3", "\xCF\x83"},
      {"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCE\xB1"},
      {"\xCE\x91.\xCE\xA3", "\xCE\xB1.\xCF\x82"},
      {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},
      {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},          // FULLWIDTH A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // DESERET
      {"\xFF"
       "ABC",
       "\xFF"
       "ABC"},  // invalid: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}

TEST(Text, CasefoldLikePython) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Casefold differs from lower: some characters expand to several, and sigma folds the same way
  // wherever it stands.
  const Case cases[] = {
      {"Antminer S19 XP", "antminer s19 xp"},
      {"Stra\xC3\x9F"
       "e",
       "strasse"},                                               // sharp s folds to "ss" (lower keeps it)
      {"\xE1\xBA\x9E", "ss"},                                    // CAPITAL SHARP S
      {"\xEF\xAC\x83", "ffi"},                                   // LIGATURE FFI
      {"\xC4\xB0", "i\xCC\x87"},                                 // I WITH DOT ABOVE, not Turkic
      {"\xE2\x84\xAA", "k"},                                     // KELVIN SIGN
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // no final-sigma rule
      {"\xCF\x82", "\xCF\x83"},                                  // final sigma folds to sigma
      {"\xEA\xAD\xB0", "\xE1\x8E\xA0"},                          // Cherokee small letter folds to capital
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // DESERET, outside the BMP
      {"a\xED\xA0\x80"
       "B",
       "a\xED\xA0\x80"
       "b"},  // lone surrogate passes through
      {"\xFF"
       "ABC",
       "\xFF"
       "ABC"},  // invalid: unchanged
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(casefold(c.in), c.out) << c.in;
}

TEST(Text, PyRepr) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"Zh", "'Zh'"},
      {"it's", "\"it's\""},
      {"both'\"", "'both\\'\"'"},
      {"dq\"", "'dq\"'"},
      {std::string("\n\t\r\0\x7f", 5), "'\\n\\t\\r\\x00\\x7f'"},
      {"\xE2\x80\xA8", "'\\u2028'"},
      {"\xC3\xA9\xC2\xA0\xC2\xAD", "'\xC3\xA9\\xa0\\xad'"},
      {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},
      {"\\", "'\\\\'"},
      {"\xED\xA0\x80", "'\\ud800'"},
      {"\xC2\x85", "'\\x85'"},
      {"\xFFx", "'\\xffx'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(py_repr(c.in), c.out) << c.in;
}

TEST(Text, AsciiClassesTakeOnlyAsciiBytes) {
  // Every byte against the classes written out by hand.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9', upper = b >= 'A' && b <= 'Z', lower = b >= 'a' && b <= 'z';
    EXPECT_EQ(is_ascii_digit(c), digit) << b;
    EXPECT_EQ(is_ascii_upper(c), upper) << b;
    EXPECT_EQ(is_ascii_lower(c), lower) << b;
    EXPECT_EQ(is_ascii_alpha(c), upper || lower) << b;
    EXPECT_EQ(is_ascii_alnum(c), digit || upper || lower) << b;
    EXPECT_EQ(is_ascii_space(c), b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r') << b;
    // Case mapping shifts by 32 only for ASCII letters; every other byte comes back unchanged.
    EXPECT_EQ(ascii_lower(c), upper ? static_cast<char>(b + 32) : c) << b;
    EXPECT_EQ(ascii_upper(c), lower ? static_cast<char>(b - 32) : c) << b;
  }
}

TEST(Text, AsciiCaseLeavesOtherTextAlone) {
  // Only ASCII letters change; multi-byte UTF-8 sequences, including the one after K, are left
  // byte for byte.
  EXPECT_EQ(ascii_lower("GET /Rig \xC3\x89t\xC3\xA9 K\xE2\x84\xAA"), "get /rig \xC3\x89t\xC3\xA9 k\xE2\x84\xAA");
  EXPECT_EQ(ascii_upper("post 9z \xC3\xA9"), "POST 9Z \xC3\xA9");
  EXPECT_TRUE(is_ascii_digits("0"));
  EXPECT_TRUE(is_ascii_digits("0123456789"));
  // At least one digit is needed, so the empty string fails; signs, spaces and non-ASCII digits
  // are rejected too.
  EXPECT_FALSE(is_ascii_digits(""));
  EXPECT_FALSE(is_ascii_digits("12 "));
  EXPECT_FALSE(is_ascii_digits("-1"));
  EXPECT_FALSE(is_ascii_digits("\xD9\xA3"));  // ARABIC-INDIC DIGIT THREE
}

}  // namespace

#pragma once
// Text rules with Python semantics where the pricing and alert rules lean on
// them: strict UTF-8, code points, Unicode white space, lower-casing, full
// case folding (ICU), repr.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::text {

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
[[nodiscard]] std::optional<std::u32string> decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view cps);
void append_utf8(std::string& out, char32_t cp);  // surrogates allowed (WTF-8)
// Code points in a valid UTF-8 text; nullopt when it is not valid UTF-8.
[[nodiscard]] std::optional<std::size_t> code_point_count(std::string_view s);

// Python str.isspace() for one code point.
bool is_space(char32_t cp);
// Python str.strip() with no argument (Unicode white space on both ends).
// Input must be valid UTF-8; invalid input is returned unchanged.
std::string strip(std::string_view s);
bool has_surrounding_space(std::string_view s);
// Python str.lower(), including the cases the rules need (U+212A KELVIN SIGN
// -> "k", U+0130 -> "i̇"). Invalid UTF-8 is returned unchanged.
std::string lower(std::string_view s);
bool is_ascii(std::string_view s);
// Python str.casefold(): full Unicode case folding ("\u00df" -> "ss",
// "\u0130" -> "i\u0307"), from ICU's default (non-Turkic) folding. Lone
// surrogates (WTF-8) pass through; invalid UTF-8 is returned unchanged.
std::string casefold(std::string_view s);

// Python repr() of a str, for messages: 'Zh', "it's", '\n', '\x00', '\u2028'.
std::string py_repr(std::string_view s);

}  // namespace core::text

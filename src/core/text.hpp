#pragma once
// The text rules the pricing and alert rules lean on: strict UTF-8, code
// points, Unicode white space, lower-casing, full case folding (ICU), the
// quoted form of a text for messages, and ASCII byte classes.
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

// Unicode white space: U+0009..U+000D, U+001C..U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);
// The text without Unicode white space (is_space) on both ends.
// Input must be valid UTF-8; invalid input is returned unchanged.
std::string strip(std::string_view s);
bool has_surrounding_space(std::string_view s);
// Unicode full lower-casing (the special cases included: U+212A KELVIN SIGN
// -> "k", U+0130 -> "i̇", final sigma). Invalid UTF-8 is returned unchanged.
std::string lower(std::string_view s);
bool is_ascii(std::string_view s);
// Full Unicode case folding ("\u00df" -> "ss",
// "\u0130" -> "i\u0307"), from ICU's default (non-Turkic) folding. Lone
// surrogates (WTF-8) pass through; invalid UTF-8 is returned unchanged.
std::string casefold(std::string_view s);

// ---- ASCII ------------------------------------------------------------------
// Byte classes and case of ASCII letters only: a byte outside ASCII (UTF-8
// included) is in no class and keeps its case, whatever the locale.
constexpr bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(char c) noexcept { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_alnum(char c) noexcept { return is_ascii_digit(c) || is_ascii_alpha(c); }
// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char ascii_lower(char c) noexcept { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// One or more ASCII digits and nothing else.
bool is_ascii_digits(std::string_view s) noexcept;

// A text quoted for messages: in single quotes, or double quotes when it
// holds a single quote and no double one; backslash, the quote and
// characters that do not print escaped: 'Zh', "it's", '\n', '\x00', '\u2028'.
std::string py_repr(std::string_view s);

}  // namespace core::text

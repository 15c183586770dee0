/*
 * Decodes and re-encodes UTF-8 through a u32string of code points, and builds white-space
 * trimming, lower-casing, full case folding and the quoted message form on top of that decoding.
 * The private decode accepts surrogate three-byte forms only when asked, so validation and
 * decode_utf8 stay strict while strip, lower, casefold and py_repr let WTF-8 through. Lower-casing
 * and the cased, case-ignorable and non-printable tests look up sorted tables from text_tables.inc
 * by binary search. Case folding hands UTF-16 to ICU and converts the result back to UTF-8. Each
 * function that decodes returns its input unchanged when the bytes fail to decode.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

namespace core::text {

namespace {

// One lower-casing rule: code points first, first+stride, … (count of them) each move by delta.
// With first 0x100, stride 2, count 3 and delta 1, 0x100, 0x102 and 0x104 go up by one, while
// 0x101 and 0x106 stay unchanged.
struct LowerRun {
  char32_t first;
  int count;
  int delta;
  int stride;
};
// An inclusive code point interval; each table of these must be sorted by lo and have no overlaps
// for in_ranges to work.
struct Range {
  char32_t lo;
  char32_t hi;
};

#include "core/text_tables.inc"

// upper_bound finds the first range starting above cp, so the range just before it is the only one
// that can hold cp; none before means cp lies below every range.
template <std::size_t N>
bool in_ranges(const Range (&table)[N], char32_t cp) {
  auto it =
      std::upper_bound(std::begin(table), std::end(table), cp, [](char32_t c, const Range& r) { return c < r.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return cp <= it->hi;
}

// kLowerRuns must be sorted by first. The nearest run starting at or below cp applies only when cp
// lands on one of its stride steps within count; every other code point is its own lower case.
char32_t lower_one(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  --it;
  const char32_t off = cp - it->first;
  if (off % static_cast<char32_t>(it->stride) != 0) return cp;
  if (off / static_cast<char32_t>(it->stride) >= static_cast<char32_t>(it->count)) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + it->delta);
}

// Decodes UTF-8; with `surrogates`, the three-byte forms of U+D800..U+DFFF
// (WTF-8, as strings read from JSON may carry) are let through.
bool decode(std::string_view s, std::u32string& out, bool surrogates) {
  out.clear();
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(c);
      ++p;
      continue;
    }
    // A continuation byte is 10xxxxxx and must lie inside the input, so a sequence cut off at the
    // end fails rather than reading past it.
    auto cont = [&](int i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    char32_t cp;
    int n;
    // 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms. Example:
    // C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      cp = ((c & 0x1F) << 6) | (p[1] & 0x3F);
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      // E0 followed by less than A0, and F0 followed by less than 90, would be overlong forms; F4
      // followed by more than 8F would encode a value above U+10FFFF.
      if (c == 0xE0 && p[1] < 0xA0) return false;
      // ED followed by A0 or more starts U+D800..U+DFFF.
      if (c == 0xED && p[1] >= 0xA0 && !surrogates) return false;
      cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;
      if (c == 0xF4 && p[1] > 0x8F) return false;
      cp = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      n = 4;
    } else {
      return false;
    }
    out.push_back(cp);
    p += n;
  }
  return true;
}

bool is_cased(char32_t cp) { return in_ranges(kCased, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorable, cp); }

// U+03A3 lower-cases to final sigma after a cased letter that is not followed
// by another (case-ignorable code points skipped both ways), as Unicode's
// Final_Sigma condition says.
bool final_sigma(const std::u32string& s, std::size_t i) {
  std::size_t j = i;
  bool before = false;
  while (j > 0) {
    --j;
    if (!is_case_ignorable(s[j])) {
      before = is_cased(s[j]);
      break;
    }
  }
  if (!before) return false;
  for (std::size_t k = i + 1; k < s.size(); ++k)
    if (!is_case_ignorable(s[k])) return !is_cased(s[k]);
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::u32string tmp;
  return decode(s, tmp, false);
}

std::optional<std::u32string> decode_utf8(std::string_view s) {
  std::u32string out;
  if (!decode(s, out, false)) return std::nullopt;
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    append_utf8(out, 0xFFFD);  // not a code point
  }
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

// After validation, every byte that is not a continuation byte starts exactly one code point, so
// counting those bytes gives the code point count.
std::optional<std::size_t> code_point_count(std::string_view s) {
  if (!is_valid_utf8(s)) return std::nullopt;
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_space(char32_t cp) {
  // The ASCII part covers tab through carriage return and 0x1C..0x20, which includes the four
  // separator controls as well as the space.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string strip(std::string_view s) {
  std::u32string cps;
  // Surrogates are allowed here, so WTF-8 text is trimmed too; for example, U+00A0 "ab" U+2003
  // becomes "ab".
  if (!decode(s, cps, true)) return std::string(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && is_space(cps[b])) ++b;
  while (e > b && is_space(cps[e - 1])) --e;
  return encode_utf8(std::u32string_view(cps).substr(b, e - b));
}

bool has_surrounding_space(std::string_view s) {
  std::u32string cps;
  if (!decode(s, cps, true) || cps.empty()) return false;
  return is_space(cps.front()) || is_space(cps.back());
}

std::string lower(std::string_view s) {
  // In pure ASCII only A..Z change, so this path skips decoding and needs no table.
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  std::u32string cps;
  if (!decode(s, cps, true)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    // These two letters need context or more than one code point, so the one-to-one run table
    // cannot express them.
    if (c == 0x130) {  // I WITH DOT ABOVE: "i" + COMBINING DOT ABOVE
      out.push_back('i');
      append_utf8(out, 0x307);
    } else if (c == 0x3A3) {
      append_utf8(out, final_sigma(cps, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, lower_one(c));
    }
  }
  return out;
}

std::string casefold(std::string_view s) {
  // For ASCII text, folding gives the same result as lower-casing.
  if (is_ascii(s)) return lower(s);
  std::u32string cps;
  if (!decode(s, cps, true)) return std::string(s);
  std::u16string units;
  units.reserve(cps.size() + 1);
  // ICU folds UTF-16, so code points above U+FFFF become surrogate pairs; for example, U+1F600
  // becomes D83D DE00. Lone surrogates from WTF-8 stay as single units.
  for (char32_t c : cps) {
    if (c >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  // Folding grows a text at most threefold per unit; retry once on overflow anyway.
  std::u16string folded(units.size() * 3 + 1, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = u_strFoldCase(reinterpret_cast<UChar*>(folded.data()), static_cast<int32_t>(folded.size()),
                                    reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()),
                                    U_FOLD_CASE_DEFAULT, &err);
    // On overflow ICU reports the length it needs in n, so the buffer is sized to that and the
    // second attempt fits.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      folded.assign(static_cast<std::size_t>(n) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(err)) return std::string(s);
    folded.resize(static_cast<std::size_t>(n));
    break;
  }
  std::string out;
  out.reserve(s.size());
  // A high unit followed by a low one is joined back into a single code point; a lone surrogate is
  // written out as its own three-byte form.
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const char16_t u = folded[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < folded.size() && folded[i + 1] >= 0xDC00 && folded[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (folded[i + 1] - 0xDC00));
      ++i;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

std::string py_repr(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when that avoids escaping: the text holds ' but no ". Otherwise
  // the quote is ', and any ' inside is escaped.
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(q);
  auto esc = [&](char kind, char32_t v, int digits) {
    out.push_back('\\');
    out.push_back(kind);
    for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(v >> (4 * i)) & 0xF]);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      if (c == static_cast<unsigned char>(q) || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c == '\t') {
        out.append("\\t");
      } else if (c == '\n') {
        out.append("\\n");
      } else if (c == '\r') {
        out.append("\\r");
      } else if (c < 0x20 || c == 0x7F) {
        esc('x', c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    // One UTF-8 (or WTF-8) sequence; a byte that starts none is shown as \xNN.
    std::u32string one;
    // The lead byte sets the sequence length, clamped to the bytes that are left. A lead byte that
    // is invalid, a truncated sequence or a malformed one is escaped as a single \xNN byte, and
    // the scan resumes at the next byte.
    std::size_t n = 2;
    if (c >= 0xE0) n = 3;
    if (c >= 0xF0) n = 4;
    n = std::min<std::size_t>(n, static_cast<std::size_t>(end - p));
    if (c < 0xC2 || c > 0xF4 || !decode(std::string_view(reinterpret_cast<const char*>(p), n), one, true) ||
        one.size() != 1) {
      esc('x', c, 2);
      ++p;
      continue;
    }
    const char32_t cp = one[0];
    if (!in_ranges(kNonPrintable, cp))
      out.append(reinterpret_cast<const char*>(p), n);
    else if (cp <= 0xFF)
      esc('x', cp, 2);
    else if (cp <= 0xFFFF)
      esc('u', cp, 4);
    else
      esc('U', cp, 8);
    p += n;
  }
  out.push_back(q);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// An empty text has no digits, so it fails.
bool is_ascii_digits(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

}  // namespace core::text

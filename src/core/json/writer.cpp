// The writers: compact, canonical, sorted and indented text of a value, and
// the text forms of doubles and strings.
#define CORE_JSON_INTERNAL
#include "core/json/internal.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>

#include "core/text.hpp"

namespace core::json {

// ---- Writing ----------------------------------------------------------------

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t cu) {
  char b[6] = {'\\', 'u', kHex[(cu >> 12) & 0xF], kHex[(cu >> 8) & 0xF], kHex[(cu >> 4) & 0xF], kHex[cu & 0xF]};
  out.append(b, 6);
}

struct SafeTable {
  bool t[256];
  constexpr SafeTable() : t() {
    for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
    t[static_cast<unsigned char>('"')] = false;
    t[static_cast<unsigned char>('\\')] = false;
  }
};
constexpr SafeTable kSafe;

// Length of the run of bytes at p that the writers copy as they are
// (printable ASCII other than '"', '\\' and DEL), eight at a time.
inline std::size_t safe_run(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (end - q >= 8) {
      std::uint64_t v;
      std::memcpy(&v, q, 8);
      auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
      const std::uint64_t m = (v & highs) | ((v - ones * 0x20) & ~v & highs) | has_zero(v ^ (ones * '"')) |
                              has_zero(v ^ (ones * '\\')) | has_zero(v ^ (ones * 0x7F));
      if (m != 0) return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(std::countr_zero(m) / 8);
      q += 8;
    }
  }
  while (q < end && kSafe.t[*q]) ++q;
  return static_cast<std::size_t>(q - p);
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const std::size_t n = safe_run(p, end);
    out.append(reinterpret_cast<const char*>(p), n);
    p += n;
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          append_u_escape(out, c);
      }
      ++p;
      continue;
    }
    std::uint32_t cp = 0;
    const int len = decode_seq(p, end, cp);
    if (len == 0) fail(JsonError::Reason::encoding, "JSON string is not valid UTF-8");
    p += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

// format_double of a finite double, appended.
void append_repr(std::string& out, double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int nd = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  ++p;
  const bool eneg = *p == '-';
  ++p;
  int exp10 = 0;
  for (; p < r.ptr; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (eneg) exp10 = -exp10;
  const int decpt = exp10 + 1;  // value = 0.DIGITS * 10^decpt
  char text[64];
  char* w = text;
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      *w++ = '0';
      *w++ = '.';
      for (int i = 0; i < -decpt; ++i) *w++ = '0';
      std::memcpy(w, digits, static_cast<std::size_t>(nd));
      w += nd;
    } else if (decpt >= nd) {
      std::memcpy(w, digits, static_cast<std::size_t>(nd));
      w += nd;
      for (int i = 0; i < decpt - nd; ++i) *w++ = '0';
      *w++ = '.';
      *w++ = '0';
    } else {
      std::memcpy(w, digits, static_cast<std::size_t>(decpt));
      w += decpt;
      *w++ = '.';
      std::memcpy(w, digits + decpt, static_cast<std::size_t>(nd - decpt));
      w += nd - decpt;
    }
  } else {
    *w++ = digits[0];
    if (nd > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, static_cast<std::size_t>(nd - 1));
      w += nd - 1;
    }
    *w++ = 'e';
    *w++ = exp10 < 0 ? '-' : '+';
    const int ae = exp10 < 0 ? -exp10 : exp10;
    if (ae < 10) *w++ = '0';
    w = std::to_chars(w, text + sizeof text, ae).ptr;
  }
  out.append(text, static_cast<std::size_t>(w - text));
}

void write_decimal(std::string& out, const Decimal& d) {
  // Non-finite decimals take the double tokens: str() would give "-NaN",
  // which no reader takes back.
  if (d.is_nan()) {
    out.append("NaN");
    return;
  }
  if (d.is_infinite()) {
    out.append(d.is_signed() ? "-Infinity" : "Infinity");
    return;
  }
  const std::size_t at = out.size();
  d.append_to(out);
  // A finite decimal with exponent 0 prints like an integer; keep it a decimal.
  if (std::string_view(out).substr(at).find_first_of(".E") == std::string_view::npos) out.append("E+0");
}

struct Style {
  bool sort;
  std::string_view item_sep;
  std::string_view key_sep;
  int indent;  // < 0: none
};

// Copies n bytes; up to 16 through fixed-size moves that compile inline
// (most names and values are that short, and a memcpy call costs more).
inline void copy_bytes(char* dst, const char* src, std::size_t n) {
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// Appends to a string through a raw cursor; the string's size is its
// capacity while writing and is cut to the written length by finish().
class Out {
 public:
  explicit Out(std::string& s) : s_(s) {
    if (s_.size() < 256) s_.resize(256);
    p_ = s_.data();
    end_ = p_ + s_.size();
  }
  void put(char c) {
    if (p_ == end_) grow(1);
    *p_++ = c;
  }
  void put(const char* b, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    copy_bytes(p_, b, n);
    p_ += n;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
  void fill(char c, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    std::memset(p_, c, n);
    p_ += n;
  }
  // Room for n more bytes; the caller writes them through cursor()/advance().
  char* reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance(char* to) { p_ = to; }
  std::size_t length() const { return static_cast<std::size_t>(p_ - s_.data()); }

 private:
  void grow(std::size_t n) {
    const std::size_t used = length();
    s_.resize(std::max(2 * s_.size(), used + n));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  std::string& s_;
  char* p_;
  char* end_;
};

// Member order for sorted output: the first eight key bytes as a big-endian
// number decide most comparisons without a call; equal prefixes compare the
// whole keys (bytes as unsigned, which is code-point order for UTF-8).
struct Ordered {
  std::uint64_t prefix;
  const Object::Member* m;
};
inline std::uint64_t big_endian64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
inline std::uint32_t big_endian32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}
// Fixed-size loads only (overlapping for 4 to 7 bytes), so no memcpy call.
inline std::uint64_t key_prefix(const std::string& k) {
  const auto* p = reinterpret_cast<const unsigned char*>(k.data());
  const std::size_t n = k.size();
  if (n >= 8) return big_endian64(p);
  if (n >= 4) return (std::uint64_t{big_endian32(p)} << 32) | (std::uint64_t{big_endian32(p + n - 4)} << (64 - 8 * n));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (56 - 8 * i);
  return v;
}
inline bool ordered_less(const Ordered& a, const Ordered& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return a.m->first < b.m->first;
}

// One writing pass. The member order used for sorting is one stack shared by
// all levels, so sorted output allocates nothing per object.
class Writer {
 public:
  Writer(Out& out, std::vector<Ordered>& order, const Style& st) : out_(out), order_(order), st_(st) {}

  void value(const Value& v, int level, bool omit_signature) {
    switch (v.kind()) {
      case Kind::null:
        out_.put("null", 4);
        break;
      case Kind::boolean:
        if (Access::boolean(v))
          out_.put("true", 4);
        else
          out_.put("false", 5);
        break;
      case Kind::integer:
        out_.put(Access::str(v));
        break;
      case Kind::number:
        number(Access::dbl(v));
        break;
      case Kind::decimal:
        decimal(Access::dec(v));
        break;
      case Kind::string:
        string(Access::str(v));
        break;
      case Kind::array:
        array(Access::arr(v), level);
        break;
      case Kind::object:
        object(Access::obj(v), level, omit_signature);
        break;
    }
  }

 private:
  void string(std::string_view s) {
    // Short runs are the common case: escape-free strings go in one copy.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    if (safe_run(p, p + s.size()) == s.size()) {
      char* w = out_.reserve(s.size() + 2);
      *w++ = '"';
      copy_bytes(w, s.data(), s.size());
      w += s.size();
      *w++ = '"';
      out_.advance(w);
      return;
    }
    tmp_.clear();
    write_string(tmp_, s);
    out_.put(tmp_);
  }

  void number(double d) {
    if (std::isnan(d)) {
      out_.put("NaN", 3);
    } else if (std::isinf(d)) {
      out_.put(d < 0 ? std::string_view("-Infinity") : std::string_view("Infinity"));
    } else {
      tmp_.clear();
      append_repr(tmp_, d);
      out_.put(tmp_);
    }
  }

  void decimal(const Decimal& d) {
    tmp_.clear();
    write_decimal(tmp_, d);
    out_.put(tmp_);
  }

  void newline(int level) {
    out_.put('\n');
    out_.fill(' ', static_cast<std::size_t>(st_.indent) * static_cast<std::size_t>(level));
  }

  void separator(bool& first, int level) {
    if (!first) out_.put(st_.item_sep);
    first = false;
    if (st_.indent >= 0) newline(level + 1);
  }

  void array(const Array& a, int level) {
    if (a.empty()) {
      out_.put("[]", 2);
      return;
    }
    out_.put('[');
    bool first = true;
    for (const Value& e : a) {
      separator(first, level);
      value(e, level + 1, false);
    }
    if (st_.indent >= 0) newline(level);
    out_.put(']');
  }

  void member(const Object::Member& m, int level, bool& first) {
    separator(first, level);
    string(m.first);
    out_.put(st_.key_sep);
    value(m.second, level + 1, false);
  }

  void object(const Object& o, int level, bool omit_signature) {
    auto skip = [&](const Object::Member& m) { return omit_signature && m.first == "signature"; };
    std::size_t shown = o.size();
    if (omit_signature)
      for (const auto& m : o) shown -= skip(m) ? 1 : 0;
    if (shown == 0) {
      out_.put("{}", 2);
      return;
    }
    out_.put('{');
    bool first = true;
    if (st_.sort && shown > 1) {
      const std::size_t base = order_.size();
      for (const auto& m : o)
        if (!skip(m)) order_.push_back(Ordered{key_prefix(m.first), &m});
      std::sort(order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(), ordered_less);
      // Indices, not iterators: nested objects grow the same stack.
      for (std::size_t i = base; i < base + shown; ++i) member(*order_[i].m, level, first);
      order_.resize(base);
    } else {
      for (const auto& m : o)
        if (!skip(m)) member(m, level, first);
    }
    if (st_.indent >= 0) newline(level);
    out_.put('}');
  }

  Out& out_;
  std::vector<Ordered>& order_;
  const Style& st_;
  std::string tmp_;  // escaped strings and numbers before they are copied out
};

// Output is built in a per-thread buffer that keeps its capacity between
// calls (growing a string from empty was most of a large write's time), then
// copied out at its exact size.
struct WriteScratch {
  std::string out;
  std::vector<Ordered> order;
  bool busy = false;
};
constexpr std::size_t kKeptScratch = std::size_t{16} << 20;

std::string write_with(const Value& v, const Style& st, bool omit_signature = false) {
  thread_local WriteScratch scratch;
  if (scratch.busy) {  // not expected (writers call no user code), but stay correct
    std::string buf;
    std::vector<Ordered> order;
    Out out(buf);
    Writer(out, order, st).value(v, 0, omit_signature);
    buf.resize(out.length());
    return buf;
  }
  struct Release {
    WriteScratch& s;
    ~Release() {
      s.busy = false;
      if (s.out.size() > kKeptScratch) std::string().swap(s.out);
      s.order.clear();
    }
  } release{scratch};
  scratch.busy = true;
  Out out(scratch.out);
  Writer(out, scratch.order, st).value(v, 0, omit_signature);
  return std::string(scratch.out.data(), out.length());
}

}  // namespace

std::string write_compact(const Value& v) { return write_with(v, Style{false, ",", ":", -1}); }
std::string write_canonical(const Value& v, bool omit_top_signature) {
  return write_with(v, Style{true, ",", ":", -1}, omit_top_signature && v.is_object());
}
std::string write_canonical(const Value& v, const CanonicalOptions& options) {
  if (options.refuse_nonfinite && has_nonfinite(v))
    throw ValueError("Out of range float values are not JSON compliant");
  return write_canonical(v, options.omit_top_signature);
}
std::string write_sorted(const Value& v) { return write_with(v, Style{true, ", ", ": ", -1}); }
std::string write_indent2(const Value& v, bool sort_keys) { return write_with(v, Style{sort_keys, ",", ": ", 2}); }

std::string format_double(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string out;
  append_repr(out, d);
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  write_string(out, s);
  return out;
}

std::string text_form(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return "None";
    case Kind::boolean:
      return Access::boolean(v) ? "True" : "False";
    case Kind::integer:
    case Kind::string:
      return Access::str(v);
    case Kind::number:
      return format_double(Access::dbl(v));
    case Kind::decimal:
      return Access::dec(v).to_string();
    case Kind::array:
    case Kind::object:
      return write_compact(v);
  }
  return std::string();
}

}  // namespace core::json

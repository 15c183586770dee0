// The reader: one pass over the text into values, with the limits and
// leniencies of ReadOptions.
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

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/text.hpp"

namespace core::json {

// ---- Reading ----------------------------------------------------------------

namespace {

constexpr bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Bytes that a string copies as they are: printable ASCII other than '"' and '\'.
struct PlainTable {
  bool t[256];
  constexpr PlainTable() : t() {
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t[static_cast<unsigned char>('"')] = false;
    t[static_cast<unsigned char>('\\')] = false;
  }
};
constexpr PlainTable kPlain;

// Marks (high bit of each byte) the bytes of an 8-byte chunk that end a
// plain run: controls, '"', '\\' and non-ASCII. Marks above the first true
// one may be spurious, so only the lowest is used.
inline std::uint64_t special_bytes(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return (v & highs) | ((v - ones * 0x20) & ~v & highs) | has_zero(v ^ (ones * '"')) | has_zero(v ^ (ones * '\\'));
}

// Appends a code point as UTF-8; surrogates as their three-byte (WTF-8) form.
// Never joins two halves: only the reader knows whether they were an escaped pair.
inline void append_cp(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline std::uint32_t pair_cp(std::uint32_t hi, std::uint32_t lo) {
  return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
}

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using detail::kChunkBytes;

// Members of one open object, in shared storage (one reference to chunk).
struct MemberScratch {
  Object::Member* data = nullptr;
  std::size_t size = 0;
  std::size_t cap = 0;
  detail::Chunk* chunk = nullptr;
  std::size_t hint = 0;  // size of the last object at this level
};

class Parser {
 public:
  Parser(std::string_view text, const ReadOptions& o)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), o_(o) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    // Members of objects left open by an error.
    for (MemberScratch& s : scratch_members_) {
      std::destroy(s.data, s.data + s.size);
      if (s.chunk != nullptr) detail::release_local(s.chunk);
    }
    if (chunk_ != nullptr) detail::release_local(chunk_);
  }

  Value run() {
    Value root;
    skip_ws();
    bool fresh = begin_value(root);
    while (!stack_.empty()) {
      skip_ws();
      Frame& f = stack_.back();
      const char close = f.object ? '}' : ']';
      if (fresh) {
        fresh = false;
        if (p_ < end_ && *p_ == close) {
          ++p_;
          finish();
          continue;
        }
      } else {
        if (p_ == end_) syntax("unexpected end of input");
        if (*p_ == ',') {
          ++p_;
          skip_ws();
        } else if (*p_ == close) {
          ++p_;
          finish();
          continue;
        } else {
          syntax(f.object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
      }
      Value* slot;
      if (f.object) {
        MemberScratch& members = scratch_members_[stack_.size() - 1];
        if (p_ == end_ || *p_ != '"') syntax("expected a member name");
        ++p_;
        std::string_view key = read_string();
        if (members.size == members.cap) grow(members);
        Object::Member* m = ::new (members.data + members.size) Object::Member(
            std::piecewise_construct,
            std::forward_as_tuple(detail::ByteIter{key.data()}, detail::ByteIter{key.data() + key.size()}),
            std::forward_as_tuple());
        ++members.size;
        scratch_hashes_[stack_.size() - 1].push_back(key_hash(key));
        skip_ws();
        if (p_ == end_ || *p_ != ':') syntax("expected ':'");
        ++p_;
        skip_ws();
        slot = &m->second;
      } else {
        auto& values = scratch_values_[stack_.size() - 1];
        values.emplace_back();
        slot = &values.back();
      }
      fresh = begin_value(*slot);
    }
    skip_ws();
    if (p_ != end_) syntax("extra data after the value");
    return root;
  }

 private:
  struct Frame {
    Value* target;
    bool object;
  };

  [[noreturn]] void syntax(const char* what) {
    fail(JsonError::Reason::syntax, std::string("invalid JSON at byte ") + std::to_string(p_ - begin_) + ": " + what);
  }
  [[noreturn]] void encoding(const char* what) {
    fail(JsonError::Reason::encoding,
         std::string("invalid JSON text at byte ") + std::to_string(p_ - begin_) + ": " + what);
  }

  void skip_ws() {
    while (p_ < end_ && is_ws(static_cast<unsigned char>(*p_))) ++p_;
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
      p_ += n;
      return true;
    }
    return false;
  }

  void nonfinite(Value& v, double d) {
    if (!o_.allow_nonfinite) fail(JsonError::Reason::nonfinite, "nonfinite_json");
    Access::make_double(v, d);
  }

  // Reads a scalar into v, or opens a container and returns true.
  bool begin_value(Value& v) {
    if (p_ == end_) syntax("unexpected end of input");
    switch (*p_) {
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        if (stack_.size() >= o_.max_depth)
          fail(JsonError::Reason::too_deep, "JSON nesting deeper than " + std::to_string(o_.max_depth));
        ++p_;
        if (object)
          Access::make_object(v);
        else
          Access::make_array(v);
        const std::size_t level = stack_.size();
        if (scratch_members_.size() <= level) {
          scratch_members_.emplace_back();
          scratch_hashes_.emplace_back();
          scratch_values_.emplace_back();
        }
        stack_.push_back(Frame{&v, object});
        return true;
      }
      case '"': {
        ++p_;
        const std::string_view s = read_string();
        Access::make_string(v, s);
        return false;
      }
      case 't':
        if (!literal("true", 4)) syntax("invalid literal");
        Access::make_bool(v, true);
        return false;
      case 'f':
        if (!literal("false", 5)) syntax("invalid literal");
        Access::make_bool(v, false);
        return false;
      case 'n':
        if (!literal("null", 4)) syntax("invalid literal");
        return false;
      case 'N':
        if (!literal("NaN", 3)) syntax("invalid literal");
        nonfinite(v, std::numeric_limits<double>::quiet_NaN());
        return false;
      case 'I':
        if (!literal("Infinity", 8)) syntax("invalid literal");
        nonfinite(v, std::numeric_limits<double>::infinity());
        return false;
      case '-':
        if (p_ + 1 < end_ && p_[1] == 'I') {
          if (!literal("-Infinity", 9)) syntax("invalid literal");
          nonfinite(v, -std::numeric_limits<double>::infinity());
          return false;
        }
        parse_number(v);
        return false;
      default:
        if (text::is_ascii_digit(*p_)) {
          parse_number(v);
          return false;
        }
        if (static_cast<unsigned char>(*p_) >= 0x80) {
          std::uint32_t cp = 0;
          if (decode_seq(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_),
                         cp) == 0)
            encoding("invalid UTF-8");
        }
        syntax("expected a value");
    }
  }

  // Hands the finished array its elements. The scratch buffer itself is
  // handed over when it is not much larger than needed (no element moves);
  // otherwise the elements move into an exactly sized buffer.
  static void hand_over(std::vector<Value>& src, std::vector<Value>& dst) {
    if (src.capacity() <= 2 * src.size() + 8) {
      const std::size_t n = src.size();
      dst = std::move(src);
      src = std::vector<Value>();
      src.reserve(n);
    } else {
      dst.reserve(src.size());
      for (auto& e : src) dst.push_back(std::move(e));
      src.clear();
    }
  }

  // Room for n members in shared storage, with a reference to its chunk.
  Object::Member* take(std::size_t n, detail::Chunk*& chunk) {
    const std::size_t bytes = n * sizeof(Object::Member);
    if (bytes > kChunkBytes / 4) {  // large objects get a chunk of their own
      chunk = detail::new_chunk(bytes);
      return reinterpret_cast<Object::Member*>(detail::chunk_data(chunk));
    }
    if (chunk_ == nullptr || static_cast<std::size_t>(chunk_end_ - chunk_next_) < bytes) {
      if (chunk_ != nullptr) detail::release_local(chunk_);
      chunk_ = detail::new_chunk(kChunkBytes);
      chunk_next_ = detail::chunk_data(chunk_);
      chunk_end_ = chunk_next_ + kChunkBytes;
    }
    auto* m = reinterpret_cast<Object::Member*>(chunk_next_);
    chunk_next_ += bytes;
    detail::retain_local(chunk_);
    chunk = chunk_;
    return m;
  }

  static void move_members(Object::Member* from, std::size_t n, Object::Member* to) {
    for (std::size_t i = 0; i < n; ++i) ::new (to + i) Object::Member(std::move(from[i]));
    std::destroy(from, from + n);
  }

  void grow(MemberScratch& s) {
    const std::size_t cap = std::max({2 * s.cap, s.hint, std::size_t{4}});
    detail::Chunk* chunk = nullptr;
    Object::Member* data = take(cap, chunk);
    move_members(s.data, s.size, data);
    if (s.chunk != nullptr) detail::release_local(s.chunk);
    s.data = data;
    s.cap = cap;
    s.chunk = chunk;
  }

  // Gives the finished object its members where they are, without moving
  // them; the rest of the scratch block stays the scratch for the next
  // object at this level.
  void hand_over(MemberScratch& s, Object& dst) {
    const std::size_t n = s.size;
    s.hint = n;
    if (n == 0) return;
    Access::adopt(dst, s.data, n, n, s.chunk);
    if (s.cap == n) {
      s.data = nullptr;
      s.cap = 0;
      s.chunk = nullptr;
    } else {
      detail::retain_local(s.chunk);
      s.data += n;
      s.cap -= n;
    }
    s.size = 0;
  }

  void finish() {
    Frame f = stack_.back();
    const std::size_t level = stack_.size() - 1;
    if (f.object) {
      Object& dst = Access::obj_mut(*f.target);
      hand_over(scratch_members_[level], dst);
      std::vector<std::uint64_t>& hashes = scratch_hashes_[level];
      if (dst.size() > 1) dedupe(dst, hashes.data());
      hashes.clear();
      Access::settle(dst);
    } else {
      hand_over(scratch_values_[level], Access::arr_mut(*f.target));
    }
    stack_.pop_back();
  }

  // A hash of a member name, taken as it is read (its bytes are then in
  // cache), eight bytes per step.
  static std::uint64_t key_hash(std::string_view k) {
    const char* p = k.data();
    const std::size_t n = k.size();
    std::uint64_t h = (n + 1) * 0x9E3779B97F4A7C15ull;
    std::uint64_t w = 0;
    if (n < 8) {
      // Fixed-size loads only: a copy of variable length would be a call
      // whose result the next load must wait for.
      if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        w = (std::uint64_t{a} << 32) | b;
      } else if (n > 0) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        w = (std::uint64_t{u[0]} << 16) | (std::uint64_t{u[n / 2]} << 8) | u[n - 1];
      }
    } else {
      for (std::size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
      }
      std::memcpy(&w, p + n - 8, 8);
    }
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 29);
  }

  // Member indices ordered by key, equal keys in document order. The key hash
  // is fixed, so keys chosen to collide could make probing quadratic; this
  // order is the fallback whose cost no choice of keys can raise.
  std::vector<std::uint32_t>& sorted_order(const Object::Member* m, std::size_t n) {
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return m[a].first < m[b].first; });
    return order_;
  }

  bool has_duplicate(const Object::Member* m, const std::uint64_t* hash, std::size_t n) {
    if (n <= 8) {
      for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (hash[i] == hash[j] && m[i].first == m[j].first) return true;
      return false;
    }
    // Open addressing over member indices; the table is reused between objects.
    std::size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    table_.assign(cap, UINT32_MAX);
    // At half load a probe takes under two steps on average; far more means
    // the keys collide on purpose.
    std::size_t budget = 8 * n + 64;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t h = static_cast<std::size_t>(hash[i]) & (cap - 1);
      while (table_[h] != UINT32_MAX) {
        if (hash[table_[h]] == hash[i] && m[table_[h]].first == m[i].first) return true;
        if (--budget == 0) {
          const auto& order = sorted_order(m, n);
          for (std::size_t k = 1; k < n; ++k)
            if (m[order[k]].first == m[order[k - 1]].first) return true;
          return false;
        }
        h = (h + 1) & (cap - 1);
      }
      table_[h] = static_cast<std::uint32_t>(i);
    }
    return false;
  }

  void dedupe(Object& obj, const std::uint64_t* hash) {
    Object::Member* m = Access::data(obj);
    const std::size_t n = obj.size();
    if (!has_duplicate(m, hash, n)) return;
    if (o_.reject_duplicate_keys) fail(JsonError::Reason::duplicate_key, "duplicate_json_key");
    // The last value wins, at the position where the key first appeared.
    const auto& order = sorted_order(m, n);
    std::vector<bool> dropped(n, false);
    for (std::size_t k = 0; k < order.size();) {
      std::size_t e = k + 1;
      while (e < order.size() && m[order[e]].first == m[order[k]].first) ++e;
      if (e - k > 1) {
        m[order[k]].second = std::move(m[order[e - 1]].second);
        for (std::size_t j = k + 1; j < e; ++j) dropped[order[j]] = true;
      }
      k = e;
    }
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!dropped[i]) {
        if (w != i) m[w] = std::move(m[i]);
        ++w;
      }
    Access::truncate(obj, w);
  }

  // Reads a string whose opening quote has been consumed. The result views
  // the input when the string holds no escape and no non-ASCII byte (most
  // do), else the decoding buffer; either way it stays valid until the next
  // string is read. Building the final string from it in one step saves the
  // growth steps and extra calls of appending piece by piece.
  std::string_view read_string() {
    const char* run = p_;
    scan_plain();
    if (p_ != end_ && *p_ == '"') [[likely]] {
      ++p_;
      return std::string_view(run, static_cast<std::size_t>(p_ - 1 - run));
    }
    return read_decoded(run);
  }

  // Kept out of line so that the common case above stays small enough to inline.
  [[gnu::noinline]] std::string_view read_decoded(const char* run) {
    buf_.assign(run, static_cast<std::size_t>(p_ - run));
    decode_rest(buf_);
    return buf_;
  }

  // Advances p_ over bytes that a string copies as they are.
  [[gnu::always_inline]] void scan_plain() {
#ifdef __SSE2__
    // Sixteen bytes a step: most names and short values end in the first.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1F);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below), below);  // v <= 0x1F
      const __m128i stop = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop) | _mm_movemask_epi8(v));  // | non-ASCII
      if (mask != 0) {
        p_ += std::countr_zero(mask);
        return;
      }
      p_ += 16;
    }
#endif
    for (;;) {
      if (end_ - p_ < 8) {
        while (p_ < end_ && kPlain.t[static_cast<unsigned char>(*p_)]) ++p_;
        return;
      }
      const std::uint64_t m = special_bytes(p_);
      if (m == 0) {
        p_ += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        p_ += std::countr_zero(m) / 8;
      } else {
        while (kPlain.t[static_cast<unsigned char>(*p_)]) ++p_;
      }
      return;
    }
  }

  // Decodes the rest of a string into out, from a byte that is not plain.
  void decode_rest(std::string& out) {
    bool pending_high = false;       // a high surrogate waits for its low half
    std::uint32_t escaped_high = 0;  // the high half just read from an escape, else 0
    for (;;) {
      const char* run = p_;
      scan_plain();
      if (p_ != run) {
        if (pending_high) encoding("lone surrogate");
        escaped_high = 0;
        out.append(run, static_cast<std::size_t>(p_ - run));
      }
      if (p_ == end_) syntax("unterminated string");
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (pending_high) encoding("lone surrogate");
        ++p_;
        return;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) syntax("unterminated string");
        const char e = p_[1];
        p_ += 2;
        char simple = 0;
        switch (e) {
          case '"':
            simple = '"';
            break;
          case '\\':
            simple = '\\';
            break;
          case '/':
            simple = '/';
            break;
          case 'b':
            simple = '\b';
            break;
          case 'f':
            simple = '\f';
            break;
          case 'n':
            simple = '\n';
            break;
          case 'r':
            simple = '\r';
            break;
          case 't':
            simple = '\t';
            break;
          case 'u': {
            if (end_ - p_ < 4) syntax("truncated \\u escape");
            std::uint32_t cu = 0;
            for (int i = 0; i < 4; ++i) {
              int h = hex_val(static_cast<unsigned char>(p_[i]));
              if (h < 0) syntax("invalid \\u escape");
              cu = (cu << 4) | static_cast<std::uint32_t>(h);
            }
            p_ += 4;
            if (escaped_high != 0 && cu >= 0xDC00 && cu <= 0xDFFF) {
              // Only an escaped pair forms one character.
              check_surrogate(cu, pending_high);
              out.resize(out.size() - 3);  // the high half's three bytes
              append_cp(out, pair_cp(escaped_high, cu));
              escaped_high = 0;
              continue;
            }
            add_cp(out, cu, pending_high);
            escaped_high = (cu >= 0xD800 && cu <= 0xDBFF) ? cu : 0;
            continue;
          }
          default:
            p_ -= 2;
            syntax("invalid escape");
        }
        if (pending_high) encoding("lone surrogate");
        escaped_high = 0;
        out.push_back(simple);
        continue;
      }
      if (c < 0x20) syntax("control character in string");
      std::uint32_t cp = 0;
      const int n =
          decode_seq(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_), cp);
      if (n == 0) encoding("invalid UTF-8");
      if (cp >= 0xD800 && cp <= 0xDFFF && !o_.allow_raw_surrogates) encoding("invalid UTF-8");
      p_ += n;
      add_cp(out, cp, pending_high);
      escaped_high = 0;
    }
  }

  void check_surrogate(std::uint32_t cp, bool& pending_high) {
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
    if (!o_.allow_lone_surrogates) {
      // Strict: a surrogate is accepted only as half of a pair.
      if (pending_high != low) encoding("lone surrogate");
      pending_high = high;
    }
  }

  void add_cp(std::string& out, std::uint32_t cp, bool& pending_high) {
    check_surrogate(cp, pending_high);
    append_cp(out, cp);
  }

  void parse_number(Value& v) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) syntax("invalid number");
    std::size_t digits = 0;
    if (*p_ == '0') {
      ++p_;
      digits = 1;
    } else if (text::is_ascii_digit(*p_)) {
      while (p_ < end_ && text::is_ascii_digit(*p_)) ++p_, ++digits;
    } else {
      syntax("invalid number");
    }
    bool integral = true;
    bool exponent = false;
    std::size_t fraction = 0;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integral = false;
      const char* f = p_;
      while (p_ < end_ && text::is_ascii_digit(*p_)) ++p_;
      if (p_ == f) syntax("invalid number");
      fraction = static_cast<std::size_t>(p_ - f);
      digits += fraction;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integral = false;
      exponent = true;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* f = p_;
      std::int64_t ex = 0;
      const std::int64_t cap = o_.max_abs_exponent;
      while (p_ < end_ && text::is_ascii_digit(*p_)) {
        if (ex <= cap) ex = ex * 10 + (*p_ - '0');
        ++p_;
      }
      if (p_ == f) syntax("invalid number");
      if (ex > cap) fail(JsonError::Reason::number_too_large, "JSON number exponent beyond the limit");
    }
    // Leading zeros are not counted (a decimal's fixed form adds up to six),
    // but they are bounded too.
    std::size_t leading = 0;
    for (const char* q = start; q < p_ && (*q == '-' || *q == '0' || *q == '.'); ++q) leading += *q == '0';
    if (digits - leading > o_.max_number_digits || leading > o_.max_number_digits + 16)
      fail(JsonError::Reason::number_too_large, "JSON number has more digits than the limit");
    const std::size_t len = static_cast<std::size_t>(p_ - start);
    if (integral) {
      if (len == 2 && start[0] == '-' && start[1] == '0')
        Access::make_integer(v, "0", 1);
      else
        Access::make_integer(v, start, len);
      return;
    }
    switch (o_.fractions) {
      case FractionMode::as_double: {
        double d = 0;
        auto r = std::from_chars(start, p_, d);
        if (r.ec == std::errc::result_out_of_range) {
          std::string copy(start, len);  // overflow to inf, underflow to 0, as strtod does
          d = std::strtod(copy.c_str(), nullptr);
        } else if (r.ec != std::errc() || r.ptr != p_) {
          syntax("invalid number");
        }
        Access::make_double(v, d);
        return;
      }
      case FractionMode::as_decimal: {
        DecimalLimits lim;
        lim.max_digits = 2 * o_.max_number_digits + 16;
        lim.max_abs_exponent = o_.max_abs_exponent;
        if (!exponent && digits <= 19 && digits <= lim.max_digits) {
          // Most prices: the same decimal Decimal::parse gives, without its
          // general path.
          std::uint64_t coefficient = 0;
          for (const char* q = start; q < p_; ++q)
            if (text::is_ascii_digit(*q)) coefficient = coefficient * 10 + static_cast<unsigned>(*q - '0');
          const auto exp = -static_cast<std::int64_t>(fraction);
          std::int64_t width = 1;
          for (std::uint64_t c = coefficient; c >= 10; c /= 10) ++width;
          const std::int64_t adj = exp + width - 1;
          if (adj > o_.max_abs_exponent || adj < -o_.max_abs_exponent)
            fail(JsonError::Reason::number_too_large, "JSON number exponent beyond the limit");
          Access::make_decimal(v, Decimal::from_coefficient(*start == '-', coefficient, exp));
          return;
        }
        std::optional<Decimal> d;
        try {
          d = Decimal::parse(std::string_view(start, len), lim);
        } catch (const DecimalError&) {
          fail(JsonError::Reason::number_too_large, "JSON number beyond the decimal limits");
        }
        // Bound the exponent of the value too, not only the one written, so
        // that whatever is read can be written and read again.
        const std::int64_t adj = d->adjusted();
        if (adj > o_.max_abs_exponent || adj < -o_.max_abs_exponent)
          fail(JsonError::Reason::number_too_large, "JSON number exponent beyond the limit");
        Access::make_decimal(v, std::move(*d));
        return;
      }
      case FractionMode::as_text:
        Access::make_string(v).assign(start, len);
        return;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const ReadOptions& o_;
  std::vector<Frame> stack_;
  std::vector<MemberScratch> scratch_members_;
  std::vector<std::vector<std::uint64_t>> scratch_hashes_;  // of the names in scratch_members_
  std::vector<std::vector<Value>> scratch_values_;
  std::vector<std::uint32_t> table_;
  std::vector<std::uint32_t> order_;
  std::string buf_;                 // decoded text of the last string that needed decoding
  detail::Chunk* chunk_ = nullptr;  // where members go next (one reference)
  char* chunk_next_ = nullptr;
  char* chunk_end_ = nullptr;
};

// Detects UTF-16/32 (by BOM, else by the pattern of zero bytes in the first
// four) and decodes it, lone surrogates passing as code points.
// Returns true and fills out when the bytes need transcoding; sets skip for a
// UTF-8 byte-order mark.
bool transcode(std::string_view raw, std::string& out, std::size_t& skip) {
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  auto starts = [&](std::initializer_list<unsigned char> pre) {
    if (n < pre.size()) return false;
    std::size_t i = 0;
    for (unsigned char c : pre)
      if (b[i++] != c) return false;
    return true;
  };
  enum { utf8, u16le, u16be, u32le, u32be } enc = utf8;
  std::size_t start = 0;
  skip = 0;
  if (starts({0x00, 0x00, 0xFE, 0xFF})) {
    enc = u32be;
    start = 4;
  } else if (starts({0xFF, 0xFE, 0x00, 0x00})) {
    enc = u32le;
    start = 4;
  } else if (starts({0xFE, 0xFF})) {
    enc = u16be;
    start = 2;
  } else if (starts({0xFF, 0xFE})) {
    enc = u16le;
    start = 2;
  } else if (starts({0xEF, 0xBB, 0xBF})) {
    skip = 3;
    return false;
  } else if (n >= 4) {
    if (!b[0])
      enc = b[1] ? u16be : u32be;
    else if (!b[1])
      enc = (b[2] || b[3]) ? u16le : u32le;
  } else if (n == 2) {
    if (!b[0])
      enc = u16be;
    else if (!b[1])
      enc = u16le;
  }
  if (enc == utf8) return false;
  const std::size_t unit = (enc == u16le || enc == u16be) ? 2 : 4;
  if ((n - start) % unit != 0) fail(JsonError::Reason::encoding, "JSON text is truncated in its encoding");
  out.clear();
  out.reserve((n - start) / unit * 3);
  std::uint32_t high = 0;  // a UTF-16 high half just written, else 0
  for (std::size_t i = start; i < n; i += unit) {
    std::uint32_t cp;
    if (unit == 2)
      cp = enc == u16le ? (b[i] | (b[i + 1] << 8)) : ((b[i] << 8) | b[i + 1]);
    else
      cp = enc == u32le ? (b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (std::uint32_t(b[i + 3]) << 24))
                        : ((std::uint32_t(b[i]) << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]);
    if (cp > 0x10FFFF) fail(JsonError::Reason::encoding, "JSON text has an invalid code point");
    if (high != 0 && cp >= 0xDC00 && cp <= 0xDFFF) {
      // A UTF-16 pair is one character; UTF-32 halves stay two, as written.
      out.resize(out.size() - 3);
      append_cp(out, pair_cp(high, cp));
      high = 0;
      continue;
    }
    append_cp(out, cp);  // lone surrogates pass through
    high = (unit == 2 && cp >= 0xD800 && cp <= 0xDBFF) ? cp : 0;
  }
  return true;
}

}  // namespace

Value parse(std::string_view text, const ReadOptions& options) {
  if (text.size() > options.max_bytes) fail(JsonError::Reason::too_large, "JSON text larger than the limit");
  if (options.detect_encoding) {
    std::string buf;
    std::size_t skip = 0;
    if (transcode(text, buf, skip)) {
      // A mark left after decoding is refused, as a BOM in text is.
      ReadOptions o = options;
      o.allow_bom = false;
      return Parser(buf, o).run();
    }
    text.remove_prefix(skip);
  } else if (options.allow_bom && text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    text.remove_prefix(3);
  }
  return Parser(text, options).run();
}

}  // namespace core::json

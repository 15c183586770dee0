#include "core/json.hpp"
#include "core/text.hpp"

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

namespace core::json {

namespace detail {

// Iterates bytes so that std::string builds short strings with an inline
// copy: from a plain pointer range it calls out to memcpy even for a few
// bytes, which cost more than the reader's whole scan of them.
struct ByteIter {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p;
  reference operator*() const { return *p; }
  ByteIter& operator++() {
    ++p;
    return *this;
  }
  ByteIter operator++(int) { return ByteIter{p++}; }
  difference_type operator-(const ByteIter& o) const { return p - o.p; }
  bool operator==(const ByteIter& o) const { return p == o.p; }
};

// Constructs a string at `at` from s.
inline void build_string(std::string* at, std::string_view s) {
  if (s.size() < 16)
    ::new (at) std::string(ByteIter{s.data()}, ByteIter{s.data() + s.size()});
  else
    ::new (at) std::string(s.data(), s.size());
}

// A block of the reader's storage: a reference count, then members of many
// objects. The reader counts without atomics while no other thread can see
// the tree it builds; after that, objects give their reference back
// atomically, from whichever thread destroys them.
struct Chunk {
  std::atomic<std::size_t> refs;
  std::size_t bytes;
};
static_assert(sizeof(Chunk) % alignof(Object::Member) == 0);

namespace {
constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;

// Freed standard chunks are kept (up to a bound) for the next read: handing
// their pages back to the system and faulting them in again cost more than
// the reading itself.
class ChunkCache {
 public:
  void* take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return nullptr;
    void* p = free_.back();
    free_.pop_back();
    return p;
  }
  bool give(void* p) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() >= kKept) return false;
    free_.push_back(p);
    return true;
  }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::size_t kKept = 0;  // so that AddressSanitizer sees every use after free
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr std::size_t kKept = 0;
#else
  static constexpr std::size_t kKept = (32u << 20) / kChunkBytes;
#endif
#else
  static constexpr std::size_t kKept = (32u << 20) / kChunkBytes;
#endif
  std::mutex mutex_;
  std::vector<void*> free_;
};
ChunkCache& chunk_cache() {
  static ChunkCache* cache = new ChunkCache;  // never destroyed: chunks may be freed during exit
  return *cache;
}

Chunk* new_chunk(std::size_t bytes) {
  void* p = bytes == kChunkBytes ? chunk_cache().take() : nullptr;
  if (p == nullptr) p = ::operator new(sizeof(Chunk) + bytes);
  return ::new (p) Chunk{{1}, bytes};
}
char* chunk_data(Chunk* c) { return reinterpret_cast<char*>(c + 1); }
void free_chunk(Chunk* c) noexcept {
  const bool standard = c->bytes == kChunkBytes;
  c->~Chunk();
  if (standard && chunk_cache().give(c)) return;
  ::operator delete(c);
}
void release(Chunk* c) noexcept {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_chunk(c);
}
// Reader only: the chunk is not yet visible to another thread.
void retain_local(Chunk* c) noexcept {
  c->refs.store(c->refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
void release_local(Chunk* c) noexcept {
  const std::size_t n = c->refs.load(std::memory_order_relaxed) - 1;
  if (n == 0)
    free_chunk(c);
  else
    c->refs.store(n, std::memory_order_relaxed);
}
}  // namespace

struct Access {
  // Gives o (empty) the members [data, data + size) in a block of capacity
  // cap held by chunk, with the caller's reference to chunk.
  static void adopt(Object& o, Object::Member* data, std::size_t size, std::size_t cap, Chunk* chunk) {
    o.data_ = data;
    o.size_ = static_cast<std::uint32_t>(size);
    o.cap_ = static_cast<std::uint32_t>(cap);
    o.chunk_ = chunk;
  }
  static Object::Member* data(Object& o) { return o.data_; }
  // Destroys the members from index n on.
  static void truncate(Object& o, std::size_t n) {
    std::destroy(o.data_ + n, o.data_ + o.size_);
    o.size_ = static_cast<std::uint32_t>(n);
  }
  // Lets member objects whose storage lies in o's chunk lean on o's
  // reference, then notes which members own storage.
  static void settle(Object& o) {
    static const std::size_t local = std::string().capacity();
    if (o.chunk_ == nullptr) {
      o.state_ = o.size_ == 0 ? Object::kKnown : 0;
      return;
    }
    std::uint64_t owners = 0;
    bool known = true;
    for (std::size_t i = 0; i < o.size_; ++i) {
      Object::Member& m = o.data_[i];
      bool owns = m.first.capacity() > local;
      Value& v = m.second;
      switch (v.kind_) {
        case Kind::null:
        case Kind::boolean:
        case Kind::number:
          break;
        case Kind::string:
        case Kind::integer:
          owns |= v.s_.capacity() > local;
          break;
        case Kind::decimal:
          owns |= !v.dec_.is_compact();
          break;
        case Kind::object: {
          Object& child = v.o_;
          std::uint64_t state = child.state_;
          if (child.chunk_ == o.chunk_ && !(state & Object::kBorrowed)) {
            release_local(child.chunk_);  // o's reference keeps the chunk
            state |= Object::kBorrowed;
            child.state_ = state;
          }
          const bool flat = (state & (Object::kKnown | Object::kOwners)) == Object::kKnown;
          owns |= !flat || (child.chunk_ != nullptr && !(state & Object::kBorrowed));
          break;
        }
        case Kind::array:
          owns = true;
          break;
      }
      if (owns) {
        if (i < 48)
          owners |= std::uint64_t{1} << i;
        else
          known = false;
      }
    }
    o.state_ = owners | (known ? Object::kKnown : 0);
  }
  // The slot must be null; these construct in place without checks.
  static std::string& make_string(Value& v) {
    ::new (&v.s_) std::string();
    v.kind_ = Kind::string;
    return v.s_;
  }
  static void make_string(Value& v, std::string_view s) {
    build_string(&v.s_, s);
    v.kind_ = Kind::string;
  }
  static void make_integer(Value& v, const char* b, std::size_t n) {
    ::new (&v.s_) std::string(b, n);
    v.kind_ = Kind::integer;
  }
  static void make_double(Value& v, double d) {
    v.d_ = d;
    v.kind_ = Kind::number;
  }
  static void make_bool(Value& v, bool b) {
    v.b_ = b;
    v.kind_ = Kind::boolean;
  }
  static void make_decimal(Value& v, Decimal&& d) {
    ::new (&v.dec_) Decimal(std::move(d));
    v.kind_ = Kind::decimal;
  }
  static Array& make_array(Value& v) {
    ::new (&v.a_) Array();
    v.kind_ = Kind::array;
    return v.a_;
  }
  static Object& make_object(Value& v) {
    ::new (&v.o_) Object();
    v.kind_ = Kind::object;
    return v.o_;
  }
  static Array& arr_mut(Value& v) { return v.a_; }
  static Object& obj_mut(Value& v) { return v.o_; }
  static const std::string& str(const Value& v) { return v.s_; }
  static double dbl(const Value& v) { return v.d_; }
  static bool boolean(const Value& v) { return v.b_; }
  static const Decimal& dec(const Value& v) { return v.dec_; }
  static const Array& arr(const Value& v) { return v.a_; }
  static const Object& obj(const Value& v) { return v.o_; }
};
}  // namespace detail

using detail::Access;

// ---- Object -----------------------------------------------------------------

Object::Object(std::initializer_list<Member> members) {
  for (const auto& m : members) set(m.first, m.second);
}
Object::Object(const Object& o) {
  if (o.size_ == 0) return;
  data_ = static_cast<Member*>(::operator new (std::size_t{o.size_} * sizeof(Member)));
  cap_ = o.size_;
  try {
    for (; size_ < o.size_; ++size_) ::new (data_ + size_) Member(o.data_[size_]);
  } catch (...) {
    clear();
    throw;
  }
}
Object& Object::operator=(const Object& o) {
  if (this != &o) {
    Object tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    Object tmp(std::move(o));  // o may live inside *this
    clear();
    data_ = tmp.data_;
    size_ = tmp.size_;
    cap_ = tmp.cap_;
    state_ = tmp.state_;
    chunk_ = tmp.chunk_;  // tmp is never borrowed: its move took a reference
    tmp.forget();
  }
  return *this;
}
Object::~Object() { clear(); }

void Object::take_reference() noexcept { chunk_->refs.fetch_add(1, std::memory_order_relaxed); }

void Object::clear() noexcept {
  if (!(state_ & kKnown)) {
    std::destroy(data_, data_ + size_);
  } else {
    for (std::uint64_t m = state_ & kOwners; m != 0; m &= m - 1) std::destroy_at(data_ + std::countr_zero(m));
  }
  if (chunk_ == nullptr)
    ::operator delete(data_);
  else if (!(state_ & kBorrowed))
    detail::release(chunk_);
  forget();
}

void Object::grow() {
  if (cap_ > UINT32_MAX / 2) throw std::length_error("json object too large");
  const std::size_t cap = cap_ < 2 ? 4 : 2 * std::size_t{cap_};
  auto* fresh = static_cast<Member*>(::operator new(cap * sizeof(Member)));
  for (std::size_t i = 0; i < size_; ++i) ::new (fresh + i) Member(std::move(data_[i]));
  const std::uint32_t n = size_;
  state_ &= ~kKnown;
  clear();
  data_ = fresh;
  size_ = n;
  cap_ = static_cast<std::uint32_t>(cap);
}

bool Object::contains(std::string_view key) const { return find(key) != nullptr; }

const Value* Object::find(std::string_view key) const {
  for (const auto& m : *this)
    if (m.first == key) return &m.second;
  return nullptr;
}
Value* Object::find(std::string_view key) {
  unsettle();
  for (auto& m : *this)
    if (m.first == key) return &m.second;
  return nullptr;
}
const Value& Object::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw ValueError("json object has no such member");
}
Value& Object::at(std::string_view key) {
  if (Value* v = find(key)) return *v;
  throw ValueError("json object has no such member");
}
Value& Object::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  append_unchecked(std::move(key), std::move(value));
  return data_[size_ - 1].second;
}
bool Object::erase(std::string_view key) {
  state_ &= ~kKnown;
  for (std::size_t i = 0; i < size_; ++i) {
    if (data_[i].first == key) {
      for (std::size_t j = i; j + 1 < size_; ++j) data_[j] = std::move(data_[j + 1]);
      Access::truncate(*this, size_ - 1);
      return true;
    }
  }
  return false;
}
void Object::append_unchecked(std::string key, Value value) {
  state_ &= ~kKnown;
  if (size_ == cap_) grow();
  ::new (data_ + size_) Member(std::move(key), std::move(value));
  ++size_;
}
bool Object::operator==(const Object& other) const {
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

// ---- Value ------------------------------------------------------------------

Value::Value(bool b) : kind_(Kind::boolean), b_(b) {}
Value::Value(int v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(long v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(long long v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(unsigned v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(unsigned long v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(unsigned long long v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(double v) : kind_(Kind::number), d_(v) {}
Value::Value(Decimal d) : kind_(Kind::decimal), dec_(std::move(d)) {}
Value::Value(const char* s) : kind_(Kind::string), s_(s ? s : "") {}
Value::Value(std::string s) : kind_(Kind::string), s_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::string), s_(s) {}
Value::Value(Array a) : kind_(Kind::array), a_(std::move(a)) {}
Value::Value(Object o) : kind_(Kind::object), o_(std::move(o)) {}

Value Value::integer_text(std::string_view digits) {
  std::string_view d = digits;
  bool neg = false;
  if (!d.empty() && d.front() == '-') {
    neg = true;
    d.remove_prefix(1);
  }
  if (d.empty()) throw ValueError("not an integer");
  for (char c : d)
    if (c < '0' || c > '9') throw ValueError("not an integer");
  while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
  if (d == "0") neg = false;
  Value v;
  std::string& s = Access::make_string(v);
  v.kind_ = Kind::integer;
  s.reserve(d.size() + 1);
  if (neg) s.push_back('-');
  s.append(d);
  return v;
}

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::string:
    case Kind::integer:
      s_.~basic_string();
      break;
    case Kind::array:
      a_.~Array();
      break;
    case Kind::object:
      o_.~Object();
      break;
    case Kind::decimal:
      dec_.~Decimal();
      break;
    default:
      break;
  }
  kind_ = Kind::null;
}

void Value::copy_from(const Value& o) {
  switch (o.kind_) {
    case Kind::null:
      break;
    case Kind::boolean:
      b_ = o.b_;
      break;
    case Kind::number:
      d_ = o.d_;
      break;
    case Kind::string:
    case Kind::integer:
      ::new (&s_) std::string(o.s_);
      break;
    case Kind::array:
      ::new (&a_) Array(o.a_);
      break;
    case Kind::object:
      ::new (&o_) Object(o.o_);
      break;
    case Kind::decimal:
      ::new (&dec_) Decimal(o.dec_);
      break;
  }
  kind_ = o.kind_;
}

Value::Value(const Value& o) : kind_(Kind::null) { copy_from(o); }
Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value tmp(o);  // o may live inside *this
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}
Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    Value tmp(std::move(o));
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}

namespace {
[[noreturn]] void wrong_kind(const char* what) { throw ValueError(std::string("json value is not ") + what); }
}  // namespace

bool Value::as_bool() const {
  if (kind_ != Kind::boolean) wrong_kind("a boolean");
  return b_;
}
const std::string& Value::integer_digits() const {
  if (kind_ != Kind::integer) wrong_kind("an integer");
  return s_;
}
std::optional<std::int64_t> Value::as_int64() const {
  if (kind_ != Kind::integer) wrong_kind("an integer");
  std::int64_t out = 0;
  auto r = std::from_chars(s_.data(), s_.data() + s_.size(), out);
  if (r.ec != std::errc() || r.ptr != s_.data() + s_.size()) return std::nullopt;
  return out;
}
double Value::as_double() const {
  if (kind_ != Kind::number) wrong_kind("a double");
  return d_;
}
const Decimal& Value::as_decimal() const {
  if (kind_ != Kind::decimal) wrong_kind("a decimal");
  return dec_;
}
const std::string& Value::as_string() const {
  if (kind_ != Kind::string) wrong_kind("a string");
  return s_;
}
const Array& Value::as_array() const {
  if (kind_ != Kind::array) wrong_kind("an array");
  return a_;
}
Array& Value::as_array() {
  if (kind_ != Kind::array) wrong_kind("an array");
  return a_;
}
const Object& Value::as_object() const {
  if (kind_ != Kind::object) wrong_kind("an object");
  return o_;
}
Object& Value::as_object() {
  if (kind_ != Kind::object) wrong_kind("an object");
  return o_;
}
const Value* Value::find(std::string_view key) const { return as_object().find(key); }
const Value& Value::operator[](std::string_view key) const { return as_object().at(key); }

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return b_ == o.b_;
    case Kind::number:
      return d_ == o.d_;
    case Kind::string:
    case Kind::integer:
      return s_ == o.s_;
    case Kind::decimal:
      return dec_.same_representation(o.dec_);
    case Kind::array:
      return a_ == o.a_;
    case Kind::object:
      return o_ == o.o_;
  }
  return false;
}

// ---- Reading ----------------------------------------------------------------

namespace {

[[noreturn]] void fail(JsonError::Reason r, const std::string& msg) { throw JsonError(r, msg); }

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

// Decodes one UTF-8 sequence at p (lead byte >= 0x80); returns its length and
// the code point, or 0 when malformed. Surrogates are decoded (the caller decides).
inline int decode_seq(const unsigned char* p, const unsigned char* end, std::uint32_t& cp) {
  unsigned char c = p[0];
  auto cont = [&](int i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    cp = ((c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    cp = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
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

bool is_falsy(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return !Access::boolean(v);
    case Kind::integer:
      return Access::str(v) == "0";
    case Kind::number:
      return Access::dbl(v) == 0.0;
    case Kind::decimal:
      return Access::dec(v).is_zero();
    case Kind::string:
      return Access::str(v).empty();
    case Kind::array:
      return Access::arr(v).empty();
    case Kind::object:
      return Access::obj(v).empty();
  }
  return false;
}

bool has_nonfinite(const Value& v) {
  switch (v.kind()) {
    case Kind::number:
      return !std::isfinite(Access::dbl(v));
    case Kind::decimal:
      return !Access::dec(v).is_finite();
    case Kind::array:
      for (const Value& e : Access::arr(v))
        if (has_nonfinite(e)) return true;
      return false;
    case Kind::object:
      for (const auto& m : Access::obj(v))
        if (has_nonfinite(m.second)) return true;
      return false;
    default:
      return false;
  }
}

}  // namespace core::json

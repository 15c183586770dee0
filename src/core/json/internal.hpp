#pragma once
// Shared by the json module's own files only (value, reader, writer): the
// storage of values and objects, which the reader builds in place, and the
// UTF-8 step the reader and the writers both take.
#ifndef CORE_JSON_INTERNAL
#error "core/json/internal.hpp belongs to the json module's own files"
#endif
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/json.hpp"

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

inline constexpr std::size_t kChunkBytes = std::size_t{64} * 1024;

// A chunk with one reference; standard-size chunks come from a bounded cache.
Chunk* new_chunk(std::size_t bytes);
inline char* chunk_data(Chunk* c) { return reinterpret_cast<char*>(c + 1); }
// Destroys the chunk and gives its storage back (to the cache when it fits).
void free_chunk(Chunk* c) noexcept;
inline void release(Chunk* c) noexcept {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_chunk(c);
}
// Reader only: the chunk is not yet visible to another thread.
inline void retain_local(Chunk* c) noexcept {
  c->refs.store(c->refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
inline void release_local(Chunk* c) noexcept {
  const std::size_t n = c->refs.load(std::memory_order_relaxed) - 1;
  if (n == 0)
    free_chunk(c);
  else
    c->refs.store(n, std::memory_order_relaxed);
}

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

[[noreturn]] inline void fail(JsonError::Reason r, const std::string& msg) { throw JsonError(r, msg); }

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

}  // namespace detail

using detail::Access;
using detail::decode_seq;
using detail::fail;

}  // namespace core::json

// Values and objects: their storage, copies, access and comparison.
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

namespace detail {

namespace {

// Freed standard chunks are kept (up to a bound) for the next read: handing
// their pages back to the system and faulting them in again cost more than
// the reading itself.
class ChunkCache {
 public:
  // Returns a cached standard chunk, or nullptr when none is kept. The mutex is there because
  // chunks may be freed and taken again from different threads.
  void* take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return nullptr;
    void* p = free_.back();
    free_.pop_back();
    return p;
  }
  // Returns false once kKept blocks are held; free_chunk then deletes the block itself.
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
  // Enough standard chunks to fill 32 MiB.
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

}  // namespace

// Only a request of exactly kChunkBytes can reuse a cached block. Every cached block was allocated
// as a header plus kChunkBytes, so any of them fits. The header starts with one reference, the
// caller's.
Chunk* new_chunk(std::size_t bytes) {
  void* p = bytes == kChunkBytes ? chunk_cache().take() : nullptr;
  if (p == nullptr) p = ::operator new(sizeof(Chunk) + bytes);
  return ::new (p) Chunk{{1}, bytes};
}

// bytes is read before the header is destroyed. It decides whether the block may go to the cache,
// which refuses it when full.
void free_chunk(Chunk* c) noexcept {
  const bool standard = c->bytes == kChunkBytes;
  c->~Chunk();
  if (standard && chunk_cache().give(c)) return;
  ::operator delete(c);
}

}  // namespace detail

// ---- Object -----------------------------------------------------------------

Object::Object(std::initializer_list<Member> members) {
  // Goes through set, so a repeated key keeps its first position and its last value.
  for (const auto& m : members) set(m.first, m.second);
}
Object::Object(const Object& o) {
  if (o.size_ == 0) return;
  // The copy gets its own block from operator new, sized exactly to o's members.
  data_ = static_cast<Member*>(::operator new (std::size_t{o.size_} * sizeof(Member)));
  cap_ = o.size_;
  try {
    // size_ grows only after a member is built, so on a throw it counts just the members that
    // clear() must release.
    for (; size_ < o.size_; ++size_) ::new (data_ + size_) Member(o.data_[size_]);
  } catch (...) {
    clear();
    throw;
  }
}
// Copying into tmp first leaves *this untouched if a copy throws, and keeps the source readable
// even when it lies inside *this.
Object& Object::operator=(const Object& o) {
  if (this != &o) {
    Object tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    // tmp takes o's contents before clear() runs, so nothing of o is destroyed while still unread.
    // Calling tmp.forget() afterwards keeps tmp's destructor from releasing what *this now holds.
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

// Adds one to the chunk's count. The relaxed order makes no other memory visible to other threads.
void Object::take_reference() noexcept { chunk_->refs.fetch_add(1, std::memory_order_relaxed); }

void Object::clear() noexcept {
  // Without kKnown, all size_ members are destroyed. With it, only members whose bit is set in
  // kOwners are destroyed. For example, owner bits 0b101 destroy members 0 and 2.
  if (!(state_ & kKnown)) {
    std::destroy(data_, data_ + size_);
  } else {
    for (std::uint64_t m = state_ & kOwners; m != 0; m &= m - 1) std::destroy_at(data_ + std::countr_zero(m));
  }
  // A null chunk means the block came from operator new. A borrowed chunk is not released here,
  // since this object holds no reference to it.
  if (chunk_ == nullptr)
    ::operator delete(data_);
  else if (!(state_ & kBorrowed))
    detail::release(chunk_);
  forget();
}

void Object::grow() {
  // The check keeps 2 * cap_ within uint32. Capacity goes 0 or 1 to 4, then 4 to 8 to 16.
  if (cap_ > UINT32_MAX / 2) throw std::length_error("json object too large");
  const std::size_t cap = cap_ < 2 ? 4 : 2 * std::size_t{cap_};
  auto* fresh = static_cast<Member*>(::operator new(cap * sizeof(Member)));
  for (std::size_t i = 0; i < size_; ++i) ::new (fresh + i) Member(std::move(data_[i]));
  const std::uint32_t n = size_;
  // Clearing kKnown makes clear() destroy every moved-from member and release the old storage.
  // size_ is restored afterwards because forget() resets it.
  state_ &= ~kKnown;
  clear();
  data_ = fresh;
  size_ = n;
  cap_ = static_cast<std::uint32_t>(cap);
}

bool Object::contains(std::string_view key) const { return find(key) != nullptr; }

// A linear scan that returns the first member with this key.
const Value* Object::find(std::string_view key) const {
  for (const auto& m : *this)
    if (m.first == key) return &m.second;
  return nullptr;
}
Value* Object::find(std::string_view key) {
  // unsettle() runs before returning a pointer through which a member may be changed.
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
// An existing key keeps its position and takes the new value. The returned reference stays valid
// only until the object next grows.
Value& Object::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return *v;
  }
  append_unchecked(std::move(key), std::move(value));
  return data_[size_ - 1].second;
}
bool Object::erase(std::string_view key) {
  // kKnown is cleared before any member moves, so clear() later destroys every slot.
  state_ &= ~kKnown;
  for (std::size_t i = 0; i < size_; ++i) {
    if (data_[i].first == key) {
      // Later members shift down by move-assignment, keeping their order. truncate then drops the
      // moved-from last slot.
      for (std::size_t j = i; j + 1 < size_; ++j) data_[j] = std::move(data_[j + 1]);
      Access::truncate(*this, size_ - 1);
      return true;
    }
  }
  return false;
}
// Does not look for duplicates: a second member with the same key is simply appended.
void Object::append_unchecked(std::string key, Value value) {
  state_ &= ~kKnown;
  if (size_ == cap_) grow();
  ::new (data_ + size_) Member(std::move(key), std::move(value));
  ++size_;
}
bool Object::operator==(const Object& other) const {
  // Compares member by member in order, so the same members in a different order are unequal.
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

// ---- Value ------------------------------------------------------------------

Value::Value(bool b) : kind_(Kind::boolean), b_(b) {}
// Integers are kept as decimal text, for example 42 becomes "42".
Value::Value(int v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(long v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(long long v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(unsigned v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(unsigned long v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(unsigned long long v) : kind_(Kind::integer), s_(std::to_string(v)) {}
Value::Value(double v) : kind_(Kind::number), d_(v) {}
Value::Value(Decimal d) : kind_(Kind::decimal), dec_(std::move(d)) {}
// A null pointer gives an empty string.
Value::Value(const char* s) : kind_(Kind::string), s_(s ? s : "") {}
Value::Value(std::string s) : kind_(Kind::string), s_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::string), s_(s) {}
Value::Value(Array a) : kind_(Kind::array), a_(std::move(a)) {}
Value::Value(Object o) : kind_(Kind::object), o_(std::move(o)) {}

// Accepts an optional '-' followed by digits only. Leading zeros are cut down to one digit, and
// negative zero loses its sign. For example, "-007" gives "-7" and "-000" gives "0".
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
  // Integers share the string member, so the value is built as a string and then relabelled.
  std::string& s = Access::make_string(v);
  v.kind_ = Kind::integer;
  s.reserve(d.size() + 1);
  if (neg) s.push_back('-');
  s.append(d);
  return v;
}

// Only kinds that own storage need a destructor call. Resetting to null makes a second destroy do
// nothing.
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

// Expects *this to hold no live member. kind_ is set last, so if a copy throws, the value still
// reads as its earlier kind.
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
    // Building tmp before destroy() gives the strong guarantee: if the copy throws, *this is
    // unchanged.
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
// Throws for a kind other than integer. Returns nullopt when the digits fall outside int64, as
// "9223372036854775808" does.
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
// Throws when the value is not an object, instead of returning null.
const Value* Value::find(std::string_view key) const { return as_object().find(key); }
const Value& Value::operator[](std::string_view key) const { return as_object().at(key); }

bool Value::operator==(const Value& o) const {
  // Values of different kinds never compare equal, so integer 1 and number 1.0 differ. A NaN
  // number is unequal even to itself, because the comparison uses double ==.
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

bool is_falsy(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return !Access::boolean(v);
    case Kind::integer:
      // Integer zero is recognised by its text. integer_text and the reader both write negative
      // zero as "0".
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

// Recurses through arrays and objects, so the call depth follows the nesting of the value.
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

#pragma once
// The project's one JSON value type, reader and writers. Kinds stay strictly
// apart (an integer is never a double, a decimal never a double), integers
// keep every digit, objects keep insertion order with unique keys. Strings
// are UTF-8 (WTF-8 where a peer sends a lone surrogate escape).
//
// Threads: a value is not synchronized (several threads may read one at
// once, through the non-const accessors too, as with the standard
// containers), but distinct values may be used and destroyed at once from
// different threads, values taken out of one parsed
// document too (the storage blocks they share count their users
// atomically). The writers keep a per-thread output buffer between calls.
// Lifetimes: a value owns what it holds; a value moved out of a parsed tree
// stays valid after the tree is gone. Freed reader blocks (up to 32 MiB) are
// kept for the next read.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/decimal.hpp"
#include "core/errors.hpp"

namespace core::json {

class Value;
using Array = std::vector<Value>;
namespace detail {
struct Access;  // the reader and writers build and walk values in place
struct Chunk;   // a block of the reader's storage, freed when nothing uses it
}  // namespace detail

// Insertion-ordered object with unique keys.
//
// The reader puts each object's members in large shared blocks instead of an
// allocation of their own; an object holds one reference to its block, so a
// value moved out of a parsed tree stays valid after the tree is gone (and
// keeps that block, not the whole tree, alive; a copy owns its own storage).
// Members that outgrow a read object move to storage of its own.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = Member*;
  using const_iterator = const Member*;

  Object() noexcept = default;
  Object(std::initializer_list<Member> members);  // later duplicates replace earlier
  Object(const Object&);
  Object(Object&& o) noexcept
      : data_(o.data_), size_(o.size_), cap_(o.cap_), state_(o.state_ & ~kBorrowed), chunk_(o.chunk_) {
    const bool borrowed = (o.state_ & kBorrowed) != 0;
    o.forget();
    if (borrowed) take_reference();
  }
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool contains(std::string_view key) const;
  const Value* find(std::string_view key) const;  // nullptr when absent
  Value* find(std::string_view key);
  const Value& at(std::string_view key) const;  // ValueError when absent
  Value& at(std::string_view key);
  // Replaces the value in place when the key exists, else appends.
  Value& set(std::string key, Value value);
  bool erase(std::string_view key);
  // Appends without a uniqueness check; the reader uses it after its own check.
  void append_unchecked(std::string key, Value value);

  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  bool operator==(const Object& other) const;  // same members in the same order

 private:
  friend struct detail::Access;
  void grow();
  void clear() noexcept;           // destroys the members and gives back their storage
  void take_reference() noexcept;  // a reference of its own to chunk_
  // Called by accessors that hand out members for change: freeing must then
  // visit every member. Such accessors may also serve plain reads from
  // several threads at once, so the flag is cleared atomically and only once.
  void unsettle() noexcept {
    std::atomic_ref<std::uint64_t> state(state_);
    if (state.load(std::memory_order_relaxed) & kKnown) state.fetch_and(~kKnown, std::memory_order_relaxed);
  }
  void forget() noexcept {  // empty, without freeing anything
    data_ = nullptr;
    size_ = cap_ = 0;
    state_ = 0;
    chunk_ = nullptr;
  }
  Member* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
  // Set by the reader (one word, so that it is written and read whole):
  // bits 0-47 mark members that own storage (or hold an object that does),
  // and with kKnown set, freeing the object visits only those. Any access
  // that could change a member clears kKnown. kBorrowed marks an object whose
  // members share its parent's chunk: the parent's reference covers both, so
  // freeing the parent need not visit it when it owns nothing else; moving
  // it out takes a reference of its own.
  static constexpr std::uint64_t kOwners = (std::uint64_t{1} << 48) - 1;
  static constexpr std::uint64_t kKnown = std::uint64_t{1} << 48;
  static constexpr std::uint64_t kBorrowed = std::uint64_t{1} << 49;
  std::uint64_t state_ = 0;
  detail::Chunk* chunk_ = nullptr;  // holds data_ when set (one reference unless kBorrowed)
};

enum class Kind : std::uint8_t { null, boolean, integer, decimal, number, string, array, object };

class Value {
 public:
  Value() noexcept : kind_(Kind::null) {}  // null
  Value(std::nullptr_t) noexcept : kind_(Kind::null) {}
  Value(bool b);
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(unsigned v);
  Value(unsigned long v);
  Value(unsigned long long v);
  Value(double v);
  Value(Decimal d);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);
  // An integer from its decimal digits (optional '-'); ValueError if not one.
  static Value integer_text(std::string_view digits);

  Value(const Value&);
  Value(Value&& other) noexcept : kind_(Kind::null) { move_from(std::move(other)); }
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value() {
    if (kind_ != Kind::null && kind_ != Kind::boolean && kind_ != Kind::number) destroy();
  }

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_integer() const noexcept { return kind() == Kind::integer; }
  bool is_decimal() const noexcept { return kind() == Kind::decimal; }
  bool is_number() const noexcept { return kind() == Kind::number; }  // a double
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }

  // Typed access; ValueError on the wrong kind.
  bool as_bool() const;
  const std::string& integer_digits() const;                   // canonical: optional '-', no leading zeros
  [[nodiscard]] std::optional<std::int64_t> as_int64() const;  // nullopt when out of range
  double as_double() const;                                    // the double kind only
  const Decimal& as_decimal() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object conveniences (ValueError when not an object).
  const Value* find(std::string_view key) const;
  const Value& operator[](std::string_view key) const;  // ValueError when absent

  // Structural equality: same kind and value (decimals by representation,
  // doubles by ==, objects member by member in order).
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  // Held inline, so scalars and short strings need no allocation of their own.
  // The integer kind keeps its canonical digits in s_.
  Kind kind_ = Kind::null;
  union {
    bool b_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
    Decimal dec_;
  };
  void destroy() noexcept;
  void copy_from(const Value& other);
  // Inline, so that building and moving values stays cheap inside vectors.
  void move_from(Value&& o) noexcept {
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
        ::new (&s_) std::string(std::move(o.s_));
        o.s_.~basic_string();
        break;
      case Kind::array:
        ::new (&a_) Array(std::move(o.a_));
        o.a_.~Array();
        break;
      case Kind::object:
        ::new (&o_) Object(std::move(o.o_));
        o.o_.~Object();
        break;
      case Kind::decimal:
        ::new (&dec_) Decimal(std::move(o.dec_));
        o.dec_.~Decimal();
        break;
    }
    kind_ = o.kind_;
    o.kind_ = Kind::null;
  }
  friend struct detail::Access;
};

inline Object::iterator Object::begin() noexcept {
  unsettle();
  return data_;
}
inline Object::iterator Object::end() noexcept {
  unsettle();
  return data_ + size_;
}
inline Object::const_iterator Object::begin() const noexcept { return data_; }
inline Object::const_iterator Object::end() const noexcept { return data_ + size_; }

// ---- Reading ----------------------------------------------------------------

enum class FractionMode {
  as_double,   // numbers with a fraction or exponent become doubles
  as_decimal,  // ... exact decimals as written
  as_text,     // ... strings holding the number's literal text
};

struct ReadOptions {
  FractionMode fractions = FractionMode::as_double;
  bool allow_nonfinite = false;       // NaN, Infinity, -Infinity as doubles; else JsonError nonfinite
  bool reject_duplicate_keys = true;  // else the last value wins (at the first key's position)
  bool detect_encoding = false;       // UTF-16/32 detected by BOM or zero-byte pattern
  bool allow_bom = false;             // skip a leading UTF-8 BOM; else a BOM is a syntax error
  bool allow_lone_surrogates = true;  // \ud800 without its pair kept as WTF-8
  // Surrogates written as code points of the text itself (ED A0 80 in UTF-8,
  // a unit of UTF-16/32) pass as those code points, each one on its own, as
  // if they were valid; else the text is refused as invalid.
  // Only an escaped pair (\ud83d\ude00) ever forms one character.
  bool allow_raw_surrogates = false;
  std::size_t max_depth = 64;  // nesting of arrays and objects
  std::size_t max_number_digits = 4300;
  std::int64_t max_abs_exponent = 999999;
  std::size_t max_bytes = std::size_t{64} * 1024 * 1024;
};

// Parses one JSON text (surrounding white space allowed, nothing else).
// Throws JsonError; never crashes or recurses past max_depth.
Value parse(std::string_view text, const ReadOptions& options = {});

// ---- Writing ----------------------------------------------------------------
// All writers escape every non-ASCII character (lower-case \u00e9, surrogate
// pairs, "/" unescaped) and write doubles as format_double does. NaN and the
// infinities are written as NaN, Infinity, -Infinity. Decimals are written as
// their scientific text (non-finite ones as those same three tokens).

std::string write_compact(const Value& v);                                     // "," ":" in stored order
std::string write_canonical(const Value& v, bool omit_top_signature = false);  // keys sorted by code point
// Options of the canonical writer for the forms that differ from the signed
// documents' one. refuse_nonfinite: a NaN or infinity (double or decimal)
// anywhere is refused with core::ValueError "Out of range float values are not
// JSON compliant" before anything is written.
struct CanonicalOptions {
  bool omit_top_signature = false;
  bool refuse_nonfinite = false;
};
std::string write_canonical(const Value& v, const CanonicalOptions& options);
std::string write_sorted(const Value& v);                           // sorted keys, ", " ": "
std::string write_indent2(const Value& v, bool sort_keys = false);  // indent 2, "," ": "

// The shortest text that reads back as the same double, positional with at
// least one fraction digit when the decimal exponent is in [-4, 16),
// scientific with an exponent of at least two digits otherwise: 100.0, 1e-05,
// 1e+16, 0.1, -0.0, nan, inf.
std::string format_double(double d);
// The escaped, quoted form of one string as the writers produce it.
std::string quote(std::string_view s);

// The "text form" of a value: string as is, integer digits, double as
// format_double, decimal as its scientific text, true/false as "True"/"False", null as
// "None"; arrays and objects as their compact JSON.
std::string text_form(const Value& v);
// Falsy: null, false, 0, 0.0, decimal zero, "", [], {}.
bool is_falsy(const Value& v);
// True when a NaN or infinity (double or decimal) occurs anywhere in v (for
// forms that refuse them).
bool has_nonfinite(const Value& v);

}  // namespace core::json
